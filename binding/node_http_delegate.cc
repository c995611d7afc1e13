/*
 * Sends an agent request by way of the JavaScript delegate: the request is wrapped as a JavaScript
 * object, passed to the delegate's sendRequest with the delegate as receiver, and the object that
 * comes back is wrapped as the pending request. The steps run in sequence and the first failure
 * ends the send with null; C++ exceptions are logged and answered the same way.
 */
#include "node_http_delegate.h"

#include <exception>

#include "agent/log.h"
#include "agent_wrapper.h"
#include "environment_data.h"
#include "js_http_request.h"
#include "js_pending_http_request.h"
#include "napi_util.h"

namespace zent {
namespace agent {

std::unique_ptr<http::PendingRequest> NodeHTTPDelegate::sendRequest(const std::shared_ptr<http::Request>& request) {
  try {
    EnvironmentData* environment = EnvironmentData::of(env_);
    if (environment == nullptr || !request) return nullptr;
    // An onComplete made inside the host's sendRequest waits until this send
    // (the outermost one) has returned.
    DeferredCalls::Scope sending(environment->deferred, logger_);
    // Declared after `sending`, so the handles made here are released before the deferral ends.
    napi::HandleScope handles(env_);
    napi_value jsRequest = JSHttpRequest::create(env_, request, logger_);
    if (jsRequest == nullptr) return nullptr;
    napi_value delegate = nodeAgent_.jsDelegate();
    if (delegate == nullptr) return nullptr;
    napi_value send = nullptr;
    if (!napi::ok(env_, napi_get_named_property(env_, delegate, "sendRequest", &send))) return nullptr;
    if (napi::typeOf(env_, send) != napi_function) {
      ZENT_LOG(logger_, kChannelAgent, LogLevel::DEBUG, "%1% request not sent: the delegate has no sendRequest",
               request->name());
      return nullptr;
    }
    napi_value result = nullptr;
    if (!napi::ok(env_, napi_call_function(env_, delegate, send, 1, &jsRequest, &result))) return nullptr;
    // A promise or other object passes, while undefined, null or a function does not.
    if (napi::typeOf(env_, result) != napi_object) return nullptr;
    return JSPendingHTTPRequest::create(env_, result, jsRequest, logger_);
  } catch (const std::exception& e) {
    ZENT_LOG(logger_, kChannelAgent, LogLevel::ERROR, "Exception while sending a host request: %1%", e.what());
  } catch (...) {
    ZENT_LOG(logger_, kChannelAgent, LogLevel::ERROR, "Exception while sending a host request: %1%", "unknown");
  }
  return nullptr;
}

}  // namespace agent
}  // namespace zent
