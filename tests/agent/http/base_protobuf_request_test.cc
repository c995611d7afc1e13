/*
 * Drives protobuf requests from sending to outcome against a fake agent state and a scripted
 * delegate, and checks which hook runs, how the failure count moves, what is logged and whether
 * the slot is freed. TestKind supplies the hooks and writes what they saw into a Calls record,
 * which the fixture owns and the tests read back. The session's event data slot holds the request,
 * so a test mostly keeps a weak pointer and takes its expiry as proof of release. Outcomes come in
 * through deliverResponse, through the delegate, or by a direct call of handleResponse.
 */
#include "agent/http/base_protobuf_request.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "AppAgentEventData.pb.h"
#include "AppAgentMetricData.pb.h"
#include "support/capturing_logger.h"
#include "support/fake_agent_state.h"
#include "support/scripted_http_delegate.h"

namespace zent {
namespace agent {
namespace http {
namespace {

using testing::CapturingLogger;
using testing::FakeAgentState;
using testing::ScriptedHttpDelegate;
namespace pb = zentrovalis::pb::Agent;

// What the hooks of a test kind saw.
struct Calls {
  int aborts = 0;
  int errors = 0;
  int failures = 0;
  int processed = 0;
  // Starts at -1 because 0 is a status that onError really receives, for a transport error without
  // an answer.
  std::int32_t errorStatus = -1;
  std::string failureMessage;
};

// Copied into each kind. The hooks use calls without a null check, so it must be set before
// sending, and the record must outlive the request's hooks.
struct KindOptions {
  Calls* calls = nullptr;
  bool resendOnAbort = false;
  bool throwInProcess = false;
};

// A protobuf kind over the fake state, held in the event data slot.
template <typename Resp>
class TestKind : public BaseProtobufRequest<pb::EventDataRequest, Resp, FakeAgentState> {
  using Base = BaseProtobufRequest<pb::EventDataRequest, Resp, FakeAgentState>;

 public:
  // The path takes its middle part from the session's machine id, so state must not be null here.
  TestKind(std::string name, HTTPDelegate* http, KindOptions options, const std::shared_ptr<FakeAgentState>& state)
      : Base(nullptr, state, "/controller/instance/" + state->controllerSession().machineId + "/events_PB_2"),
        name_(std::move(name)),
        http_(http),
        options_(options) {
    // The base class depends on Resp, so its members are found only through this->.
    this->request_.set_nodeid(42);
    this->request_.set_accountkey("key-1");
    // Comes after the setters, so that the logged text shows both fields.
    this->logRequestMessage("Test request:\n{%1%}");
  }

  const std::string& name() const override { return name_; }

 protected:
  // Must name the slot the request was sent through. The tests send metric kinds through the event
  // data slot as well, so one answer fits both.
  RequestSlot& requestSlot(AgentControllerSession& session) override { return session.eventDataSlot; }
  void onAbort(const std::shared_ptr<FakeAgentState>& state) override {
    ++options_.calls->aborts;
    if (options_.resendOnAbort) {
      // Sending through the same slot replaces this request, so the slot's share of it goes while
      // this hook is still running. The successor gets the same options and would send again if it
      // were aborted too.
      state->controllerSession().eventDataSlot.send<TestKind>(*http_, name_, http_, options_, state);
    }
  }
  void onError(AgentControllerSession&, std::int32_t httpStatus) override {
    ++options_.calls->errors;
    options_.calls->errorStatus = httpStatus;
  }
  void onFailure(AgentControllerSession&, const Resp& response) override {
    ++options_.calls->failures;
    options_.calls->failureMessage = response.statusmessage();
  }
  void processResponse(FakeAgentState&, const Resp&) override {
    // Counted before the throw, so a test can tell that the hook was reached.
    ++options_.calls->processed;
    if (options_.throwInProcess) throw std::runtime_error("boom");
  }

 private:
  std::string name_;
  // Not owned. It is needed only for sending again after an abort.
  HTTPDelegate* http_;
  KindOptions options_;
};

using EventKind = TestKind<pb::EventDataResponse>;
using MetricKind = TestKind<pb::MetricDataResponse>;

// Returns the serialized bytes of an answer. The success flag is written only when setSuccess is
// true, which keeps an absent flag distinct from false; an empty message leaves the status message
// unset.
std::string eventAnswer(bool setSuccess, bool success, const std::string& message = std::string()) {
  pb::EventDataResponse response;
  response.set_controllertimestamp(1234);
  if (setSuccess) response.set_issuccess(success);
  if (!message.empty()) response.set_statusmessage(message);
  return response.SerializeAsString();
}

class ProtobufRequestTest : public ::testing::Test {
 protected:
  AgentControllerSession& session() { return state->controllerSession(); }
  RequestSlot& slot() { return session().eventDataSlot; }
  // Fills in the fixture's record when the caller names none, since the hooks need one. The result
  // is weak so that it does not prolong the request; a caller that locks it keeps the request
  // alive past its release.
  std::weak_ptr<Request> sendEvent(KindOptions options = {}) {
    if (options.calls == nullptr) options.calls = &calls;
    return slot().send<EventKind>(http, "Event data", &http, options, state);
  }

