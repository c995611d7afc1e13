#include "property_readers.h"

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
