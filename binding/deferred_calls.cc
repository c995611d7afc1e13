#include "deferred_calls.h"

#include <exception>
#include <utility>

#include "agent/log.h"

namespace zent {
namespace agent {

void DeferredCalls::leave(Logger& logger) noexcept {
  if (depth_ > 1) {
    --depth_;
    return;
  }
  // Outermost: the depth stays at 1 while the held calls run, so the scopes
  // they open themselves only add to the queue and the order holds.
  while (!pending_.empty()) {
    Call call = std::move(pending_.front());
    pending_.pop_front();
    try {
      call();
    } catch (const std::exception& e) {
      ZENT_LOG(logger, kChannelAgent, LogLevel::ERROR, "Exception in a deferred call: %1%", e.what());
    } catch (...) {
      ZENT_LOG(logger, kChannelAgent, LogLevel::ERROR, "Exception in a deferred call: %1%", "unknown");
    }
  }
  depth_ = 0;
}

}  // namespace agent
}  // namespace zent
