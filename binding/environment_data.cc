#include "environment_data.h"

#include <new>

#include "napi_util.h"
#include "response_carrier.h"

namespace zent {
namespace agent {

namespace {

void deleteEnvironmentData(napi_env env, void* data, void*) {
  // The environment is going away: calls still deferred die unrun, and the
  // environment releases its own references.
  auto* environment = static_cast<EnvironmentData*>(data);
  for (CompiledFunction* compiled : {&environment->startResultMaker, &environment->propertyPairReader}) {
    if (compiled->function != nullptr) napi_delete_reference(env, compiled->function);
  }
  delete environment;
}

}  // namespace

napi_value CompiledFunction::get(napi_env env, const char* source) {
  napi_value result = nullptr;
  if (function != nullptr) return napi_get_reference_value(env, function, &result) == napi_ok ? result : nullptr;
  bool pending = false;
  // Nothing is compiled over a pending exception (which it would take away).
  if (failed || napi_is_exception_pending(env, &pending) != napi_ok || pending) return nullptr;
  napi_value text = nullptr;
  napi_valuetype type = napi_undefined;
  if (napi_create_string_latin1(env, source, NAPI_AUTO_LENGTH, &text) != napi_ok ||
      napi_run_script(env, text, &result) != napi_ok || napi_typeof(env, result, &type) != napi_ok ||
      type != napi_function || napi_create_reference(env, result, 1, &function) != napi_ok) {
    // A failed compilation leaves no exception behind.
    napi_value ignored = nullptr;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) napi_get_and_clear_last_exception(env, &ignored);
    function = nullptr;
    failed = true;
    return nullptr;
  }
  return result;
}

EnvironmentData* EnvironmentData::of(napi_env env) {
  void* existing = nullptr;
  if (!napi::ok(env, napi_get_instance_data(env, &existing))) return nullptr;
  if (existing != nullptr) return static_cast<EnvironmentData*>(existing);
  auto* data = new (std::nothrow) EnvironmentData();
  if (data == nullptr) {
    napi::throwError(env, "out of memory");
    return nullptr;
  }
  if (!napi::ok(env, napi_set_instance_data(env, data, deleteEnvironmentData, nullptr))) {
    delete data;
    return nullptr;
  }
  return data;
}

}  // namespace agent
}  // namespace zent
