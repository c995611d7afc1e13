/*
 * Moves HTTP completions from worker threads to one environment's JavaScript thread and takes that
 * path down when the environment ends. of() builds the carrier, its async handle and its clean-up
 * hook, and stores the carrier in EnvironmentData once all are in place. From then on carry()
 * queues a closure, the queue's wake signals the handle, onAsync() drains on the loop's thread and
 * runCompletion() hands the payload to http::deliverResponse. onCleanup() closes the queue before
 * the handle, and onClosed() frees the handle.
 */
#include "response_carrier.h"

#include <uv.h>

#include <exception>
#include <new>

#include "agent/http/response_payload.h"
#include "agent/log.h"
#include "environment_data.h"
#include "napi_util.h"

namespace zent {
namespace agent {

ResponseCarrier::ResponseCarrier(napi_env env, Logger& logger)
    : env_(env), logger_(logger), queue_([this] {
        // Called under the queue's lock, never after clean-up closed it.
        uv_async_send(handle_);
      }) {}

ResponseCarrier::~ResponseCarrier() = default;

std::shared_ptr<ResponseCarrier> ResponseCarrier::of(napi_env env, Logger& logger) {
  EnvironmentData* environment = EnvironmentData::of(env);
  if (environment == nullptr) return nullptr;
  if (environment->responses) return environment->responses;

  std::shared_ptr<ResponseCarrier> carrier(new (std::nothrow) ResponseCarrier(env, logger));
  auto* handle = new (std::nothrow) uv_async_t();
  if (!carrier || handle == nullptr) {
    delete handle;
    napi::throwError(env, "out of memory");
    return nullptr;
  }
  uv_loop_t* loop = nullptr;
  if (!napi::ok(env, napi_get_uv_event_loop(env, &loop))) {
    delete handle;
    return nullptr;
  }
  // Until this succeeds the loop does not know the handle and a plain delete is enough; afterwards
  // it may be freed only in its close callback.
  if (uv_async_init(loop, handle, onAsync) != 0) {
    delete handle;
    napi::throwError(env, "Could not create the completion handle");
    return nullptr;
  }
  handle->data = carrier.get();
  uv_unref(reinterpret_cast<uv_handle_t*>(handle));
  carrier->handle_ = handle;

  napi::HandleScope scope(env);
  napi_value name = nullptr;
  // The hook takes a plain pointer, so it gets a heap-allocated shared_ptr; until release() below,
  // a failed step frees it here.
  auto hookShare = std::make_unique<std::shared_ptr<ResponseCarrier>>(carrier);
  if (!napi::ok(env, napi_create_string_utf8(env, "zent_quabrine:response", NAPI_AUTO_LENGTH, &name)) ||
      !napi::ok(env, napi_async_init(env, nullptr, name, &carrier->asyncContext_)) ||
      !napi::ok(env, napi_add_env_cleanup_hook(env, onCleanup, hookShare.get()))) {
    carrier->queue_.close();
    if (carrier->asyncContext_ != nullptr) napi_async_destroy(env, carrier->asyncContext_);
    uv_close(reinterpret_cast<uv_handle_t*>(handle), onClosed);
    carrier->handle_ = nullptr;
    return nullptr;
  }
  hookShare.release();  // the clean-up hook's from now on
  environment->responses = carrier;
  return carrier;
}

bool ResponseCarrier::carry(const std::shared_ptr<http::ResponsePayload>& payload, Logger& logger) {
  // The closure captures the carrier as a plain pointer: it waits in the carrier's own queue,
  // where a shared_ptr would make a cycle.
  return queue_.append([this, payload, &logger] { runCompletion(*payload, logger); });
}

void ResponseCarrier::onAsync(uv_async_t* handle) {
  auto* carrier = static_cast<ResponseCarrier*>(handle->data);
  // libuv may merge several sends into one callback, so one wake-up has to empty the queue.
  carrier->queue_.drain(carrier->logger_);
}

void ResponseCarrier::runCompletion(const http::ResponsePayload& payload, Logger& logger) {
  napi::HandleScope handles(env_);
  EnvironmentData* environment = EnvironmentData::of(env_);
  if (environment == nullptr) {
    napi::clearAndLogException(env_, logger, "a completion");
    return;
  }
  napi_value resource = nullptr;
  napi_callback_scope callbackScope = nullptr;
  if (napi_create_object(env_, &resource) != napi_ok ||
      napi_open_callback_scope(env_, resource, asyncContext_, &callbackScope) != napi_ok) {
    callbackScope = nullptr;
  }
  {
    // Delegate callbacks raised by the answer run once it has returned.
    DeferredCalls::Scope answer(environment->deferred, logger);
    http::deliverResponse(payload, logger);
  }
  // Cleared before the callback scope closes, so that the promise jobs do not start with the
  // answer's exception pending; the second clear takes what the jobs leave.
  napi::clearAndLogException(env_, logger, "a completion");
  // Closing the outermost callback scope runs the promise jobs.
  if (callbackScope != nullptr) napi_close_callback_scope(env_, callbackScope);
  napi::clearAndLogException(env_, logger, "a completion");
}

void ResponseCarrier::onCleanup(void* arg) {
  // The hook holds its own share, whatever the order of the environment's
  // other clean-up.
  std::unique_ptr<std::shared_ptr<ResponseCarrier>> share(static_cast<std::shared_ptr<ResponseCarrier>*>(arg));
  ResponseCarrier* carrier = share->get();
  // No wake-up after this: late completions are dropped.
  carrier->queue_.close();
  if (carrier->asyncContext_ != nullptr) {
    napi_async_destroy(carrier->env_, carrier->asyncContext_);
    carrier->asyncContext_ = nullptr;
  }
  if (carrier->handle_ != nullptr) {
    carrier->handle_->data = nullptr;
    uv_close(reinterpret_cast<uv_handle_t*>(carrier->handle_), onClosed);
    carrier->handle_ = nullptr;
  }
}

void ResponseCarrier::onClosed(uv_handle_t* handle) { delete reinterpret_cast<uv_async_t*>(handle); }

}  // namespace agent
}  // namespace zent
