#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "agent/logger.h"
#include "agent/node_properties_manager.h"

namespace zent {
namespace agent {

class ConnectionBackoff;
class EventRegistry;
class MetricOverflowHandler;
class NodeIdentity;
class OverflowHandler;

namespace http {
struct AgentControllerSession;
}  // namespace http

namespace metrics {
class MetricContainer;
class MetricRegistry;
}  // namespace metrics

// The root of everything the agent knows about one registration of its node:
// the controller session, the node identity, the node properties, the
// overflow handlers, the metric registry, the event registry and the
// connection back-off, plus whether the controller's initial configuration
// has arrived. A re-registration replaces the state as a whole. The agent
// holds it through a shared pointer; requests refer to it weakly.
//
// Built, replaced and destroyed on the JavaScript thread; no lock of its own.
class AgentState : public Loggable {
 public:
  // Takes the session and builds the members in this order: node identity,
  // node properties, overflow-handler list, metric registry (which registers
  // its limit property and its overflow handler), event registry, back-off.
  AgentState(std::unique_ptr<http::AgentControllerSession> session, Logger& logger);
  AgentState(const AgentState&) = delete;
  AgentState& operator=(const AgentState&) = delete;
  // Deletes the members in reverse order: back-off, event registry, metric
  // registry, overflow handlers (in the order they were added), node
  // properties, node identity, session.
  virtual ~AgentState();

  // Appends every metric container of the state to the list.
  virtual void collectMetricContainers(std::vector<metrics::MetricContainer*>& containers) = 0;

  http::AgentControllerSession& controllerSession() const { return *session_; }
  NodeIdentity& nodeIdentity() const { return *nodeIdentity_; }
  NodePropertiesManager& nodePropertiesManager() const { return *nodeProperties_; }
  metrics::MetricRegistry& metricRegistry() const { return *metricRegistry_; }
  EventRegistry& eventRegistry() const { return *eventRegistry_; }
  ConnectionBackoff& connectionBackoff() const { return *connectionBackoff_; }

  bool initialConfigUpdateReceived() const { return initialConfigUpdateReceived_; }
  void setInitialConfigUpdateReceived(bool received) { initialConfigUpdateReceived_ = received; }
  // The flag itself, for holders that read it at each use (it lives as long
  // as the state).
  const bool& initialConfigUpdateReceivedFlag() const { return initialConfigUpdateReceived_; }

  // System time in milliseconds since the Unix epoch plus the controller time
  // skew of the session.
  std::int64_t skewAdjustedTime() const;

  // Asks every overflow handler, in the order they were added, to report.
  void reportOverflows();

  // Builds the metric-limit overflow handler, appends it to the list (which
  // owns it) and returns it. Called by the metric registry while it is built.
  MetricOverflowHandler* addMetricOverflowHandler(AgentState& state, NodePropertyHandle limit);

  // Appends another registry's overflow handler to the list, which owns it.
  OverflowHandler* addOverflowHandler(std::unique_ptr<OverflowHandler> handler);

 private:
  std::unique_ptr<http::AgentControllerSession> session_;
  std::unique_ptr<NodeIdentity> nodeIdentity_;
  std::unique_ptr<NodePropertiesManager> nodeProperties_;
  std::vector<std::unique_ptr<OverflowHandler>> overflowHandlers_;
  std::unique_ptr<metrics::MetricRegistry> metricRegistry_;
  std::unique_ptr<EventRegistry> eventRegistry_;
  std::unique_ptr<ConnectionBackoff> connectionBackoff_;
  bool initialConfigUpdateReceived_ = false;
};

}  // namespace agent
}  // namespace zent
