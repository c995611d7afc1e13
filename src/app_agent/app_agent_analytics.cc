// The remaining small operations of the application agent around its
// transactions and on the host's timers: the EUM flag, the analytics data of
// a transaction, the runtime-statistics step and the overflow reports. The
// analytics data of a transaction goes by the settings of the state the
// transaction was made under.

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "agent/http/agent_controller_session.h"
#include "agent/log.h"
#include "analytics/analytics_records.h"
#include "app_agent/analytics_collector.h"
#include "app_agent/app_agent.h"
#include "app_agent/app_agent_state.h"
#include "app_agent/transactions/business_transaction.h"
#include "app_agent/transactions/business_transaction_context.h"
#include "app_agent/transactions/business_transaction_registry.h"

namespace zent {
namespace agent {

namespace {

// The analytics collector of the state a facade context was made under:
// startBusinessTransaction hands the registry an AppAgentState, so every
// context in transactionHandles holds one.
const AnalyticsCollector& collectorOf(const BusinessTransactionContext& context) {
  return static_cast<const AppAgentState&>(*context.appAgentState()).analyticsCollector();
}

}  // namespace

void AppAgent::setEumEnabled(TransactionHandle handle, bool enabled) {
  const auto context = lookupTransaction(handle, "setEumEnabled");
  if (context) context->setEumEnabled(enabled);
}

void AppAgent::addAnalyticsHttpData(TransactionHandle handle, RequestDataAccessor accessor) {
  // Held here, so that it is released on every way out of this operation.
  RequestDataAccessor request;
  request.swap(accessor);
  ZENT_LOG(logger(), kChannelAgent, LogLevel::TRACE, "adding Analytics Http Data");
  if (handle == nullptr) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "passing null transaction context to addAnalyticsHttpData");
    return;
  }
  // Not held yet: nothing below runs outside code until the request is read.
  const auto* entry = peekTransaction(handle, "addAnalyticsHttpData");
  if (entry == nullptr) return;
  BusinessTransactionContext& peeked = **entry;
  if (!peeked.hasBusinessTransaction()) return;
  // The id getBusinessTransactionId() gives, without looking the handle up
  // again.
  const std::int64_t id = std::max<std::int64_t>(peeked.businessTransaction().getId(), 0);
  const AnalyticsCollector& collector = collectorOf(peeked);
  if (!collector.isAnalyticsEnabled(id)) return;
  const std::vector<std::int64_t>& peekedIds = *peeked.businessTransaction().dataGathererIds();
  if (!collector.gathersHttpData(peekedIds)) {
    // Nothing to ask of the request: the data the context keeps is empty.
    peeked.clearAnalyticsHttpData();
    return;
  }
  // Held: the accessor runs outside code, which may drop the context or give
  // the transaction new ids.
  const std::shared_ptr<BusinessTransactionContext> context = *entry;
  const auto ids = context->businessTransaction().dataGathererIds();
  context->addAnalyticsHttpData(collector.collectHttpData(*ids, request));
}

void AppAgent::addAnalyticsUserData(TransactionHandle handle, const std::string& name, AnalyticsUserDataValue value) {
  {
    const auto state = appAgentState();
    const AnalyticsCollector& current = state->analyticsCollector();
    if (!current.enabled() && !current.nativeSdk()) return;
  }
  if (handle == nullptr) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "passing null transaction context to addAnalyticsUserData");
    return;
  }
  const auto context = lookupTransaction(handle, "addAnalyticsUserData");
  if (!context) return;
  const std::int64_t id = getBusinessTransactionId(handle);
  if (!collectorOf(*context).isAnalyticsEnabled(id)) return;
  context->addAnalyticsUserData(name, std::move(value));
}

void AppAgent::aggregateRuntimeStatistics() {
  const auto state = appAgentState();
  ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Aggregating runtime statistics for business transactions");
  state->businessTransactionRegistry().aggregateRuntimeStatistics();
}

void AppAgent::reportOverflows() {
  const auto state = appAgentState();
  state->reportOverflows();
}

bool AppAgent::isAnalyticsEnabled(TransactionHandle handle) {
  const auto context = lookupTransaction(handle, "isAnalyticsEnabled");
  if (!context) return false;
  return collectorOf(*context).isAnalyticsEnabled(getBusinessTransactionId(handle));
}

const std::string& AppAgent::controllerVersion() const {
  // A reference into the current state, which the agent keeps alive until
  // it is replaced.
  return appAgentState()->controllerSession().controllerVersion;
}

}  // namespace agent
}  // namespace zent
