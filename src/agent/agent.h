#pragma once

// The abstract base of the agent object: the operations that do not depend on
// the kind of application monitored. It owns the logger, shares the agent
// state, and runs the three uploads of the agent core (metric registration,
// the minute's metric data, agent events) behind their gates.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/http/agent_controller_session.h"
#include "agent/log.h"
#include "agent/log_rate_limit.h"
#include "agent/logger.h"
#include "agent/metrics/metric_registry.h"

namespace zent {
namespace agent {

class AgentDelegate;
class AgentState;
class AgentVersion;
class HTTPDelegate;

using metrics::MetricHandle;

// A "%1%"-style format with its arguments. The arguments are turned into
// text when the format is built; the message is put together only when the
// line is going to be written.
class LogFormat {
 public:
  template <typename... Args>
  explicit LogFormat(std::string format, Args&&... args)
      : format_(std::move(format)), args_{detail::toLogText(std::forward<Args>(args))...} {}

  std::string render() const { return detail::formatMessage(format_.c_str(), args_.data(), args_.size()); }

 private:
  std::string format_;
  std::vector<std::string> args_;
};

// All operations run on the host's JavaScript thread; the agent takes no lock.
class Agent {
 public:
  // Writes the start-up lines on channel "env". The agent owns the logger;
  // the delegates stay owned by the caller and must outlive the agent. The
  // state stays empty until the derived agent sets it.
  Agent(AgentDelegate* delegate, HTTPDelegate& httpDelegate, std::unique_ptr<Logger> logger, const std::string& version,
        const std::string& sha);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Polls the controller's configuration.
  virtual void updateConfig() = 0;
  // Uploads. Each passes, in order, the back-off, the initial configuration,
  // a request of its kind still pending, and (not for metric data) whether
  // there is anything to send; each stop logs its own line on channel "agent".
  virtual void registerMetrics();
  virtual void rollupAndSendMetrics();
  virtual void sendEvents();
  // Builds a new state after a re-registration order and calls resetState.
  virtual void resetAgentState() = 0;
  // Milliseconds from now to the next whole minute of the wall clock.
  virtual std::int64_t getInitialMetricDataRequestDelay();
  // Custom metrics. The settings are the numeric values of the aggregator,
  // time roll-up, cluster roll-up and hole-handling enumerations. The
  // percentile aggregator (5) is refused; 0 is the null handle.
  virtual MetricHandle addCustomMetric(const std::string& name, std::int32_t aggregator, std::int32_t timeRollup,
                                       std::int32_t clusterRollup, std::int32_t holeHandling);
  virtual MetricHandle createMetric(const std::string& name, std::int32_t aggregator, std::int32_t timeRollup,
                                    std::int32_t clusterRollup, std::int32_t holeHandling);
  virtual void removeMetric(MetricHandle handle);
  virtual void reportMetric(MetricHandle handle, std::int64_t value);
  // Stores an agent event. Severity and type are exact value names of the
  // event severity and event type enumerations ("ERROR", "AGENT_EVENT").
  virtual void addEvent(const std::string& severity, const std::string& type, const std::string& summary,
                        const std::map<std::string, std::string>& details);
  // Logging on behalf of the host: on the given channel, or on "agent".
  virtual void log(LogLevel level, const std::string& message, const std::string& channel);
  virtual void log(LogLevel level, const std::string& message);
  virtual void log(LogLevel level, const LogFormat& format);
  // Logs "Stopping Zentrovalis Agent", then drops the version record, the
  // state and, last, the logger.
  virtual ~Agent();

  // Swaps in the state of a new registration and tells the host.
  void resetState(std::shared_ptr<AgentState> state);
  // False while no state is set.
  bool isBackingOff() const;
  bool shouldSkipConfigRequest();
  void setLogConfiguration(const std::string& configuration);
  void abortPendingRequests();
  void waitForPendingRequests();

  // The name of an overflow kind: 0 "OVERFLOW_BT", 1 "SNAPSHOT_COUNTER";
  // empty for any other value.
  static const char* overflowTypeName(int kind);

  Logger& logger() const { return *logger_; }
  AgentDelegate* delegate() const { return delegate_; }
  HTTPDelegate& httpDelegate() const { return *httpDelegate_; }
  const std::shared_ptr<AgentState>& state() const { return state_; }
  const AgentVersion& version() const { return *version_; }

  // The wall clock of getInitialMetricDataRequestDelay, in milliseconds since
  // the Unix epoch; tests replace it.
  void setWallClock(http::WallClock clock) { clock_ = std::move(clock); }

 protected:
  // The derived agent stores its first state here, from its constructor;
  // later states come through resetState.
  void setState(std::shared_ptr<AgentState> state) { state_ = std::move(state); }

 private:
  std::unique_ptr<Logger> logger_;
  std::shared_ptr<AgentState> state_;
  AgentDelegate* delegate_;
  HTTPDelegate* httpDelegate_;
  std::unique_ptr<AgentVersion> version_;
  http::WallClock clock_;
  // Reports to a refused metric (handle 0) come as often as the
  // application reports.
  LogRateLimit nullMetricLog_;
};

}  // namespace agent
}  // namespace zent
