#pragma once

// What the NodeAgent methods share: reading a call's arguments and native
// object, the argument checks, handles, typed reads, and text buffers that
// hot methods reuse from call to call. Included only by binding sources.

#include <node_api.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "napi_util.h"
#include "node_agent.h"
#include "property_readers.h"
#include "scratch_texts.h"

namespace zent {
namespace agent {

// The text of the methods that need an initialised agent.
extern const char* const kAgentNotInitialized;

// Array arguments are walked up to this many elements (one warning).
constexpr std::uint32_t kArgumentArrayLimit = 10000;

// Up to N arguments (missing ones read as undefined; argc is the count
// passed) and the native object of `this`.
template <std::size_t N>
struct MethodCall {
  std::size_t argc = N;
  napi_value argv[N] = {};
  NodeAgent* agent = nullptr;

  // False after throwing the last error.
  bool read(napi_env env, napi_callback_info info) {
    napi_value self = nullptr;
    void* data = nullptr;
    if (!napi::ok(env, napi_get_cb_info(env, info, &argc, argv, &self, &data))) return false;
    agent = NodeAgent::find(env, self, data);
    return agent != nullptr;
  }
  // The agent, or null before initialisation.
  AppAgent* app() const { return agent->appAgent(); }
};

namespace args {

// Throws the assertion text when the condition fails.
inline bool check(napi_env env, bool condition, const char* conditionText, const char* text) {
  if (!condition) napi::throwAssertion(env, conditionText, text);
  return condition;
}

// A handle's value, read with napi_get_value_external (a value that is no
// external throws the last error).
bool handle(napi_env env, napi_value value, const void*& out);
// The same after the external-type check.
bool checkedHandle(napi_env env, napi_value value, const void*& out);
// A new external carrying the value, without finaliser; null after throwing.
napi_value makeHandle(napi_env env, const void* value);

// The value converted with the JavaScript String conversion.
inline bool convertedText(napi_env env, napi_value value, std::string& out) {
  return napi::readStringValue(env, value, out);
}
// A string read as text; anything else gives the empty text.
bool textIfString(napi_env env, napi_value value, std::string& out);
// A number read as an integer; anything else gives 0.
bool int32IfNumber(napi_env env, napi_value value, std::int32_t& out);
bool int64IfNumber(napi_env env, napi_value value, std::int64_t& out);
// A boolean's value; anything else gives false.
bool boolIfBoolean(napi_env env, napi_value value, bool& out);

// The length of an array to walk, cut to kArgumentArrayLimit with one WARN
// naming the method.
std::uint32_t walkLength(Logger& logger, const char* method, std::uint32_t length);

// undefined / a string / a boolean; null after throwing.
napi_value string(napi_env env, const std::string& text);
napi_value boolean(napi_env env, bool value);

}  // namespace args

}  // namespace agent
}  // namespace zent
