#pragma once

#include <node_api.h>

#include <cstddef>
#include <memory>

#include "deferred_calls.h"

namespace zent {
namespace agent {

class NodeAgent;
class ResponseCarrier;

// A JavaScript function compiled from a fixed source in one environment.
struct CompiledFunction {
  napi_ref function = nullptr;
  // Compilation failed once: not tried again.
  bool failed = false;

  // The function, compiled from `source` on first use; null when it cannot
  // be had (nothing is thrown then: the caller does the work itself).
  napi_value get(napi_env env, const char* source);
};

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
  // Small JavaScript functions of the hot methods, each compiled on its
  // first use in the environment and released with it: the maker of a
  // started transaction's result object, and the reader of an identifying
  // property's pair.
  CompiledFunction startResultMaker;
  CompiledFunction propertyPairReader;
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
