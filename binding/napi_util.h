#pragma once

// The binding's Node-API conventions: failures thrown as the last error,
// argument checks thrown as assertion texts, strings read into texts, and
// scopes. Included only by binding sources.

#include <node_api.h>

#include <string>

namespace zent {
namespace agent {

class Logger;

namespace napi {

// Throws the last Node-API error as a JavaScript Error (its message, or
// "empty error message"), unless an exception is already pending. Call it
// right after the failing Node-API call. Cold: the failure paths that call
// these stay out of the hot methods' code.
[[gnu::cold]] void throwLastError(napi_env env);

// True when status is napi_ok; otherwise throws the last error.
inline bool ok(napi_env env, napi_status status) {
  if (status == napi_ok) return true;
  throwLastError(env);
  return false;
}

// Throws Error("assertion (" + condition + ") failed: " + text) unless an
// exception is already pending.
[[gnu::cold]] void throwAssertion(napi_env env, const char* condition, const char* text);
// Throws Error(message) unless an exception is already pending.
[[gnu::cold]] void throwError(napi_env env, const char* message);

// Reads a JavaScript string into `out`, reusing its storage: UTF-8, ending at
// the first NUL. A value that is not a string throws the last error, leaves
// `out` empty and returns false.
bool readText(napi_env env, napi_value value, std::string& out);
// The same without throwing: the status of the failed call (the last
// error stays set), `out` then empty.
napi_status tryReadText(napi_env env, napi_value value, std::string& out);

// The type of a value; napi_undefined after throwing on failure.
napi_valuetype typeOf(napi_env env, napi_value value);

// undefined; null after throwing on failure.
napi_value undefinedValue(napi_env env);

// A pending JavaScript exception, if any, is taken and logged at WARN on
// channel "agent" with its text cut as outside text. Returns whether one was
// pending.
bool clearAndLogException(napi_env env, Logger& logger, const char* where);

// Runs `fn` (JavaScript thread, outside the host's call: a deferred call)
// in a handle scope of its own. An exception already pending (the host's,
// from the call that is returning) is set aside meanwhile and thrown again
// afterwards; one that `fn` leaves is cleared and logged as in
// clearAndLogException.
template <typename Fn>
void runContained(napi_env env, Logger& logger, const char* where, Fn&& fn);

// Runs `fn` (a JavaScript entry point's body, returning its napi_value) so
// that no C++ exception leaves it: one is thrown into JavaScript as an Error
// (its what(), else `otherwise`) and the call returns null.
template <typename Fn>
napi_value guarded(napi_env env, const char* otherwise, Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    throwError(env, e.what());
  } catch (...) {
    throwError(env, otherwise);
  }
  return nullptr;
}

// A handle scope for the lifetime of the object (for code that runs outside
// a JavaScript call: async callbacks, deferred calls).
class HandleScope {
 public:
  explicit HandleScope(napi_env env) : env_(env) {
    if (napi_open_handle_scope(env_, &scope_) != napi_ok) scope_ = nullptr;
  }
  ~HandleScope() {
    if (scope_ != nullptr) napi_close_handle_scope(env_, scope_);
  }
  HandleScope(const HandleScope&) = delete;
  HandleScope& operator=(const HandleScope&) = delete;

 private:
  napi_env env_;
  napi_handle_scope scope_ = nullptr;
};

template <typename Fn>
void runContained(napi_env env, Logger& logger, const char* where, Fn&& fn) {
  HandleScope scope(env);
  napi_value outer = nullptr;
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) napi_get_and_clear_last_exception(env, &outer);
  fn();
  clearAndLogException(env, logger, where);
  if (outer != nullptr) napi_throw(env, outer);
}

// Runs `source`, a script whose value is a function, and keeps that function
// in `kept` (a strong reference, released by the owner of `kept`). False,
// with `kept` null and no exception left behind, when that fails.
bool compileKeptFunction(napi_env env, const char* source, napi_ref& kept);

}  // namespace napi
}  // namespace agent
}  // namespace zent
