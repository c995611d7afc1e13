#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/http/http_delegate.h"
#include "agent/http/response_payload.h"

namespace zent {
namespace testing {

// An in-memory HTTPDelegate: records every request it is given (with the
// method, path, content type and body it would put on the wire) and completes
// the requests when a test says so, or at once when scripted to. Completions
// go through agent::http::deliverResponse, so a request that was released
// before its outcome arrives gets nothing, as on the real roads.
//
// Cancelling behaves like the native road (the ABORTED outcome is delivered
// later, by deliverAborted) or, with setCancelCompletesAtOnce, like the host
// road (the ABORTED outcome is delivered inside cancel).
class ScriptedHttpDelegate : public agent::HTTPDelegate {
 public:
  // One request handed to sendRequest.
  struct Exchange {
    std::weak_ptr<agent::http::Request> request;
    std::string name;
    std::string method;
    std::string path;
    std::string contentType;
    agent::http::RequestDestination destination = agent::http::RequestDestination::CONTROLLER;
    std::string body;
    bool hasPending = false;       // sendRequest returned a pending request
    bool completed = false;        // an outcome was delivered (or dropped)
    bool pendingDeleted = false;   // its pending request was destroyed
    int cancelCalls = 0;
    int waitCalls = 0;
  };

  // The outcome of a completion.
  struct Outcome {
    agent::http::ResponseStatus status = agent::http::ResponseStatus::SUCCESS;
    std::int32_t httpStatus = 200;
    std::string body;
  };

  explicit ScriptedHttpDelegate(agent::Logger& logger);
  ~ScriptedHttpDelegate() override;

  std::unique_ptr<agent::http::PendingRequest> sendRequest(
      const std::shared_ptr<agent::http::Request>& request) override;
  const agent::ControllerInfo& controllerInfo() const override { return controllerInfo_; }
  const agent::AnalyticsInfo& analyticsInfo() const override { return analyticsInfo_; }

  // Scripting.
  agent::ControllerInfo& mutableControllerInfo() { return controllerInfo_; }
  agent::AnalyticsInfo& mutableAnalyticsInfo() { return analyticsInfo_; }
  // Further sends return null (nothing sent, no completion follows).
  void refuseSends(bool refuse) { refuseSends_ = refuse; }
  // Further sends throw std::runtime_error with this text (after recording
  // the exchange); the empty text stops that.
  void throwOnSend(const std::string& text) { throwText_ = text; }
  // Further sends complete inside sendRequest with this outcome.
  void completeAtOnce(const Outcome& outcome);
  void completeLater() { completeAtOnce_ = false; }
  // cancel delivers ABORTED before it returns (host road) instead of later.
  void setCancelCompletesAtOnce(bool atOnce) { cancelAtOnce_ = atOnce; }

  // Inspection.
  std::size_t sentCount() const { return exchanges_.size(); }
  const Exchange& exchange(std::size_t index) const { return *exchanges_.at(index); }
  const Exchange& last() const { return *exchanges_.back(); }
  std::size_t openCount() const;  // sent with a pending request, not completed
  // "send <name>", "cancel <name>", "wait <name>" and "complete <name>" in the
  // order they happened.
  const std::vector<std::string>& callLog() const { return callLog_; }

  // Completion. Each returns false when the exchange had already completed.
  bool complete(std::size_t index, const Outcome& outcome);
  bool complete(std::size_t index, agent::http::ResponseStatus status, std::int32_t httpStatus,
                const std::string& body = std::string());
  // Delivers ABORTED to a cancelled exchange still open.
  bool deliverAborted(std::size_t index);
  // Completes every open exchange in order of sending (ABORTED for cancelled
  // ones, the given outcome otherwise); returns how many it completed.
  std::size_t completeAll(const Outcome& outcome);

 private:
  class Pending;
  bool deliver(Exchange& exchange, const Outcome& outcome);

  agent::Logger& logger_;
  agent::ControllerInfo controllerInfo_;
  agent::AnalyticsInfo analyticsInfo_;
  std::vector<std::shared_ptr<Exchange>> exchanges_;
  std::vector<std::string> callLog_;
  bool refuseSends_ = false;
  std::string throwText_;
  bool completeAtOnce_ = false;
  bool cancelAtOnce_ = false;
  Outcome atOnceOutcome_;
};

}  // namespace testing
}  // namespace zent
