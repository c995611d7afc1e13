#include "agent/http/request_slot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/http/agent_controller_session.h"
#include "support/capturing_logger.h"
#include "support/scripted_http_delegate.h"

namespace zent {
namespace agent {
namespace http {
namespace {

using testing::CapturingLogger;
using testing::ScriptedHttpDelegate;

// A plain request that releases its slot when it completes.
class PlainRequest : public Request {
 public:
  PlainRequest(std::string name, RequestSlot* slot, int* completions)
      : name_(std::move(name)), slot_(slot), completions_(completions) {}
  const std::string& name() const override { return name_; }
  RequestDestination destination() const override { return RequestDestination::ANALYTICS; }
  const std::string& method() const override { return method_; }
  const std::string& path() const override { return path_; }
  const std::string& contentType() const override { return contentType_; }
  std::uint64_t bodySize() const override { return 2; }
  void writeBody(char* buffer) const override { buffer[0] = '{', buffer[1] = '}'; }
  void handleResponse(ResponseStatus, std::int32_t, const char*, std::uint64_t) override {
    ++*completions_;
    slot_->releaseIfHolds(this);
  }

 private:
  std::string name_;
  RequestSlot* slot_;
  int* completions_;
  std::string method_ = "POST";
  std::string path_ = "/v1/sinks/bt/";
  std::string contentType_ = "application/json";
};

class RequestSlotTest : public ::testing::Test {
 protected:
  std::weak_ptr<Request> send(RequestSlot& s, const std::string& name) {
    return s.send<PlainRequest>(http, name, &s, &completions);
  }

  CapturingLogger logger;
  ScriptedHttpDelegate http{logger};
  int completions = 0;
};

TEST_F(RequestSlotTest, SendStoresRequestAndPendingUntilReleased) {
  RequestSlot slot;
  EXPECT_FALSE(slot.busy());
  std::weak_ptr<Request> first = send(slot, "first");
  ASSERT_EQ(http.sentCount(), 1u);
  EXPECT_EQ(http.last().body, "{}");
  EXPECT_EQ(http.last().destination, RequestDestination::ANALYTICS);
  EXPECT_TRUE(slot.busy());
  EXPECT_EQ(slot.request(), first.lock());

  // Another request is no reason to release.
  EXPECT_FALSE(slot.releaseIfHolds(nullptr));
  EXPECT_TRUE(slot.busy());

  http.complete(0, ResponseStatus::SUCCESS, 200);
  EXPECT_EQ(completions, 1);
  EXPECT_FALSE(slot.busy());
  EXPECT_TRUE(first.expired());
  EXPECT_TRUE(http.exchange(0).pendingDeleted);

  std::weak_ptr<Request> second = send(slot, "second");
  slot.release();
  EXPECT_TRUE(second.expired());
  EXPECT_TRUE(http.exchange(1).pendingDeleted);
  EXPECT_EQ(slot.pending(), nullptr);
}

TEST_F(RequestSlotTest, NothingSentLeavesTheRequestButNotBusy) {
  RequestSlot slot;
  http.refuseSends(true);
  std::weak_ptr<Request> refused = send(slot, "refused");
  EXPECT_FALSE(slot.busy());
  EXPECT_FALSE(refused.expired());
  http.refuseSends(false);
  send(slot, "next");
  EXPECT_TRUE(refused.expired());
  EXPECT_TRUE(slot.busy());
}

TEST_F(RequestSlotTest, SynchronousCompletionLeavesTheSlotFree) {
  RequestSlot slot;
  http.completeAtOnce({ResponseStatus::SUCCESS, 200, ""});
  std::weak_ptr<Request> request = send(slot, "at once");
  EXPECT_EQ(completions, 1);
  EXPECT_FALSE(slot.busy());
  EXPECT_TRUE(request.expired());
}

// Replacing a request in flight drops it; its late outcome is dropped too.
TEST_F(RequestSlotTest, ReplacedRequestNeverSeesItsLateOutcome) {
  RequestSlot slot;
  send(slot, "old");
  send(slot, "new");
  EXPECT_TRUE(http.complete(0, ResponseStatus::SUCCESS, 200));
  EXPECT_EQ(completions, 0);
  EXPECT_TRUE(logger.contains("of a request that no longer exists"));
  EXPECT_TRUE(slot.busy());
}

TEST_F(RequestSlotTest, CancelAbortAndWaitReachThePendingRequest) {
  RequestSlot slot;
  slot.cancel();
  slot.abort();
  slot.wait();  // nothing held: no effect
  send(slot, "r");
  slot.cancel();
  slot.wait();
  slot.abort();
  const std::vector<std::string> expected = {"send r", "cancel r", "wait r", "cancel r", "wait r"};
  EXPECT_EQ(http.callLog(), expected);
  EXPECT_TRUE(slot.busy());  // the outcome has not arrived yet
  http.deliverAborted(0);
  EXPECT_FALSE(slot.busy());
}

TEST_F(RequestSlotTest, SessionAbortsAndWaitsForItsSlotsInOrder) {
  AgentControllerSession session;
  send(session.eventDataSlot, "events");
  send(session.metricDataSlot, "metrics");
  send(session.metricRegistrationSlot, "registration");
  session.abortAll();
  session.waitAll();
  const std::vector<std::string> expected = {
      "send events",        "send metrics",        "send registration",
      "cancel metrics",     "wait metrics",        "cancel registration",
      "wait registration",  "cancel events",       "wait events",
      "wait metrics",       "wait registration",   "wait events"};
  EXPECT_EQ(http.callLog(), expected);
}

}  // namespace
}  // namespace http
}  // namespace agent
}  // namespace zent
