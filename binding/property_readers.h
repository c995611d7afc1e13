#pragma once

// Readers of JavaScript object properties, shared by the request-data
// accessor and the snapshot conversions. Each throws the last error on a
// failed Node-API call and then reports false; the caller stops there.

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zent {
namespace agent {
namespace napi {

// The text of an undefined property.
extern const char* const kUndefinedText;

// The property's value in `out`.
bool getProperty(napi_env env, napi_value object, const char* name, napi_value& out);

// A value as text in `out` (its storage reused): undefined gives
// "undefined"; anything else goes through the JavaScript String conversion
// (null gives "null", 42 gives "42") and is read as UTF-8 up to the first
// NUL. Empty after a failure.
bool readStringValue(napi_env env, napi_value value, std::string& out);
bool readStringProperty(napi_env env, napi_value object, const char* name, std::string& out);
// The same text cut to at most `maxBytes` bytes, never inside a character;
// `cut` tells whether it was longer. Only the bytes kept are copied, and a
// text that cannot fit is not measured when nothing of it can be kept.
bool readStringValuePrefix(napi_env env, napi_value value, std::size_t maxBytes, std::string& out, bool& cut);

// A property as a signed integer: undefined gives 0; anything else goes
// through the JavaScript Number conversion. 0 after a failure.
bool readInt32Property(napi_env env, napi_value object, const char* name, std::int32_t& out);
bool readInt64Property(napi_env env, napi_value object, const char* name, std::int64_t& out);

// True when an exception is pending in the environment.
bool exceptionPending(napi_env env);

}  // namespace napi
}  // namespace agent
}  // namespace zent
