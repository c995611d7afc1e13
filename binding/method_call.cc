#include "method_call.h"

#include <cstdint>
#include <cstring>

#include "agent/log.h"

namespace zent {
namespace agent {

const char* const kAgentNotInitialized = "NodeAgent is not initialized";

namespace args {

bool handle(napi_env env, napi_value value, const void*& out) {
  void* data = nullptr;
  out = nullptr;
  if (!napi::ok(env, napi_get_value_external(env, value, &data))) return false;
  out = data;
  return true;
}

bool checkedHandle(napi_env env, napi_value value, const void*& out) {
  out = nullptr;
  void* data = nullptr;
  // Node-API refuses exactly the values that are no external as an invalid
  // argument: no type query is needed before the read.
  const napi_status status = napi_get_value_external(env, value, &data);
  if (status == napi_ok) {
    out = data;
    return true;
  }
  if (status == napi_invalid_arg) {
    check(env, false, "valueType0 == napi_external", "Expected an external value.");
  } else {
    napi::throwLastError(env);
  }
  return false;
}

napi_value makeHandle(napi_env env, const void* value) {
  napi_value result = nullptr;
  // The external only carries the value: nothing to finalise.
  if (!napi::ok(env, napi_create_external(env, const_cast<void*>(value), nullptr, nullptr, &result))) return nullptr;
  return result;
}

bool textIfString(napi_env env, napi_value value, std::string& out) {
  // Read at once: a value that is no string is refused as such.
  const napi_status status = napi::tryReadText(env, value, out);
  if (status == napi_ok || status == napi_string_expected) return true;
  napi::throwLastError(env);
  return false;
}

bool int32IfNumber(napi_env env, napi_value value, std::int32_t& out) {
  out = 0;
  napi_valuetype type = napi_undefined;
  if (!napi::ok(env, napi_typeof(env, value, &type))) return false;
  return type != napi_number || napi::ok(env, napi_get_value_int32(env, value, &out));
}

bool int64IfNumber(napi_env env, napi_value value, std::int64_t& out) {
  out = 0;
  napi_valuetype type = napi_undefined;
  if (!napi::ok(env, napi_typeof(env, value, &type))) return false;
  return type != napi_number || napi::ok(env, napi_get_value_int64(env, value, &out));
}

bool boolIfBoolean(napi_env env, napi_value value, bool& out) {
  out = false;
  // Read at once: a value that is no boolean is refused as such.
  const napi_status status = napi_get_value_bool(env, value, &out);
  if (status == napi_ok) return true;
  out = false;
  if (status == napi_boolean_expected) return true;
  napi::throwLastError(env);
  return false;
}

std::uint32_t walkLength(Logger& logger, const char* method, std::uint32_t length) {
  if (length <= kArgumentArrayLimit) return length;
  ZENT_LOG(logger, kChannelAgent, LogLevel::WARN, "%1%: an array of %2% elements cut to %3%", method, length,
           kArgumentArrayLimit);
  return kArgumentArrayLimit;
}

namespace {

// No byte above 0x7F; read eight bytes at a time.
bool isAscii(const std::string& text) {
  const char* next = text.data();
  std::size_t left = text.size();
  std::uint64_t seen = 0;
  for (; left >= sizeof seen; next += sizeof seen, left -= sizeof seen) {
    std::uint64_t word;
    std::memcpy(&word, next, sizeof word);
    seen |= word;
  }
  for (; left > 0; ++next, --left) seen |= static_cast<unsigned char>(*next);
  return (seen & 0x8080808080808080ULL) == 0;
}

}  // namespace

napi_value string(napi_env env, const std::string& text) {
  napi_value result = nullptr;
  // ASCII (GUIDs, headers, most names) is the same text in Latin-1, which
  // is made without decoding.
  const napi_status status = isAscii(text) ? napi_create_string_latin1(env, text.data(), text.size(), &result)
                                   : napi_create_string_utf8(env, text.data(), text.size(), &result);
  if (!napi::ok(env, status)) return nullptr;
  return result;
}

napi_value boolean(napi_env env, bool value) {
  napi_value result = nullptr;
  if (!napi::ok(env, napi_get_boolean(env, value, &result))) return nullptr;
  return result;
}

}  // namespace args
}  // namespace agent
}  // namespace zent
