#pragma once

#include <node_api.h>

namespace zent {
namespace agent {

// The strong reference (count 1) from a native NodeAgent to the JavaScript
// object that wraps it, and the delegate object read from that object's
// "jsDelegate" property afresh at every use. JavaScript thread only.
class AgentWrapper {
 public:
  // Creates the reference; when that fails the last error is thrown and
  // hasWrapper() is false.
  AgentWrapper(napi_env env, napi_value object);
  ~AgentWrapper();
  AgentWrapper(const AgentWrapper&) = delete;
  AgentWrapper& operator=(const AgentWrapper&) = delete;

  napi_env env() const { return env_; }
  bool hasWrapper() const { return ref_ != nullptr; }
  // The wrapped JavaScript object; null after throwing the last error.
  napi_value object() const;
  // Its "jsDelegate" property; null after throwing the last error (also when
  // there is no wrapper: nothing to read it from).
  napi_value jsDelegate() const;

 private:
  napi_env env_;
  napi_ref ref_ = nullptr;
};

}  // namespace agent
}  // namespace zent
