/*
 * Logs at ERROR on the agent channel an exception that escaped a completion hook; a null error,
 * meaning something not derived from std::exception, reads "unknown exception".
 */
#include "agent/http/base_protobuf_request.h"

namespace zent {
namespace agent {
namespace http {
namespace detail {

void reportHookException(Logger& logger, const std::string& requestName, const std::exception* error) noexcept {
  ZENT_LOG(logger, kChannelAgent, LogLevel::ERROR, "Exception while handling %1% response: %2%", requestName,
           error != nullptr ? error->what() : "unknown exception");
}

}  // namespace detail
}  // namespace http
}  // namespace agent
}  // namespace zent
