#pragma once

// The native object behind each JavaScript NodeAgent instance, and the class
// that JavaScript constructs. JavaScript thread only.

#include <node_api.h>

#include <memory>
#include <string>

#include "node_delegate.h"

namespace zent {
namespace agent {

class AgentWrapper;
class AppAgent;
struct AppAgentInfo;
struct AnalyticsInfo;
class BusinessTransactionContext;
struct ControllerInfo;
class HTTPDelegate;
namespace http {
class SynchronousClient;
}
class Logger;
enum class LogLevel : int;

class NodeAgent : public NodeDelegate::Owner {
 public:
  // The JavaScript channel of the host's own log lines.
  static constexpr const char* kHostChannel = "NodeJSAgent";

  // Defines the class "NodeAgent" with its methods in definition order and
  // keeps a reference to its constructor in the environment's data. Null
  // after throwing the last error.
  static napi_value defineClass(napi_env env);

  NodeAgent(napi_env env, std::unique_ptr<Logger> logger);
  virtual ~NodeAgent();
  NodeAgent(const NodeAgent&) = delete;
  NodeAgent& operator=(const NodeAgent&) = delete;

  // Writes a host log line: before initialisation through the
  // constructor's logger on the given channel, when it is enabled at that
  // level; afterwards through the agent, always on kHostChannel. Never
  // throws: a logging failure goes to the logger's onLoggingError.
  void log(LogLevel level, const std::string& message, const std::string& channel);

  // Builds the agent and what it talks through: the delegate of its
  // callbacks, the transport of the chosen road (the native client, or the
  // host's sendRequest), a synchronous client for a reused node's shutdown.
  // The logger passes to the agent. False after throwing the last error;
  // nothing is kept then.
  bool initialize(const ControllerInfo& controllerInfo, const AnalyticsInfo& analyticsInfo,
                  const AppAgentInfo& appAgentInfo, bool nativeEnabled, napi_env env);
  bool initialized() const { return agent_ != nullptr; }

  // The context's GUID; empty for a context the agent does not hold.
  std::string businessTransactionGuid(BusinessTransactionContext* context) override;
  // Lets the agent forget a context that the purge gave up.
  void dropBusinessTransaction(BusinessTransactionContext* context) override;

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
  // The agent's callbacks towards JavaScript; built by initializeNodeAgent.
  std::unique_ptr<NodeDelegate> nodeDelegate_;
  // The transport: the native client or the host road.
  std::unique_ptr<HTTPDelegate> httpDelegate_;
  // Marks a reused node historical at shutdown; only for a reused node.
  std::unique_ptr<http::SynchronousClient> shutdownClient_;
  napi_env env_;
  std::unique_ptr<AgentWrapper> wrapper_;
  // Requests of the native road are stopped before the agent goes.
  bool nativeRoad_ = false;

  friend struct NodeAgentMethods;
};

}  // namespace agent
}  // namespace zent
