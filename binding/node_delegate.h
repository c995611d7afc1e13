#pragma once

#include <node_api.h>

#include <cstdint>
#include <memory>
#include <string>

#include "agent/http/response_delegate.h"
#include "app_agent/app_agent_delegate.h"
#include "delegate_caller.h"

namespace zent {
namespace agent {

class AgentWrapper;
class BusinessTransactionContext;
class Logger;
class ResponseCarrier;

// The agent's callbacks towards JavaScript: each calls the like-named
// function of the delegate object (read afresh from the NodeAgent's wrapper
// at every call, skipped when it is not a function). Raised while a send or
// an answer is in progress, a callback waits until the outermost one has
// returned.
//
// On the native HTTP road it is also the client's response delegate: the
// completions that arrive on the client's worker threads are carried onto the
// JavaScript thread of the agent's environment. Every other operation runs on
// the JavaScript thread.
class NodeDelegate : public AppAgentDelegate, public http::ResponseDelegate {
 public:
  // What the delegate asks of its owner (the NodeAgent, which holds the
  // agent) for a context the purge gave up.
  class Owner {
   public:
    // The context's GUID; empty for a context the agent does not hold.
    virtual std::string businessTransactionGuid(BusinessTransactionContext* context) = 0;
    virtual void dropBusinessTransaction(BusinessTransactionContext* context) = 0;

   protected:
    ~Owner() = default;
  };

  // `carrier` is set on the native road only. `logger` is the agent's and
  // must outlive this object.
  NodeDelegate(Owner& nodeAgent, const AgentWrapper& wrapper, napi_env env, Logger& logger,
               std::shared_ptr<ResponseCarrier> carrier);
  ~NodeDelegate() override;
  NodeDelegate(const NodeDelegate&) = delete;
  NodeDelegate& operator=(const NodeDelegate&) = delete;

  void timeSkewChanged(std::int64_t timeSkew) override;
  void agentInitialized() override;
  void startProcessSnapshot() override;
  void agentReset() override;
  void agentDisabled() override;
  // Hands the transaction's GUID to "businessTransactionDropped", then drops
  // the context from the agent whatever the call did: the store has already
  // let it go, and nothing else would ever drop it.
  void businessTransactionDropped(BusinessTransactionContext* context) override;

  // Any thread: queues the completion for the JavaScript thread. Dropped
  // once the environment has gone, and on the host road (nothing sends
  // there through a native client).
  void onResponse(const std::shared_ptr<http::ResponsePayload>& payload) override;

 private:
  // Calls the delegate function; a C++ exception is logged, never thrown.
  template <typename... Args>
  DelegateCaller::Outcome callDelegate(const char* name, const Args&... args) noexcept;

  Owner& nodeAgent_;
  const napi_env env_;
  Logger& logger_;
  DelegateCaller caller_;
  const std::shared_ptr<ResponseCarrier> carrier_;
};

}  // namespace agent
}  // namespace zent
