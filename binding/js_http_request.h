#pragma once

#include <node_api.h>

#include <memory>

#include "agent/http/request.h"

namespace zent {
namespace agent {

class Logger;

// The JavaScript object through which the host's sendRequest sees one request
// of the host HTTP road: getters "method", "path", "type", "contentType" and
// "postData" (each cached on the instance at its first read) and the method
// "onComplete(status, statusCode, body)" that reports the outcome.
//
// Each instance carries a native record that holds its request weakly: the
// request belongs to its slot, and an outcome reported after the slot let it
// go is dropped (DEBUG). A getter whose value is not cached yet throws once
// the request is gone. The class is defined once per environment.
class JSHttpRequest {
 public:
  struct Record {
    Record(std::weak_ptr<http::Request> r, Logger& l) : request(std::move(r)), logger(&l) {}
    std::weak_ptr<http::Request> request;
    Logger* logger;
    // Set by the first completion (onComplete or a cancel); never reset.
    bool completed = false;
  };

  // A new instance for the request, its record attached; null after
  // throwing the last error.
  static napi_value create(napi_env env, const std::shared_ptr<http::Request>& request, Logger& logger);
  // The record of an instance; null after throwing the last error.
  static Record* record(napi_env env, napi_value instance);
  // Completes the record's request with the outcome, once: inside a send or
  // an answer the call is deferred (the body copied) until the outermost one
  // returns; otherwise it runs now, as an answer. Marks the record completed
  // at once.
  static void complete(napi_env env, Record& record, http::ResponseStatus status, std::int32_t httpStatus,
                       const char* data, std::size_t length);
};

}  // namespace agent
}  // namespace zent