  // Declared before the delegate and the state because both are constructed with it; it is
  // therefore destroyed after them.
  CapturingLogger logger;
  ScriptedHttpDelegate http{logger};
  std::shared_ptr<FakeAgentState> state = std::make_shared<FakeAgentState>(logger);
  Calls calls;
};

TEST_F(ProtobufRequestTest, DescribesItselfAndWritesItsMessage) {
  auto request = sendEvent().lock();
  ASSERT_EQ(http.sentCount(), 1u);
  const auto& sent = http.last();
  EXPECT_EQ(sent.name, "Event data");
  EXPECT_EQ(sent.method, "POST");
  // The 0 is the machine id of the fake state's session.
  EXPECT_EQ(sent.path, "/controller/instance/0/events_PB_2");
  EXPECT_EQ(sent.contentType, "application/x-protobuf");
  EXPECT_EQ(sent.destination, RequestDestination::CONTROLLER);
  pb::EventDataRequest parsed;
  ASSERT_TRUE(parsed.ParseFromString(sent.body));
  EXPECT_EQ(parsed.nodeid(), 42);
  // The body carries the real key; the masking applies to the log.
  EXPECT_EQ(parsed.accountkey(), "key-1");
  // The account key never reaches the log.
  EXPECT_TRUE(logger.has(kChannelProtobuf, LogLevel::TRACE, "Test request:\n{nodeId: 42\naccountKey: \"****\"\n}"));
  EXPECT_FALSE(logger.contains("key-1"));
  // No outcome has been delivered yet, so the slot still holds the request.
  EXPECT_TRUE(slot().busy());
}

// Every outcome reaches exactly one hook, moves the failure count as it
// should, logs its line and frees the slot.
TEST_F(ProtobufRequestTest, ResponseTable) {
  enum Hook { ERROR_HOOK, FAILURE_HOOK, PROCESS_HOOK };
  struct Case {
    const char* label;
    bool metricKind;
    ResponseStatus status;
    std::int32_t httpStatus;
    std::string body;
    std::uint64_t length;  // 0: the body's length
    Hook hook;
    std::uint32_t failuresAfter;  // starting from 3
    std::string channel;
    LogLevel level;
    std::string line;
  };
  pb::MetricDataResponse metricWithoutTimestamp;
  metricWithoutTimestamp.set_issuccess(true);
  // The partial form skips the check for required fields, which is what lets this incomplete
  // message be written at all.
  const std::string partialMetric = metricWithoutTimestamp.SerializePartialAsString();
  pb::EventDataResponse good;
  // Parsed from the same bytes as the success case sends, so that rendering it gives the text
  // expected in the log.
  good.ParseFromString(eventAnswer(true, true));

  // A transport error raises the count from 3 to 4. A status other than 200 or an unreadable body
  // also ends in the error hook but leaves it at 3. A parsed answer sets it to 0, even one that
  // refuses. An empty body is a valid message with no fields set, so it counts as a refusal with
  // an empty text, not as unparsable.
  const Case cases[] = {
      {"transport error", false, ResponseStatus::ERROR, 0, "", 0, ERROR_HOOK, 4, kChannelAgent, LogLevel::WARN,
       "Event data request error {http status 0}"},
      {"transport error with status", false, ResponseStatus::ERROR, 502, "", 0, ERROR_HOOK, 4, kChannelAgent,
       LogLevel::WARN, "Event data request error {http status 502}"},
      {"non-200 success", false, ResponseStatus::SUCCESS, 503, eventAnswer(true, true), 0, ERROR_HOOK, 3,
       kChannelAgent, LogLevel::WARN, "Event data request error {http status 503}"},
      {"empty 200", false, ResponseStatus::SUCCESS, 200, "", 0, FAILURE_HOOK, 0, kChannelAgent, LogLevel::WARN,
       "Event data request failed {}"},
      {"refused", false, ResponseStatus::SUCCESS, 200, eventAnswer(true, false, "quota exceeded"), 0, FAILURE_HOOK,
       0, kChannelAgent, LogLevel::WARN, "Event data request failed {quota exceeded}"},
      {"unparsable", false, ResponseStatus::SUCCESS, 200, "\x08", 0, ERROR_HOOK, 3, kChannelAgent, LogLevel::WARN,
       "Event data request error {http status 200}"},
      {"missing required field", true, ResponseStatus::SUCCESS, 200, partialMetric, 0, ERROR_HOOK, 3,
       kChannelAgent, LogLevel::WARN, "Metric data request error {http status 200}"},
      {"over-long length", false, ResponseStatus::SUCCESS, 200, "x", 2147483647ULL, ERROR_HOOK, 3, kChannelAgent,
       LogLevel::WARN, "Event data request error {http status 200}"},
      {"success", false, ResponseStatus::SUCCESS, 200, eventAnswer(true, true), 0, PROCESS_HOOK, 0,
       kChannelProtobuf, LogLevel::TRACE, "Event data response:\n{" + renderMessage(good) + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    logger.clear();
    calls = Calls();
    // Starting from 3 tells the three results apart: raised to 4, left at 3, set to 0.
    session().consecutiveFailures = 3;
    KindOptions options;
    options.calls = &calls;
    // Both arms become a shared_ptr<Request>, so the conditional has one type whichever kind is
    // sent.
    std::shared_ptr<Request> request =
        c.metricKind ? std::shared_ptr<Request>(
                           slot().send<MetricKind>(http, "Metric data", &http, options, state))
                     : std::shared_ptr<Request>(slot().send<EventKind>(http, "Event data", &http, options, state));
    std::weak_ptr<Request> weak = request;
    // This share must go before the delivery; otherwise the request could not expire and the last
    // check of the loop would fail.
    request.reset();
    // The over-long case claims 2147483647 bytes for a body of one, so the length has to be
    // refused before the body is read.
    const std::uint64_t length = c.length != 0 ? c.length : c.body.size();
    deliverResponse(weak, c.status, c.httpStatus, c.body.data(), length, logger);

    EXPECT_EQ(calls.errors, c.hook == ERROR_HOOK ? 1 : 0);
    EXPECT_EQ(calls.failures, c.hook == FAILURE_HOOK ? 1 : 0);
    EXPECT_EQ(calls.processed, c.hook == PROCESS_HOOK ? 1 : 0);
    EXPECT_EQ(calls.aborts, 0);
    if (c.hook == ERROR_HOOK) EXPECT_EQ(calls.errorStatus, c.length != 0 ? 200 : c.httpStatus);
    EXPECT_EQ(session().consecutiveFailures, c.failuresAfter);
    EXPECT_TRUE(logger.has(c.channel, c.level, c.line));
    // None of the hooks run here touches the slot, so freeing it is the work of the code that
    // calls them.
    EXPECT_FALSE(slot().busy());
    EXPECT_EQ(slot().request(), nullptr);
    EXPECT_TRUE(weak.expired());
  }
}

TEST_F(ProtobufRequestTest, OutcomeForAGoneStateIsDroppedWithoutHook) {
  const ResponseStatus statuses[] = {ResponseStatus::SUCCESS, ResponseStatus::ERROR, ResponseStatus::ABORTED};
  for (ResponseStatus status : statuses) {
    SCOPED_TRACE(static_cast<int>(status));
    logger.clear();
    calls = Calls();
    // Each round ends without a state, so the next one needs a new one before it can send.
    state = std::make_shared<FakeAgentState>(logger);
    // The test holds the request, as a delivery in progress would.
    std::shared_ptr<Request> request = sendEvent().lock();
    // Takes the session and its slot along, which leaves the test's share as the one that keeps
    // the request alive.
    state.reset();
    // Drops the lines written while sending, so that the single line counted below comes from the
    // delivery.
    logger.clear();
    const std::string body = eventAnswer(true, true);
    request->handleResponse(status, 200, body.data(), body.size());
    EXPECT_EQ(calls.aborts + calls.errors + calls.failures + calls.processed, 0);
    ASSERT_EQ(logger.lines().size(), 1u);
    EXPECT_TRUE(logger.has(kChannelProtobuf, LogLevel::WARN, "Attempting to access invalid agent state"));
  }
}

// A re-registration drops the state and its session while a request is in
// flight; its late outcome must not reach the deleted request.
TEST_F(ProtobufRequestTest, LateOutcomeAfterStateResetIsDropped) {
  std::weak_ptr<Request> weak = sendEvent();
  state.reset();
  EXPECT_TRUE(weak.expired());
  // The delegate still has the exchange and completes it; what it finds gone is the request behind
  // it.
  EXPECT_TRUE(http.complete(0, ResponseStatus::SUCCESS, 200, eventAnswer(true, true)));
  EXPECT_EQ(calls.processed + calls.errors + calls.failures + calls.aborts, 0);
  EXPECT_TRUE(logger.contains("of a request that no longer exists"));
}

TEST_F(ProtobufRequestTest, AbortReleasesOrResendsThroughTheSlot) {
  struct Case {
    const char* label;
    bool resend;
    bool cancelAtOnce;  // host road: ABORTED is delivered inside cancel
  };
  const Case cases[] = {
      {"default kind, native road", false, false},
      {"default kind, host road", false, true},
      {"re-sending kind, native road", true, false},
      {"re-sending kind, host road", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    calls = Calls();
    // A re-sending round leaves its successor in the slot, and a new state discards it together
    // with the old session.
    state = std::make_shared<FakeAgentState>(logger);
    http.setCancelCompletesAtOnce(c.cancelAtOnce);
    KindOptions options;
    options.resendOnAbort = c.resend;
    std::weak_ptr<Request> first = sendEvent(options);
    // The delegate's list grows over the rounds, so the position is taken anew: the four rounds
    // start at 0, 1, 2 and 4, because the third one sends twice.
    const std::size_t index = http.sentCount() - 1;
    // An abort is neither a failure nor a success, so this must still be 2 afterwards, not 3 or 0.
    session().consecutiveFailures = 2;

    slot().abort();
    EXPECT_EQ(http.exchange(index).cancelCalls, 1);
    EXPECT_EQ(http.exchange(index).waitCalls, 1);
    // On the native road abort returns with the outcome still to come, so it is delivered by hand.
    // On the host road the hook has already run inside cancel.
    if (!c.cancelAtOnce) EXPECT_TRUE(http.deliverAborted(index));

    EXPECT_EQ(calls.aborts, 1);
    EXPECT_EQ(session().consecutiveFailures, 2u);
    EXPECT_TRUE(first.expired());
    EXPECT_TRUE(http.exchange(index).pendingDeleted);
    if (c.resend) {
      EXPECT_EQ(http.sentCount(), index + 2);
      EXPECT_TRUE(slot().busy());
      EXPECT_EQ(slot().request().get(), http.last().request.lock().get());
    } else {
      EXPECT_EQ(http.sentCount(), index + 1);
      EXPECT_FALSE(slot().busy());
      EXPECT_EQ(slot().request(), nullptr);
    }
  }
}

// A transport may call handleResponse on its plain pointer (the host road
// completes inside cancel); the hooks then drop the slot's only share of the
// request while it is still running.
TEST_F(ProtobufRequestTest, CompletionCalledOnAPlainPointerOutlivesItsRelease) {
  const bool resend[] = {false, true};
  for (bool r : resend) {
    SCOPED_TRACE(r);
    calls = Calls();
    KindOptions options;
    options.resendOnAbort = r;
    std::weak_ptr<Request> weak = sendEvent(options);
    // Leaves no extra share behind, so the slot's share is the only thing that holds the request
    // from outside.
    Request* running = slot().request().get();
    // Covers both ways to lose that share: ERROR ends in a release of the slot, ABORTED in a
    // resend that replaces the request.
    running->handleResponse(r ? ResponseStatus::ABORTED : ResponseStatus::ERROR, 0, nullptr, 0);
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(calls.aborts + calls.errors, 1);
    // After the resend the slot is busy with the successor, not with the request that was running.
    EXPECT_EQ(slot().busy(), r);
  }
}

TEST_F(ProtobufRequestTest, ExceptionFromAHookIsCaughtAndTheSlotReleased) {
  KindOptions options;
  options.throwInProcess = true;
  std::weak_ptr<Request> weak = sendEvent(options);
  EXPECT_NO_THROW(http.complete(0, ResponseStatus::SUCCESS, 200, eventAnswer(true, true)));
  EXPECT_EQ(calls.processed, 1);
  EXPECT_TRUE(logger.has(kChannelAgent, LogLevel::ERROR, "Exception while handling Event data response: boom"));
  // The hook was left by an exception, so the release must not depend on its normal return.
  EXPECT_FALSE(slot().busy());
  EXPECT_TRUE(weak.expired());
}

TEST_F(ProtobufRequestTest, LoggingFailureDoesNotStopTheHook) {
  sendEvent();
  // Set after the send, because building the request writes a log line too. The error outcome
  // below then meets a logger that throws.
  logger.throwOnLog("disk full");
  http.complete(0, ResponseStatus::ERROR, 0);
  EXPECT_EQ(calls.errors, 1);
  ASSERT_EQ(logger.errors().size(), 1u);
  EXPECT_NE(logger.errors()[0].find("disk full"), std::string::npos);
  EXPECT_FALSE(slot().busy());
}

}  // namespace
}  // namespace http
}  // namespace agent
}  // namespace zent
