#pragma once

#include <node_api.h>

#include <memory>

#include "agent/http/pending_request.h"

namespace zent {
namespace agent {

class Logger;

// The pending request of the host HTTP road: holds the object that the
// host's sendRequest returned and the JSHttpRequest it was given, so that
// cancel can call the object's "abort" and complete the request as ABORTED.
// JavaScript thread only.
class JSPendingHTTPRequest : public http::PendingRequest {
 public:
  // Null after throwing the last error.
  static std::unique_ptr<JSPendingHTTPRequest> create(napi_env env, napi_value pending, napi_value jsRequest,
                                                      Logger& logger);
  ~JSPendingHTTPRequest() override;

  // Calls abort() of the host's object; when that returns normally and the
  // request is still open, completes it with ABORTED, status 0 and no body.
  // Without an "abort" function nothing happens: the request stays open.
  void cancel() override;
  // The host completes requests on this thread: nothing to wait for.
  void wait() override {}

 private:
  JSPendingHTTPRequest(napi_env env, napi_ref pendingRef, napi_ref requestRef, Logger& logger)
      : pendingRef_(pendingRef), requestRef_(requestRef), env_(env), logger_(logger) {}

  napi_ref pendingRef_;
  napi_ref requestRef_;
  napi_env env_;
  Logger& logger_;
};

}  // namespace agent
}  // namespace zent
