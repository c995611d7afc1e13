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
  if (environment->startResultMaker != nullptr) napi_delete_reference(env, environment->startResultMaker);
  if (environment->propertyReader != nullptr) napi_delete_reference(env, environment->propertyReader);
  delete environment;
}

}  // namespace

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
