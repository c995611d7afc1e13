#pragma once

// What the test-only Node-API modules hand back to their node --test suites:
// a call's value, the JavaScript error the binding left pending (cleared
// here) and the lines it logged.

#include <node_api.h>

#include <cstdint>
#include <string>

#include "agent/logger.h"
#include "support/capturing_logger.h"

namespace zent {
namespace agent {
namespace probe {

inline napi_value text(napi_env env, const std::string& value) {
  napi_value result = nullptr;
  napi_create_string_utf8(env, value.data(), value.size(), &result);
  return result;
}

// { value, error, log }: the pending error's message (cleared), if any, and
// the logged lines as "LEVEL|text".
inline napi_value outcome(napi_env env, napi_value value, const testing::CapturingLogger* logger) {
  napi_value result = nullptr;
  napi_create_object(env, &result);
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  napi_value error = nullptr;
  if (pending) {
    napi_value exception = nullptr;
    napi_get_and_clear_last_exception(env, &exception);
    napi_value message = nullptr;
    if (napi_get_named_property(env, exception, "message", &message) == napi_ok) error = message;
  }
  if (error == nullptr) napi_get_null(env, &error);
  if (value == nullptr) napi_get_null(env, &value);
  napi_set_named_property(env, result, "value", value);
  napi_set_named_property(env, result, "error", error);
  napi_value lines = nullptr;
  napi_create_array(env, &lines);
  if (logger != nullptr) {
    std::uint32_t i = 0;
    for (const auto& line : logger->lines()) {
      napi_set_element(env, lines, i++, text(env, std::string(logLevelName(line.level)) + "|" + line.text));
    }
  }
  napi_set_named_property(env, result, "log", lines);
  return result;
}

}  // namespace probe
}  // namespace agent
}  // namespace zent
