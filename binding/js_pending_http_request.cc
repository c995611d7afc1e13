/*
 * Keeps a host request in flight reachable from native code so that it can be aborted later.
 * Creation pins two JavaScript objects with strong references: the one whose abort function gets
 * called and the one that carries the native record. Cancelling turns the references back into
 * values, calls into JavaScript, then uses the record's completed flag to decide whether the
 * ABORTED outcome is still owed. Destruction drops both references.
 */
#include "js_pending_http_request.h"

#include <exception>
#include <new>

#include "agent/http/response_payload.h"
#include "agent/log.h"
#include "environment_data.h"
#include "js_http_request.h"
#include "napi_util.h"

namespace zent {
namespace agent {

std::unique_ptr<JSPendingHTTPRequest> JSPendingHTTPRequest::create(napi_env env, napi_value pending,
                                                                   napi_value jsRequest, Logger& logger) {
  napi_ref pendingRef = nullptr;
  if (!napi::ok(env, napi_create_reference(env, pending, 1, &pendingRef))) return nullptr;
  napi_ref requestRef = nullptr;
  // No object owns the first reference yet, so a failure from here until the construction succeeds
  // has to delete by hand whatever was created before it.
  if (!napi::ok(env, napi_create_reference(env, jsRequest, 1, &requestRef))) {
    napi_delete_reference(env, pendingRef);
    return nullptr;
  }
  std::unique_ptr<JSPendingHTTPRequest> result(
      new (std::nothrow) JSPendingHTTPRequest(env, pendingRef, requestRef, logger));
  if (!result) {
    napi_delete_reference(env, pendingRef);
    napi_delete_reference(env, requestRef);
    napi::throwError(env, "out of memory");
  }
  return result;
}

JSPendingHTTPRequest::~JSPendingHTTPRequest() {
  napi_delete_reference(env_, pendingRef_);
  napi_delete_reference(env_, requestRef_);
}

void JSPendingHTTPRequest::cancel() {
  // A completion made inside abort() may release this object: everything
  // used after the call is read into locals first.
  const napi_env env = env_;
  Logger& logger = logger_;
  try {
    // Declared before the deferral scope below and therefore destroyed after it: when that scope
    // ends, the JavaScript instance, and with it the record, is still held.
    napi::HandleScope handles(env);
    napi_value pending = nullptr;
    napi_value jsRequest = nullptr;
    if (!napi::ok(env, napi_get_reference_value(env, pendingRef_, &pending))) return;
    if (!napi::ok(env, napi_get_reference_value(env, requestRef_, &jsRequest))) return;
    if (pending == nullptr || jsRequest == nullptr) return;
    // The record lives as long as its instance, which this scope holds.
    JSHttpRequest::Record* record = JSHttpRequest::record(env, jsRequest);
    if (record == nullptr) return;
    napi_value abort = nullptr;
    if (!napi::ok(env, napi_get_named_property(env, pending, "abort", &abort))) return;
    if (napi::typeOf(env, abort) != napi_function) {
      ZENT_LOG(logger, kChannelAgent, LogLevel::DEBUG, "Pending request has no abort function; left open");
      return;
    }
    EnvironmentData* environment = EnvironmentData::of(env);
    if (environment == nullptr) return;
    // An onComplete that abort() makes is held until abort has returned.
    DeferredCalls::Scope answer(environment->deferred, logger);
    napi_value ignored = nullptr;
    if (napi_call_function(env, pending, abort, 0, nullptr, &ignored) != napi_ok) {
      // The host's exception stays pending; the request stays as it is.
      napi::throwLastError(env);
      return;
    }
    // An onComplete made inside abort() marks the record at once even though its delivery is
    // deferred, so this test sees it and the request does not get a second outcome.
    if (!record->completed) {
      record->completed = true;
      http::deliverResponse(record->request, http::ResponseStatus::ABORTED, 0, nullptr, 0, logger);
    }
  } catch (const std::exception& e) {
    ZENT_LOG(logger, kChannelAgent, LogLevel::ERROR, "Exception while cancelling a host request: %1%", e.what());
  } catch (...) {
    ZENT_LOG(logger, kChannelAgent, LogLevel::ERROR, "Exception while cancelling a host request: %1%", "unknown");
  }
}

}  // namespace agent
}  // namespace zent
