#pragma once

#include <node_api.h>

#include <memory>

#include "agent/http/response_delegate.h"
#include "response_queue.h"

struct uv_async_s;
struct uv_handle_s;

namespace zent {
namespace agent {

class Logger;

// Carries the completions of the native HTTP road from the client's worker
// threads onto the JavaScript thread of one environment (the main thread or
// a worker): the environment's ResponseQueue, woken through an async handle
// on the environment's loop. The handle is unreferenced, so it never keeps
// the loop, and with it the process or the worker, alive.
//
// Each completion runs in a handle scope and a callback scope (promise jobs
// and next-tick callbacks run when it ends), as an answer (delegate
// callbacks it raises run once it has returned); a JavaScript exception it
// leaves is cleared and logged (WARN).
//
// At environment clean-up the queue is closed (completions still queued, and
// any that arrive later, are dropped unrun) and the handle is closed and
// freed in its close callback. The carrier is shared: response delegates
// keep it alive for the worker threads that may still report to them.
class ResponseCarrier {
 public:
  // The environment's carrier, made on first use; `logger` reports what
  // escapes a completion and must live as long as the environment. Null
  // after throwing the last error.
  static std::shared_ptr<ResponseCarrier> of(napi_env env, Logger& logger);

  ResponseCarrier(const ResponseCarrier&) = delete;
  ResponseCarrier& operator=(const ResponseCarrier&) = delete;
  ~ResponseCarrier();

  // Any thread. Queues the payload's completion (its request's handleResponse
  // through http::deliverResponse, logging with `logger`, which must live as
  // long as the environment) and wakes the JavaScript thread. False when the
  // environment has gone: the completion is dropped.
  bool carry(const std::shared_ptr<http::ResponsePayload>& payload, Logger& logger);

 private:
  ResponseCarrier(napi_env env, Logger& logger);

  static void onAsync(uv_async_s* handle);
  static void onCleanup(void* carrier);
  static void onClosed(uv_handle_s* handle);
  void runCompletion(const http::ResponsePayload& payload, Logger& logger);

  const napi_env env_;
  Logger& logger_;
  uv_async_s* handle_ = nullptr;             // null until set up, and after clean-up
  napi_async_context asyncContext_ = nullptr;
  ResponseQueue queue_;
};

// The response delegate of the native road over the environment's carrier.
class CarriedResponseDelegate : public http::ResponseDelegate {
 public:
  CarriedResponseDelegate(std::shared_ptr<ResponseCarrier> carrier, Logger& logger)
      : carrier_(std::move(carrier)), logger_(logger) {}
  void onResponse(const std::shared_ptr<http::ResponsePayload>& payload) override { carrier_->carry(payload, logger_); }

 private:
  const std::shared_ptr<ResponseCarrier> carrier_;
  Logger& logger_;
};

}  // namespace agent
}  // namespace zent
