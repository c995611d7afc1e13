/*
 * Passes agent events to the JavaScript delegate and client responses to the carrier. The events
 * go through callDelegate, which logs a C++ exception and turns it into FAILED, so it does not
 * reach the code that raised the event; the event methods ignore that outcome. A dropped
 * transaction takes two steps in a fixed order, notice and then removal, because its GUID must be
 * read while the agent still holds the context.
 */
#include "node_delegate.h"

#include <exception>
#include <string>
#include <utility>

#include "agent/log.h"
#include "response_carrier.h"

namespace zent {
namespace agent {

NodeDelegate::NodeDelegate(Owner& nodeAgent, const AgentWrapper& wrapper, napi_env env, Logger& logger,
                           std::shared_ptr<ResponseCarrier> carrier)
    : nodeAgent_(nodeAgent), env_(env), logger_(logger), caller_(wrapper, env, logger), carrier_(std::move(carrier)) {}

NodeDelegate::~NodeDelegate() = default;

template <typename... Args>
DelegateCaller::Outcome NodeDelegate::callDelegate(const char* name, const Args&... args) noexcept {
  try {
    return caller_.call(name, args...);
  } catch (const std::exception& e) {
    ZENT_LOG(logger_, kChannelAgent, LogLevel::ERROR, "Exception in delegate callback %1%: %2%", name, e.what());
  } catch (...) {
    ZENT_LOG(logger_, kChannelAgent, LogLevel::ERROR, "Exception in delegate callback %1%: %2%", name, "unknown");
  }
  return DelegateCaller::Outcome::FAILED;
}

void NodeDelegate::timeSkewChanged(std::int64_t timeSkew) { callDelegate("timeSkewChanged", timeSkew); }

void NodeDelegate::agentInitialized() { callDelegate("agentInitialized"); }

void NodeDelegate::startProcessSnapshot() { callDelegate("startProcessSnapshot"); }

void NodeDelegate::agentReset() { callDelegate("agentReset"); }

void NodeDelegate::agentDisabled() { callDelegate("agentDisabled"); }

void NodeDelegate::businessTransactionDropped(BusinessTransactionContext* context) {
  try {
    // Held by value, so the text does not depend on the context while JavaScript runs.
    const std::string guid = nodeAgent_.businessTransactionGuid(context);
    callDelegate("businessTransactionDropped", guid);
  } catch (const std::exception& e) {
    ZENT_LOG(logger_, kChannelAgent, LogLevel::ERROR, "Exception in delegate callback %1%: %2%",
             "businessTransactionDropped", e.what());
  } catch (...) {
    ZENT_LOG(logger_, kChannelAgent, LogLevel::ERROR, "Exception in delegate callback %1%: %2%",
             "businessTransactionDropped", "unknown");
  }
  // A separate try block, so that an exception from reading the GUID above cannot skip the
  // removal.
  try {
    nodeAgent_.dropBusinessTransaction(context);
  } catch (const std::exception& e) {
    ZENT_LOG(logger_, kChannelAgent, LogLevel::ERROR, "Exception while dropping a transaction: %1%", e.what());
  } catch (...) {
    ZENT_LOG(logger_, kChannelAgent, LogLevel::ERROR, "Exception while dropping a transaction: %1%", "unknown");
  }
}

void NodeDelegate::onResponse(const std::shared_ptr<http::ResponsePayload>& payload) {
  // The pointer is const and set at construction, so worker threads can read it without a lock.
  if (carrier_ != nullptr) carrier_->carry(payload, logger_);
}

}  // namespace agent
}  // namespace zent
