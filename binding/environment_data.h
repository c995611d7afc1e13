#pragma once

#include <node_api.h>

#include <cstddef>
#include <memory>

#include "deferred_calls.h"

namespace zent {
namespace agent {

class NodeAgent;
class ResponseCarrier;

// The binding's state of one Node.js environment (the main thread or a
// worker), kept as the module's instance data: nothing of it is shared
// between environments, so a worker's requests and completions stay on the
// worker's thread.
struct EnvironmentData {
  // The JSHttpRequest class, defined on the first request sent in the
  // environment; kept until the environment ends.
  napi_ref jsHttpRequestClass = nullptr;
  // The NodeAgent class constructor, defined when the module is loaded into
  // the environment; NodeAgent called as a function constructs through it.
  napi_ref nodeAgentClass = nullptr;
  // Sends and answers in progress and what waits for them to return.
  DeferredCalls deferred;
  // Carries native-road completions onto this environment's thread; made by
  // the first agent that chooses the native road.
  std::shared_ptr<ResponseCarrier> responses;
  // The function that makes a started transaction's result object in one
  // step, made on the first start in the environment; released with it.
  napi_ref startResultMaker = nullptr;
  // The function that reads an exit call's identifying properties in one
  // call, made as the module is loaded into the environment; released with
  // it.
  napi_ref propertyReader = nullptr;
  // The NodeAgent objects wrapped in this environment: how many, and the
  // one when there is exactly one.
  std::size_t agentCount = 0;
  NodeAgent* soleAgent = nullptr;

  // The environment's data, created on first use; null after throwing the
  // last error.
  static EnvironmentData* of(napi_env env);
};

}  // namespace agent
}  // namespace zent
