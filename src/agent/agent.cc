/*
 * Runs the gates of the three uploads, passes metric, event and log calls on to the current state
 * or the logger, and swaps that state on a re-registration. The uploads share one pattern: they
 * read state_, leave at the first gate that stops them, and otherwise start a request in their own
 * slot of the controller session. They do nothing without a state, as do abort and wait. The
 * metric and event calls dereference state_ unchecked, so a state must be set before them.
 */
#include "agent/agent.h"

#include "AppAgentEventData.pb.h"
#include "agent/agent_delegate.h"
#include "agent/agent_state.h"
#include "agent/agent_version.h"
#include "agent/constants.h"
#include "agent/event_registry.h"
#include "agent/http/connection_backoff.h"
#include "agent/http/event_data_request.h"
#include "agent/http/http_delegate.h"
#include "agent/http/metric_data_request.h"
#include "agent/http/metric_registration_request.h"
#include "agent/protobuf_util.h"

namespace zent {
namespace agent {

namespace {
constexpr std::int64_t kMinuteMillis = 60000;
constexpr std::int32_t kPercentileAggregator = 5;
}  // namespace

// The body logs through logger_ because the logger parameter is empty once it has been moved. The
// HTTP delegate is queried here for the controller and analytics settings, so it must hold them
// before the agent is built.
Agent::Agent(AgentDelegate* delegate, HTTPDelegate& httpDelegate, std::unique_ptr<Logger> logger,
             const std::string& version, const std::string& sha)
    : logger_(std::move(logger)),
      delegate_(delegate),
      httpDelegate_(&httpDelegate),
      version_(std::make_unique<AgentVersion>(version, sha)),
      clock_(&http::systemWallClockMillis) {
  ZENT_LOG(*logger_, kChannelEnv, LogLevel::INFO, "Starting Zentrovalis Agent %1% (id: %2%)", version_->version(),
           version_->sha());
  const ControllerInfo& controller = httpDelegate_->controllerInfo();
  ZENT_LOG(*logger_, kChannelEnv, LogLevel::INFO, "Controller: %1%@%2%:%3%, ssl: %4%", controller.accountName,
           controller.host, controller.port, controller.ssl);
  const AnalyticsInfo& analytics = httpDelegate_->analyticsInfo();
  ZENT_LOG(*logger_, kChannelEnv, LogLevel::INFO, "Analytics processor: %1%:%2%, ssl: %3%", analytics.host,
           analytics.port, analytics.ssl);
}

Agent::~Agent() {
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::INFO, "Stopping Zentrovalis Agent");
  // AgentState keeps a reference to a logger, so the agent lets go of its state while logger_
  // still exists. The reset gives up only the agent's share: another holder of the shared pointer
  // keeps the state alive.
  version_.reset();
  state_.reset();
  // The logger goes last, with the members.
}

void Agent::registerMetrics() {
  if (!state_) return;
  AgentState& state = *state_;
  if (state.connectionBackoff().isBackingOff()) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN,
             "Connection back off limitation in effect for metric registration");
    return;
  }
  if (!state.initialConfigUpdateReceived()) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN,
             "Attempting to register metrics without an initial config update");
    return;
  }
  http::RequestSlot& slot = state.controllerSession().metricRegistrationSlot;
  if (slot.busy()) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::INFO,
             "Skipping metric registration as a previous request is still pending");
    return;
  }
  // A skipped call queues nothing here. Metrics defined while a request is pending wait until
  // registerMetrics is called again.
  if (!state.metricRegistry().hasPendingRegistrations()) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "Skipping metric registration as no new metrics were defined");
    return;
  }
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::INFO, "Scheduling new metric registration request");
  slot.send<http::MetricRegistrationRequest>(*httpDelegate_, *this, state_);
}

// Differs from the other two uploads in two ways: a pending request is cancelled rather than left
// to finish, and nothing is checked for being empty, so a free slot always leads to a request.
void Agent::rollupAndSendMetrics() {
  if (!state_) return;
  AgentState& state = *state_;
  if (state.connectionBackoff().isBackingOff()) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Connection back off limitation in effect for metric data");
    return;
  }
  if (!state.initialConfigUpdateReceived()) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Attempting to rollup metrics without an initial config update");
    return;
  }
  http::RequestSlot& slot = state.controllerSession().metricDataSlot;
  if (slot.busy()) {
    // The cancelled request completes as aborted and sends a fresh one itself.
    slot.cancel();
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "Previous pending metric data request has been aborted");
    // Sending here as well would put a second request beside the one the aborted request starts.
    return;
  }
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "Sending metric data to controller");
  slot.send<http::MetricDataRequest>(*httpDelegate_, httpDelegate_, delegate_, state_);
}

void Agent::sendEvents() {
  if (!state_) return;
  AgentState& state = *state_;
  if (state.connectionBackoff().isBackingOff()) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Connection back off limitation in effect for event data");
    return;
  }
  if (!state.initialConfigUpdateReceived()) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Attempting to report events without an initial config update");
    return;
  }
  http::RequestSlot& slot = state.controllerSession().eventDataSlot;
  if (slot.busy()) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG,
             "Skipping reporting events as a previous request is still pending");
    return;
  }
  // Only the current window counts: events left pending by an unconfirmed
  // upload go out with the next upload that has new ones.
  if (state.eventRegistry().currentEventCount() == 0) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "Skipping reporting events since there are not any to report");
    return;
  }
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::INFO, "Sending event data to controller");
  slot.send<http::EventDataRequest>(*httpDelegate_, delegate_, state_);
}

