/*
 * Builds and tears down the parts of one registration's state and keeps the list of overflow
 * handlers. The list is filled through the two add methods, one of them called while the state is
 * still under construction, and reportOverflows walks it later.
 */
#include "agent/agent_state.h"

#include <utility>

#include "agent/event_registry.h"
#include "agent/http/agent_controller_session.h"
#include "agent/http/connection_backoff.h"
#include "agent/metrics/metric_overflow_handler.h"
#include "agent/metrics/metric_registry.h"
#include "agent/metrics/overflow_handler.h"
#include "agent/node_identity.h"

namespace zent {
namespace agent {

// Both registries receive *this before it is complete, so their constructors may use only members
// declared ahead of them. The session must not be null, because the back-off is built from
// *session_.
AgentState::AgentState(std::unique_ptr<http::AgentControllerSession> session, Logger& logger)
    : Loggable(logger),
      session_(std::move(session)),
      nodeIdentity_(std::make_unique<NodeIdentity>()),
      nodeProperties_(std::make_unique<NodePropertiesManager>(logger)),
      overflowHandlers_(),
      metricRegistry_(std::make_unique<metrics::MetricRegistry>(*this)),
      eventRegistry_(std::make_unique<EventRegistry>(logger, *this)),
      connectionBackoff_(std::make_unique<ConnectionBackoff>(*session_)) {}

AgentState::~AgentState() {
  connectionBackoff_.reset();
  eventRegistry_.reset();
  metricRegistry_.reset();
  // The standard does not fix the order in which a vector destroys its elements; this loop does.
  for (auto& handler : overflowHandlers_) handler.reset();
  overflowHandlers_.clear();
  nodeProperties_.reset();
  nodeIdentity_.reset();
  session_.reset();
}

std::int64_t AgentState::skewAdjustedTime() const { return session_->skewAdjustedTime(); }

void AgentState::reportOverflows() {
  // By index: a handler that reports may lead to handlers being added.
  for (std::size_t i = 0; i < overflowHandlers_.size(); ++i) overflowHandlers_[i]->reportOverflows();
}

MetricOverflowHandler* AgentState::addMetricOverflowHandler(AgentState& state, NodePropertyHandle limit) {
  auto handler = std::make_unique<MetricOverflowHandler>(state, limit);
  // Taken before the move empties the unique_ptr. It stays valid when the vector grows, since only
  // the owning pointers are relocated.
  MetricOverflowHandler* result = handler.get();
  overflowHandlers_.push_back(std::move(handler));
  return result;
}

OverflowHandler* AgentState::addOverflowHandler(std::unique_ptr<OverflowHandler> handler) {
  OverflowHandler* result = handler.get();
  overflowHandlers_.push_back(std::move(handler));
  return result;
}

}  // namespace agent
}  // namespace zent
