#include "property_readers.h"

#include <algorithm>
#include <cstring>

#include "napi_util.h"

namespace zent {
namespace agent {
namespace napi {

const char* const kUndefinedText = "undefined";

bool exceptionPending(napi_env env) {
  bool pending = false;
  return napi_is_exception_pending(env, &pending) == napi_ok && pending;
}

bool getProperty(napi_env env, napi_value object, const char* name, napi_value& out) {
  out = nullptr;
  return ok(env, napi_get_named_property(env, object, name, &out));
}

bool readStringValue(napi_env env, napi_value value, std::string& out) {
  // A string, the usual case, is read at once.
  const napi_status status = tryReadText(env, value, out);
  if (status == napi_ok) return true;
  if (status != napi_string_expected) {
    throwLastError(env);
    return false;
  }
  napi_valuetype type = napi_undefined;
  if (!ok(env, napi_typeof(env, value, &type))) {
    out.clear();
    return false;
  }
  if (type == napi_undefined) {
    out.assign(kUndefinedText);
    return true;
  }
  if (type != napi_string && !ok(env, napi_coerce_to_string(env, value, &value))) {
    out.clear();
    return false;
  }
  return readText(env, value, out);
}

bool readStringProperty(napi_env env, napi_value object, const char* name, std::string& out) {
  napi_value value = nullptr;
  if (!getProperty(env, object, name, value)) {
    out.clear();
    return false;
  }
  return readStringValue(env, value, out);
}

namespace {

// Keeps the text read in `text` (`copied` bytes, possibly more than
// `maxBytes`) within `maxBytes`, ending it at its first NUL character; true
// when it was cut.
bool keepWithin(const char* text, std::size_t copied, std::size_t maxBytes, std::string& out) {
  const void* nul = std::memchr(text, '\0', std::min(copied, maxBytes + 1));
  if (nul != nullptr) {
    out.assign(text, static_cast<const char*>(nul) - text);
    return false;
  }
  if (copied <= maxBytes) {
    out.assign(text, copied);
    return false;
  }
  // The first byte left out must not continue a character that is kept.
  std::size_t keep = maxBytes;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  out.assign(text, keep);
  return true;
}

}  // namespace

bool readStringValuePrefix(napi_env env, napi_value value, std::size_t maxBytes, std::string& out, bool& cut) {
  cut = false;
  napi_valuetype type = napi_undefined;
  if (!ok(env, napi_typeof(env, value, &type))) {
    out.clear();
    return false;
  }
  if (type == napi_undefined) {
    cut = keepWithin(kUndefinedText, std::strlen(kUndefinedText), maxBytes, out);
    return true;
  }
  if (type != napi_string && !ok(env, napi_coerce_to_string(env, value, &value))) {
    out.clear();
    return false;
  }
  // A first read on the stack, with room for one character more than it
  // may keep: a text that leaves that room unused was read whole.
  constexpr std::size_t kFirstRead = 256;
  constexpr std::size_t kCharacterRoom = 4;
  char first[kFirstRead + kCharacterRoom + 1];
  const std::size_t firstKeep = std::min(maxBytes, kFirstRead);
  std::size_t copied = 0;
  if (!ok(env, napi_get_value_string_utf8(env, value, first, firstKeep + kCharacterRoom + 1, &copied))) {
    out.clear();
    return false;
  }
  if (copied <= firstKeep || firstKeep == maxBytes) {
    cut = keepWithin(first, copied, maxBytes, out);
    return true;
  }
  // Longer than the first read, and more may be kept: measured, then read
  // up to what is kept.
  std::size_t length = 0;
  if (!ok(env, napi_get_value_string_utf8(env, value, nullptr, 0, &length))) {
    out.clear();
    return false;
  }
  out.resize(std::min(length, maxBytes));
  if (!ok(env, napi_get_value_string_utf8(env, value, &out[0], out.size() + 1, &copied))) {
    out.clear();
    return false;
  }
  out.resize(copied);
  const std::size_t nul = out.find('\0');
  if (nul != std::string::npos) {
    out.resize(nul);
    return true;
  }
  cut = copied < length;
  return true;
}

namespace {

// The property as a number value, or null for undefined.
bool numberProperty(napi_env env, napi_value object, const char* name, napi_value& out) {
  out = nullptr;
  napi_value value = nullptr;
  if (!getProperty(env, object, name, value)) return false;
  napi_valuetype type = napi_undefined;
  if (!ok(env, napi_typeof(env, value, &type))) return false;
  if (type == napi_undefined) return true;
  if (type != napi_number && !ok(env, napi_coerce_to_number(env, value, &value))) return false;
  out = value;
  return true;
}

}  // namespace

bool readInt32Property(napi_env env, napi_value object, const char* name, std::int32_t& out) {
  out = 0;
  napi_value number = nullptr;
  if (!numberProperty(env, object, name, number)) return false;
  if (number == nullptr) return true;
  if (ok(env, napi_get_value_int32(env, number, &out))) return true;
  out = 0;
  return false;
}

bool readInt64Property(napi_env env, napi_value object, const char* name, std::int64_t& out) {
  out = 0;
  napi_value number = nullptr;
  if (!numberProperty(env, object, name, number)) return false;
  if (number == nullptr) return true;
  if (ok(env, napi_get_value_int64(env, number, &out))) return true;
  out = 0;
  return false;
}

}  // namespace napi
}  // namespace agent
}  // namespace zent
