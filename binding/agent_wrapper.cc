/*
 * Holds a JavaScript object through a counted reference and resolves it, and its jsDelegate
 * property, to a fresh handle at each request; a null ref_ marks a reference that could not be
 * made.
 */
#include "agent_wrapper.h"

#include "napi_util.h"

namespace zent {
namespace agent {

AgentWrapper::AgentWrapper(napi_env env, napi_value object) : env_(env) {
  if (!napi::ok(env_, napi_create_reference(env_, object, 1, &ref_))) ref_ = nullptr;
}

AgentWrapper::~AgentWrapper() {
  if (ref_ != nullptr) napi_delete_reference(env_, ref_);
}

napi_value AgentWrapper::object() const {
  if (ref_ == nullptr) {
    napi::throwError(env_, "NodeAgent has no wrapper object");
    return nullptr;
  }
  napi_value object = nullptr;
  if (!napi::ok(env_, napi_get_reference_value(env_, ref_, &object))) return nullptr;
  // Node-API reports a collected object as success with a null value, so this case needs its own
  // throw.
  if (object == nullptr) {
    napi::throwError(env_, "NodeAgent wrapper object is gone");
    return nullptr;
  }
  return object;
}

napi_value AgentWrapper::jsDelegate() const {
  napi_value object = this->object();
  if (object == nullptr) return nullptr;
  napi_value delegate = nullptr;
  if (!napi::ok(env_, napi_get_named_property(env_, object, "jsDelegate", &delegate))) return nullptr;
  return delegate;
}

}  // namespace agent
}  // namespace zent
