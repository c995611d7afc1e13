/*
 * Turns an agent callback into a property lookup and a call on the delegate object. The typed
 * overloads wrap their value in a converter and pass it to the general one, which runs callNow at
 * once or, while the environment's deferred queue is active, stores the call there. The JavaScript
 * value is made inside callNow, so a held call carries plain C++ data and no handle that could
 * expire.
 */
#include "delegate_caller.h"

#include <exception>
#include <utility>

#include "agent/log.h"
#include "agent_wrapper.h"
#include "environment_data.h"
#include "napi_util.h"

namespace zent {
namespace agent {

DelegateCaller::Outcome DelegateCaller::call(const char* name, std::int64_t value) {
  return call(name, [value](napi_env env, napi_value* out) { return napi::ok(env, napi_create_int64(env, value, out)); });
}

DelegateCaller::Outcome DelegateCaller::call(const char* name, const std::string& text) {
  // Captures a copy, since the caller's string may be gone when a held call converts it.
  return call(name, [text](napi_env env, napi_value* out) {
    return napi::ok(env, napi_create_string_utf8(env, text.data(), text.size(), out));
  });
}

DelegateCaller::Outcome DelegateCaller::call(const char* name, Argument argument) {
  if (!wrapper_.hasWrapper()) return Outcome::SKIPPED;
  EnvironmentData* environment = EnvironmentData::of(env_);
  if (environment == nullptr) return Outcome::FAILED;
  if (!environment->deferred.active()) return callNow(name, argument);
  ZENT_LOG(logger_, kChannelAgent, LogLevel::TRACE, "Deferring delegate callback %1%", name);
  // The name is copied too, but `this` is a bare pointer: this object has to outlive the held
  // call.
  environment->deferred.defer([this, name = std::string(name), argument = std::move(argument)] {
    napi::runContained(env_, logger_, name.c_str(), [&] { callNow(name, argument); });
  });
  return Outcome::DEFERRED;
}

DelegateCaller::Outcome DelegateCaller::callNow(const std::string& name, const Argument& argument) {
  napi::HandleScope scope(env_);
  napi_value delegate = wrapper_.jsDelegate();
  if (delegate == nullptr) return Outcome::FAILED;
  napi_value function = nullptr;
  if (!napi::ok(env_, napi_get_named_property(env_, delegate, name.c_str(), &function))) return Outcome::FAILED;
  if (napi::typeOf(env_, function) != napi_function) return Outcome::SKIPPED;
  napi_value args[1] = {nullptr};
  std::size_t argc = 0;
  if (argument) {
    if (!argument(env_, &args[0])) return Outcome::FAILED;
    argc = 1;
  }
  napi_value ignored = nullptr;
  if (napi_call_function(env_, delegate, function, argc, args, &ignored) != napi_ok) {
    // The delegate's exception stays pending for the host.
    napi::throwLastError(env_);
    return Outcome::FAILED;
  }
  return Outcome::CALLED;
}

}  // namespace agent
}  // namespace zent
