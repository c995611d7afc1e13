#pragma once

// The native object behind each JavaScript NodeAgent instance, and the class
// that JavaScript constructs. JavaScript thread only.

#include <node_api.h>

#include <memory>
#include <string>

namespace zent {
namespace agent {

class AgentWrapper;
class AppAgent;
namespace http {
class SynchronousClient;
}
class Logger;
enum class LogLevel : int;

class NodeAgent {
 public:
  // The JavaScript channel of the host's own log lines.
  static constexpr const char* kHostChannel = "NodeJSAgent";

  // Defines the class "NodeAgent" with its methods in definition order and
  // keeps a reference to its constructor in the environment's data. Null
  // after throwing the last error.
  static napi_value defineClass(napi_env env);

  NodeAgent(napi_env env, std::unique_ptr<Logger> logger);
  ~NodeAgent();
  NodeAgent(const NodeAgent&) = delete;
  NodeAgent& operator=(const NodeAgent&) = delete;

  // Writes a host log line: before initialisation through the
  // constructor's logger on the given channel, when it is enabled at that
  // level; afterwards through the agent, always on kHostChannel. Never
  // throws: a logging failure goes to the logger's onLoggingError.
  void log(LogLevel level, const std::string& message, const std::string& channel);

  napi_env env() const { return env_; }
  bool hasWrapper() const;
  // The delegate object, read afresh from the wrapped object's "jsDelegate";
  // null after throwing the last error.
  napi_value jsDelegate() const;

  // The native object of a call's `this`; null after throwing the last
  // error.
  static NodeAgent* unwrap(napi_env env, napi_value object);
  // The same for a method of the class, given the method's data (the
  // environment's data): the methods' signature already refuses a `this`
  // that is no NodeAgent instance, and every instance JavaScript can reach
  // is wrapped, so with one agent in the environment that agent is the
  // answer without a lookup; otherwise `this` is unwrapped.
  static NodeAgent* find(napi_env env, napi_value object, void* data);

  // The agent; null until initializeNodeAgent.
  AppAgent* appAgent() const { return agent_.get(); }
  // The agent's logger, or the constructor's before initialisation.
  Logger& currentLogger() const;

 private:
  static napi_value construct(napi_env env, napi_callback_info info);
  // Wraps `object` and makes the strong reference to it; false after
  // throwing the last error.
  bool wrap(napi_value object);
  static void destroy(void* agent);

  // Empty until initializeNodeAgent.
  std::unique_ptr<AppAgent> agent_;
  // Handed over to the agent by initializeNodeAgent.
  std::unique_ptr<Logger> logger_;
  // Marks a reused node historical at shutdown; only for a reused node.
  std::unique_ptr<http::SynchronousClient> shutdownClient_;
  napi_env env_;
  std::unique_ptr<AgentWrapper> wrapper_;

  friend struct NodeAgentMethods;
};

}  // namespace agent
}  // namespace zent
