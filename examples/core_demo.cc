// A small program over the agent library: an agent with a file logger, node
// properties, custom metrics and events, its three uploads answered by an
// in-process transport, a scheduler action and the process information.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "AppAgentEventData.pb.h"
#include "AppAgentMetricData.pb.h"
#include "AppAgentMetricRegistration.pb.h"
#include "agent/agent.h"
#include "agent/agent_state.h"
#include "agent/agent_version.h"
#include "agent/default_logger.h"
#include "agent/event_registry.h"
#include "agent/http/agent_controller_session.h"
#include "agent/http/http_delegate.h"
#include "agent/http/response_payload.h"
#include "agent/process_info.h"
#include "agent/scheduler.h"

namespace {
using namespace zent::agent;
namespace pb = zentrovalis::pb::Agent;

// The state of one registration; its only metric containers are the custom metrics.
class DemoState : public AgentState {
 public:
  explicit DemoState(Logger& logger) : AgentState(std::make_unique<http::AgentControllerSession>(), logger) {}
  void collectMetricContainers(std::vector<metrics::MetricContainer*>& containers) override {
    metricRegistry().collectMetricContainers(containers);
  }
};

class DemoAgent : public Agent {
 public:
  // The state is set in the body because it needs the base's logger. `this->logger()` names the
  // accessor, since the parameter of the same name hides it and has already been moved from.
  DemoAgent(HTTPDelegate& http, std::unique_ptr<Logger> logger) : Agent(nullptr, http, std::move(logger), "4.5.23.0", "") {
    setState(std::make_shared<DemoState>(this->logger()));
  }
  void updateConfig() override {}
  // Swaps in a fresh state on the same logger. A reference to the earlier state, such as the one
  // `main` takes, does not follow the swap.
  void resetAgentState() override { resetState(std::make_shared<DemoState>(logger())); }
};

// Prints each request and answers it at once with a successful protobuf
// response of its kind.
class EchoController : public HTTPDelegate {
 public:
  EchoController() { info_.host = "localhost"; }
  void setLogger(Logger& logger) { logger_ = &logger; }

  // Runs the whole exchange on the caller's thread: copies the body out, lets `answerFor` parse it
  // and build the reply, prints one line, then delivers the response before returning the handle.
  std::unique_ptr<http::PendingRequest> sendRequest(const std::shared_ptr<http::Request>& request) override {
    std::string body(request->bodySize(), '\0');
    // The buffer already has the full body size, so the request writes straight into it; an empty
    // body has nothing to copy and is skipped.
    if (!body.empty()) request->writeBody(&body[0]);
    std::string detail;
    const std::string answer = answerFor(request->name(), body, detail);
    std::cout << "  " << request->method() << " " << request->path() << "  [" << request->contentType() << ", "
              << body.size() << " bytes] " << request->name() << ": " << detail << "\n";
    auto pending = std::make_unique<Pending>();
    // Dereferences `logger_`, so `setLogger` must have run before the first request.
    http::deliverResponse(request, http::ResponseStatus::SUCCESS, 200, answer.data(), answer.size(), *logger_);
    return pending;
  }
  const ControllerInfo& controllerInfo() const override { return info_; }
  const AnalyticsInfo& analyticsInfo() const override { return analytics_; }

 private:
  // The response has been delivered by the time the caller receives this handle, so there is
  // nothing left to cancel or wait for.
  struct Pending : http::PendingRequest {
    void cancel() override {}
    void wait() override {}
  };

  // Picks the message type by request name and appends a readable summary of the body to `detail`.
  // Any name other than the two tested is parsed and answered as event data.
  static std::string answerFor(const std::string& name, const std::string& body, std::string& detail) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    if (name == "Metric registration") {
      pb::MetricRegistrationRequest sent;
      sent.ParseFromString(body);
      pb::MetricRegistrationResponse response;
      for (int i = 0; i < sent.metricstoregister_size(); ++i) {
        // Ids follow the position in the request: the first metric gets 1000, the second 1001.
        // Numbering restarts with each request, so ids are distinct only within one registration.
        detail += (i ? ", " : "") + sent.metricstoregister(i).name() + " -> id " + std::to_string(1000 + i);
        auto* entry = response.add_registeredmetrics();
        entry->set_name(sent.metricstoregister(i).name());
        entry->set_id(1000 + i);
      }
      response.set_issuccess(true);
      return response.SerializeAsString();
    }
    if (name == "Metric data") {
      pb::MetricDataRequest sent;
      sent.ParseFromString(body);
      for (int i = 0; i < sent.data_size(); ++i)
        detail += (i ? ", " : "") + std::string("id ") + std::to_string(sent.data(i).metricid()) + " sum " +
                  std::to_string(sent.data(i).sum());
      pb::MetricDataResponse response;
      response.set_controllertimestamp(now);
      response.set_issuccess(true);
      return response.SerializeAsString();
    }
    pb::EventDataRequest sent;
    sent.ParseFromString(body);
    for (const auto& event : sent.events().agentedlist())
      detail += (detail.empty() ? "" : ", ") + event.notificationseverity() + " " + event.type() + " \"" +
                event.summary() + "\"";
    pb::EventDataResponse response;
    response.set_controllertimestamp(now);
    response.set_issuccess(true);
    return response.SerializeAsString();
  }

