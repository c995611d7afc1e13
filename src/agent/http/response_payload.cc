/*
 * Passes a finished exchange to its request if that still exists, and turns an exception from the
 * completion into a log line. Both overloads end in the same code, so they share these rules.
 */
#include "agent/http/response_payload.h"

#include <exception>

#include "agent/log.h"

namespace zent {
namespace agent {
namespace http {

void deliverResponse(const std::weak_ptr<Request>& request, ResponseStatus status, std::int32_t httpStatus,
                     const char* data, std::uint64_t length, Logger& logger) noexcept {
  try {
    // The share taken here keeps the request alive while its completion
    // releases or refills its slot.
    const std::shared_ptr<Request> target = request.lock();
    if (!target) {
      ZENT_LOG(logger, kChannelAgent, LogLevel::DEBUG,
               "Dropping response (status %1%, http status %2%) of a request that no longer exists", status,
               httpStatus);
      return;
    }
    // Once the completion has emptied the slot, the local share may be the last one, and the
    // request is then destroyed on leaving this block.
    target->handleResponse(status, httpStatus, data, length);
  } catch (const std::exception& e) {
    ZENT_LOG(logger, kChannelAgent, LogLevel::ERROR, "Exception while delivering a response: %1%", e.what());
  } catch (...) {
    // A thrown value outside std::exception carries no text to log, but it must still be caught,
    // because leaving a noexcept function ends the process.
    ZENT_LOG(logger, kChannelAgent, LogLevel::ERROR, "Exception while delivering a response: %1%", "unknown");
  }
}

void deliverResponse(const ResponsePayload& payload, Logger& logger) noexcept {
  deliverResponse(payload.request, payload.status, payload.httpStatus, payload.body.data(), payload.body.size(),
                  logger);
}

}  // namespace http
}  // namespace agent
}  // namespace zent
