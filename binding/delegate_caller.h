#pragma once

#include <node_api.h>

#include <cstdint>
#include <functional>
#include <string>

namespace zent {
namespace agent {

class AgentWrapper;
class Logger;

// Calls a like-named function of the JavaScript delegate object, the way the
// agent's callbacks reach the host: the delegate is read afresh from the
// wrapper at every call, and the property is called, with the delegate as
// `this`, only when it is a function (a missing one is not an error).
//
// Made while a send or an answer is in progress, the call is held until the
// outermost one returns; a JavaScript exception it raises then is cleared and
// logged (WARN). Made otherwise, it runs at once and its exception stays
// pending for the host. JavaScript thread only.
class DelegateCaller {
 public:
  // Converts a held argument into a JavaScript value; false after throwing.
  using Argument = std::function<bool(napi_env env, napi_value* out)>;

  DelegateCaller(const AgentWrapper& wrapper, napi_env env, Logger& logger)
      : wrapper_(wrapper), env_(env), logger_(logger) {}

  enum class Outcome {
    CALLED,    // the function ran and returned normally
    SKIPPED,   // no wrapper, or the property is not a function
    FAILED,    // the function threw, or a Node-API call failed (thrown)
    DEFERRED,  // held until the outermost send or answer returns
  };

  Outcome call(const char* name) { return call(name, Argument()); }
  Outcome call(const char* name, std::int64_t value);
  Outcome call(const char* name, const std::string& text);

 private:
  Outcome call(const char* name, Argument argument);
  Outcome callNow(const std::string& name, const Argument& argument);

  const AgentWrapper& wrapper_;
  const napi_env env_;
  Logger& logger_;
};

}  // namespace agent
}  // namespace zent