  // Null until `setLogger`, because the logger belongs to the agent, which is itself constructed
  // with this delegate.
  Logger* logger_ = nullptr;
  ControllerInfo info_;
  AnalyticsInfo analytics_;
};
}  // namespace

int main() {
  char dirTemplate[] = "/tmp/zent_demo_XXXXXX";
  // `mkdtemp` replaces the X's in place, hence the writable array rather than a string literal. It
  // returns null on failure, and the logs then go to /tmp itself.
  const std::string logDir = mkdtemp(dirTemplate) ? dirTemplate : "/tmp";
  std::cout << "== agent library: log files in " << logDir << "\n";

  // Declared before the agent, which is given a reference to it: locals are destroyed in reverse
  // order, so the controller outlives the agent.
  EchoController controller;
  DemoAgent agent(controller, std::make_unique<DefaultLogger>("{}", logDir));
  controller.setLogger(agent.logger());
  std::cout << "agent " << agent.version().fullText() << "\n";

  AgentState& state = *agent.state();
  // The handle is obtained before the update and read after it, so the printed value shows whether
  // an existing handle sees the change.
  const NodePropertyHandle limit = state.nodePropertiesManager().registerProperty("demo-batch-limit", 50);
  state.nodePropertiesManager().updateProperty("demo-batch-limit", "75");
  std::cout << "node property demo-batch-limit: default 50, controller sent 75, now " << limit.value() << "\n";

  const MetricHandle depth = agent.createMetric("Custom Metrics|Demo|Queue depth", 0, 2, 1, 0);
  const MetricHandle served = agent.createMetric("Custom Metrics|Demo|Requests served", 1, 1, 0, 1);
  const MetricHandle refused = agent.createMetric("Custom Metrics|Demo|Latency p99", 5, 0, 0, 0);
  std::cout << "custom metrics created (handles " << depth << ", " << served << "; percentile refused: " << refused
            << ")\n";
  // Both events are added while the initial configuration is still outstanding; `sendEvents` is
  // called for them further down.
  agent.addEvent("INFO", "AGENT_EVENT", "Demo started", {{"mode", "demo"}});
  agent.addEvent("WARN", "AGENT_EVENT", "Queue filling up", {{"depth", "8"}});

  std::cout << "uploads before the initial configuration:\n";
  agent.registerMetrics();  // stops at the gate: nothing is sent
  std::cout << "  (none sent)\nuploads after it:\n";
  // Opens the gate that stopped the first `registerMetrics`, which is why the same call is
  // repeated next.
  state.setInitialConfigUpdateReceived(true);
  agent.registerMetrics();
  // The reported values add up to 16 for the queue depth (3 + 8 + 5) and 22 for the requests
  // served (10 + 12).
  for (int v : {3, 8, 5}) agent.reportMetric(depth, v);
  for (int v : {10, 12}) agent.reportMetric(served, v);
  agent.rollupAndSendMetrics();
  agent.sendEvents();

  // Declared outside the block so that it outlives the scheduler, whose action holds a reference
  // to it. `set_value` throws on a second call, so one promise serves a single run of the action.
  std::promise<void> fired;
  const auto start = std::chrono::steady_clock::now();
  {
    Scheduler scheduler(false);
    scheduler.addMutableTimedAction("demo-tick", std::chrono::milliseconds(50), [&fired] { fired.set_value(); });
    scheduler.start();
    // Blocks without a timeout until the action has run; leaving the block then destroys the
    // scheduler.
    fired.get_future().wait();
  }
  // Taken after the block, so the figure also covers starting and destroying the scheduler, not
  // just the 50 ms delay.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::cout << "scheduler: action \"demo-tick\" armed for 50 ms fired after " << ms.count() << " ms\n";

  const ProcessInfo process = ProcessInfo::collect(agent.logger());
  std::cout << "process " << process.processId() << " on " << process.osName() << " " << process.osVersion() << " ("
            << process.osArch() << "), host " << process.hostName() << ", "
            << process.environment().size() << " environment entries\n";

  for (const auto& entry : std::filesystem::directory_iterator(logDir)) {
    std::ifstream in(entry.path());
    std::size_t lines = 0;
    std::string line, gate;
    // `++lines` is nonzero after the increment, so each line is counted and then searched. `gate`
    // keeps the last match and stays empty if there is none.
    while (std::getline(in, line))
      if (++lines && line.find("without an initial config") != std::string::npos) gate = line;
    std::cout << "log " << entry.path().filename().string() << ": " << lines << " lines, the gate's line:\n  "
              << gate << "\n";
  }
  return 0;
}