std::int64_t Agent::getInitialMetricDataRequestDelay() {
  const std::int64_t first = clock_();
  // Rounds up to a multiple of 60000. A clock at 125000 gives 184999 / 60000 = 3, so 180000; one
  // exactly on the minute, at 120000, gives 179999 / 60000 = 2 and stays at 120000.
  const std::int64_t nextMinute = (first + kMinuteMillis - 1) / kMinuteMillis * kMinuteMillis;
  // The clock is read a second time so that the delay counts from now: if it has moved from 125000
  // to 125002, the result is 54998.
  return nextMinute - clock_();
}

MetricHandle Agent::addCustomMetric(const std::string& name, std::int32_t aggregator, std::int32_t timeRollup,
                                    std::int32_t clusterRollup, std::int32_t holeHandling) {
  // The call is virtual, so a derived agent that overrides createMetric changes custom metrics
  // too.
  return createMetric(name, aggregator, timeRollup, clusterRollup, holeHandling);
}

MetricHandle Agent::createMetric(const std::string& name, std::int32_t aggregator, std::int32_t timeRollup,
                                 std::int32_t clusterRollup, std::int32_t holeHandling) {
  // Refused before the registry is touched. The returned 0 can be passed on without a check:
  // reportMetric and removeMetric meet it with a warning and return before they reach the
  // registry.
  if (aggregator == kPercentileAggregator) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Unsupported aggregator type %1%", aggregator);
    return 0;
  }
  const MetricHandle handle =
      state_->metricRegistry().createMetric(name, aggregator, timeRollup, clusterRollup, holeHandling);
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "Created metric %1% with id %2%", name, hexId(handle));
  return handle;
}

void Agent::removeMetric(MetricHandle handle) {
  if (handle == 0) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Attempting to remove null metric");
    return;
  }
  state_->metricRegistry().deleteMetric(handle);
}

void Agent::reportMetric(MetricHandle handle, std::int64_t value) {
  if (handle == 0) {
    ZENT_LOG_LIMITED(nullMetricLog_, *logger_, kChannelAgent, LogLevel::WARN, "Reporting %1% to invalid metric", value);
    return;
  }
  state_->metricRegistry().reportMetric(handle, value);
}

void Agent::addEvent(const std::string& severity, const std::string& type, const std::string& summary,
                     const std::map<std::string, std::string>& details) {
  int severityNumber = 0;
  int typeNumber = 0;
  // Both names must resolve before an event is created, so an unknown one leaves the registry as
  // it was. The numbers come from the enumerations' own descriptors, which is what makes the casts
  // below valid.
  if (!enumValueNumber(zentrovalis::pb::Agent::EventNotificationSeverity_descriptor(), severity, severityNumber) ||
      !enumValueNumber(zentrovalis::pb::Agent::EventType_descriptor(), type, typeNumber)) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN,
             "Attempting to add event with an invalid severity %1% or type %2%", severity, type);
    return;
  }
  AgentEventData* event = state_->eventRegistry().addEvent(static_cast<EventNotificationSeverity>(severityNumber),
                                                           static_cast<EventType>(typeNumber), summary);
  // The registry may return null; there is then no event to attach the details to, and they are
  // dropped.
  if (event != nullptr && !details.empty()) setAgentEventDetails(*event, details);
}

void Agent::log(LogLevel level, const std::string& message, const std::string& channel) {
  // The explicit reference return type matters: without it the lambda would return a copy of the
  // message.
  logIf(*logger_, channel, level, [&]() -> const std::string& { return message; });
}

void Agent::log(LogLevel level, const std::string& message) {
  logIf(*logger_, kChannelAgent, level, [&]() -> const std::string& { return message; });
}

void Agent::log(LogLevel level, const LogFormat& format) {
  // Rendering sits inside the lambda, so the arguments are put into the format only if logIf asks
  // for the text.
  logIf(*logger_, kChannelAgent, level, [&]() { return format.render(); });
}

// The events have to move before state_ is overwritten, since the assignment may destroy the old
// state together with its registry. Resetting to the same state moves nothing, and a null state is
// accepted: the agent is then without one and the old events are not carried over. The delegate is
// told last, so it already finds the new state in place.
void Agent::resetState(std::shared_ptr<AgentState> state) {
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::INFO, "Agent state reset");
  // Events outlive the registration: the new state reports those the old one
  // has not had accepted, except those an upload still on the wire carries.
  if (state_ && state && state != state_) {
    state->eventRegistry().takeEventsOf(state_->eventRegistry(), !state_->controllerSession().eventDataSlot.busy());
  }
  state_ = std::move(state);
  if (delegate_ != nullptr) delegate_->agentReset();
}

bool Agent::isBackingOff() const { return state_ && state_->connectionBackoff().isBackingOff(); }

bool Agent::shouldSkipConfigRequest() { return state_ && state_->connectionBackoff().shouldSkipConfigRequest(); }

void Agent::setLogConfiguration(const std::string& configuration) {
  // Logged before the change, so the old configuration decides whether this line appears.
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "using new log configuration string: %1%", configuration);
  logger_->configure(configuration);
}

void Agent::abortPendingRequests() {
  if (state_) state_->controllerSession().abortAll();
}

void Agent::waitForPendingRequests() {
  if (state_) state_->controllerSession().waitAll();
}

const char* Agent::overflowTypeName(int kind) {
  // The range is tested before the array is indexed, so -1 gives an empty string, and callers
  // never get a null pointer.
  return kind >= 0 && kind < kNumOverflowKinds ? kOverflowKindNames[kind] : "";
}

}  // namespace agent
}  // namespace zent
