#include "napi_util.h"

#include <algorithm>
#include <cstring>

#include "agent/log.h"

namespace zent {
namespace agent {
namespace napi {

namespace {

bool exceptionPending(napi_env env) {
  bool pending = false;
  return napi_is_exception_pending(env, &pending) == napi_ok && pending;
}

}  // namespace

void throwLastError(napi_env env) {
  // Read the error information before any further call replaces it.
  const napi_extended_error_info* info = nullptr;
  const bool haveInfo = napi_get_last_error_info(env, &info) == napi_ok && info != nullptr;
  std::string message =
      haveInfo && info->error_message != nullptr ? std::string(info->error_message) : std::string();
  if (exceptionPending(env)) return;
  napi_throw_error(env, nullptr, message.empty() ? "empty error message" : message.c_str());
}

void throwAssertion(napi_env env, const char* condition, const char* text) {
  const std::string message = std::string("assertion (") + condition + ") failed: " + text;
  throwError(env, message.c_str());
}

void throwError(napi_env env, const char* message) {
  if (exceptionPending(env)) return;
  napi_throw_error(env, nullptr, message);
}

napi_status tryReadText(napi_env env, napi_value value, std::string& out) {
  // A first read into a buffer on the stack (most texts fit); only a text
  // that may not have fitted is measured and read again into `out`. A cut
  // never splits a character, so up to three bytes may stay unused when it
  // did not fit.
  constexpr std::size_t kFirstRead = 256;
  char first[kFirstRead];
  std::size_t copied = 0;
  napi_status status = napi_get_value_string_utf8(env, value, first, kFirstRead, &copied);
  if (status == napi_ok && (kFirstRead - 1) - copied >= 4) {
    // The text ends at the first NUL character.
    const void* nul = std::memchr(first, '\0', copied);
    out.assign(first, nul != nullptr ? static_cast<const char*>(nul) - first : copied);
    return napi_ok;
  }
  std::size_t length = 0;
  if (status == napi_ok) status = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status == napi_ok) {
    out.resize(length);
    status = napi_get_value_string_utf8(env, value, &out[0], length + 1, &copied);
  }
  if (status != napi_ok) {
    out.clear();
    return status;
  }
  out.resize(copied);
  // The text ends at the first NUL character.
  out.resize(std::strlen(out.c_str()));
  return napi_ok;
}

bool readText(napi_env env, napi_value value, std::string& out) {
  if (tryReadText(env, value, out) == napi_ok) return true;
  throwLastError(env);
  return false;
}

napi_valuetype typeOf(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (!ok(env, napi_typeof(env, value, &type))) return napi_undefined;
  return type;
}

napi_value undefinedValue(napi_env env) {
  napi_value result = nullptr;
  if (!ok(env, napi_get_undefined(env, &result))) return nullptr;
  return result;
}

bool clearAndLogException(napi_env env, Logger& logger, const char* where) {
  if (!exceptionPending(env)) return false;
  napi_value error = nullptr;
  if (napi_get_and_clear_last_exception(env, &error) != napi_ok) return true;
  if (!logger.isEnabled(kChannelAgent, LogLevel::WARN)) return true;
  std::string text;
  napi_value asText = nullptr;
  if (napi_coerce_to_string(env, error, &asText) == napi_ok) {
    std::size_t length = 0;
    if (napi_get_value_string_utf8(env, asText, nullptr, 0, &length) == napi_ok) {
      // Only what the log line keeps is read.
      text.resize(std::min(length, kOutsideTextLogLimit) + 1);
      std::size_t copied = 0;
      if (napi_get_value_string_utf8(env, asText, &text[0], text.size(), &copied) == napi_ok) {
        text.resize(copied);
      } else {
        text.clear();
      }
    }
  }
  // Coercion may itself have thrown (a throwing toString): drop that too.
  napi_value ignored = nullptr;
  if (exceptionPending(env)) napi_get_and_clear_last_exception(env, &ignored);
  ZENT_LOG(logger, kChannelAgent, LogLevel::WARN, "JavaScript exception in %1%: %2%", where, outsideText(text));
  return true;
}

bool compileKeptFunction(napi_env env, const char* source, napi_ref& kept) {
  kept = nullptr;
  napi_value text = nullptr;
  napi_value function = nullptr;
  napi_valuetype type = napi_undefined;
  if (napi_create_string_latin1(env, source, NAPI_AUTO_LENGTH, &text) == napi_ok &&
      napi_run_script(env, text, &function) == napi_ok && napi_typeof(env, function, &type) == napi_ok &&
      type == napi_function && napi_create_reference(env, function, 1, &kept) == napi_ok) {
    return true;
  }
  kept = nullptr;
  bool pending = false;
  napi_value ignored = nullptr;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) napi_get_and_clear_last_exception(env, &ignored);
  return false;
}

}  // namespace napi
}  // namespace agent
}  // namespace zent
