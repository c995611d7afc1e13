#pragma once

// The generic implementation of the request kinds whose bodies and answers are
// protobuf messages: it serialises the request message and turns every outcome
// into exactly one of the kind's hooks.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <google/protobuf/message.h>

#include "agent/agent_delegate.h"
#include "agent/http/request.h"
#include "agent/http/request_slot.h"
#include "agent/log.h"
#include "agent/log_rate_limit.h"
#include "agent/protobuf_util.h"

namespace zent {
namespace agent {
namespace http {

namespace detail {
// Reports an exception that a completion hook let escape.
void reportHookException(Logger& logger, const std::string& requestName, const std::exception* error) noexcept;
}  // namespace detail

// Bodies of 2147483647 bytes or more are refused before anything is parsed.
constexpr std::uint64_t kMaxResponseLength = 2147483647ULL;

// The session type of a state: what State::controllerSession() refers to.
template <typename State>
using SessionOf = std::remove_reference_t<decltype(std::declval<State&>().controllerSession())>;

// Answers of type Resp for requests made for a State. State provides
// `Logger& logger()` and `Session& controllerSession()`; Resp has the optional
// fields `isSuccess` and `statusMessage`.
template <typename Resp, typename State>
class BaseProtobufResponse : public BaseRequest {
 public:
  using Session = SessionOf<State>;

  BaseProtobufResponse(AgentDelegate* delegate, const std::shared_ptr<State>& state, std::string method,
                       std::string path)
      : BaseRequest(std::move(method), std::move(path), state->logger()), delegate_(delegate), state_(state) {}

  RequestDestination destination() const override { return RequestDestination::CONTROLLER; }

  void handleResponse(ResponseStatus status, std::int32_t httpStatus, const char* data,
                      std::uint64_t length) final {
    // Declared first, destroyed last: the hooks may release this request from
    // its slot, or make the agent drop the state and with it the session.
    const std::shared_ptr<Request> self = keepAlive();
    const std::shared_ptr<State> state = state_.lock();
    if (!state) {
      ZENT_LOG(logger(), kChannelProtobuf, LogLevel::WARN, "Attempting to access invalid agent state");
      return;
    }
    try {
      complete(*state, state, status, httpStatus, data, length);
    } catch (const std::exception& e) {
      detail::reportHookException(logger(), name(), &e);
    } catch (...) {
      detail::reportHookException(logger(), name(), nullptr);
    }
    // Whatever the hook did, a finished request does not keep its kind busy.
    // A hook that refilled the slot (re-send after abort) keeps the new one.
    try {
      requestSlot(state->controllerSession()).releaseIfHolds(this);
    } catch (...) {
    }
  }

 protected:
  // The kind's slot in the session; the completion releases it when the
  // hooks leave it holding this request.
  virtual RequestSlot& requestSlot(Session& session) = 0;
  // The request was cancelled. Default: nothing (the slot is released).
  virtual void onAbort(const std::shared_ptr<State>& state) {}
  // The transport failed, the status was not 200, the body was too long or
  // did not parse.
  virtual void onError(Session& session, std::int32_t httpStatus) = 0;
  // The answer parsed but did not report success.
  virtual void onFailure(Session& session, const Resp& response) = 0;
  virtual void processResponse(State& state, const Resp& response) = 0;

  AgentDelegate* delegate_;     // told about time skew changes; not owned
  std::weak_ptr<State> state_;  // the request never keeps its state alive

 private:
  void complete(State& state, const std::shared_ptr<State>& shared, ResponseStatus status,
                std::int32_t httpStatus, const char* data, std::uint64_t length) {
    if (status == ResponseStatus::ABORTED) {
      onAbort(shared);
      return;
    }
    Session& session = state.controllerSession();
    if (status != ResponseStatus::SUCCESS) {
      ++session.consecutiveFailures;
      errorPath(session, httpStatus);
      return;
    }
    if (length >= kMaxResponseLength || httpStatus != 200) {
      errorPath(session, httpStatus);
      return;
    }
    Resp response;
    std::string runtimeReport;
    if (!parseMessage(response, data, static_cast<std::size_t>(length), &runtimeReport)) {
      // The runtime's text names the schema's types and fields, not bytes
      // of the answer.
      if (!runtimeReport.empty()) {
        ZENT_LOG_LIMITED(session.unreadableAnswerLog, logger(), kChannelAgent, LogLevel::WARN,
                         "%1% response did not parse: %2%", name(), runtimeReport);
      }
      errorPath(session, 200);
      return;
    }
    session.consecutiveFailures = 0;
    if (response.has_issuccess() && response.issuccess()) {
      ZENT_LOG(logger(), kChannelProtobuf, LogLevel::TRACE, "%1% response:\n{%2%}", name(),
               renderMessage(response));
      processResponse(state, response);
    } else {
      ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "%1% request failed {%2%}", name(),
               response.statusmessage());
      onFailure(session, response);
    }
  }

  void errorPath(Session& session, std::int32_t httpStatus) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "%1% request error {http status %2%}", name(), httpStatus);
    onError(session, httpStatus);
  }
};

// A protobuf answer kind that also sends a protobuf message of type Req.
template <typename Req, typename Resp, typename State>
class BaseProtobufRequest : public BaseProtobufResponse<Resp, State> {
 public:
  BaseProtobufRequest(AgentDelegate* delegate, const std::shared_ptr<State>& state, std::string path)
      : BaseProtobufRequest(delegate, state, "POST", std::move(path)) {}
  BaseProtobufRequest(AgentDelegate* delegate, const std::shared_ptr<State>& state, std::string method,
                      std::string path)
      : BaseProtobufResponse<Resp, State>(delegate, state, std::move(method), std::move(path)) {}

  const std::string& contentType() const override {
    static const std::string kContentType = "application/x-protobuf";
    return kContentType;
  }
  std::uint64_t bodySize() const override { return serializedSize(request_); }
  // Required fields are not checked: the message goes out as it was filled.
  void writeBody(char* buffer) const override {
    serializeToArray(request_, buffer, static_cast<std::size_t>(request_.GetCachedSize()));
  }

  const Req& message() const { return request_; }

 protected:
  // Logs the filled message at TRACE on channel "protobuf" with the kind's
  // format (for example "Event data request:\n{%1%}"); call at the end of
  // the constructor.
  void logRequestMessage(const char* format) {
    ZENT_LOG(this->logger(), kChannelProtobuf, LogLevel::TRACE, format, renderMessage(request_));
  }

  Req request_;  // the request message; the concrete kind fills it
};

}  // namespace http
}  // namespace agent
}  // namespace zent
