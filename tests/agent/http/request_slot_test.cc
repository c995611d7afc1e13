/*
 * Checks how a slot holds a request together with its pending exchange, from sending through
 * completion, release or replacement to cancelling and waiting. The fixture's requests count their
 * completion and then release their slot themselves, so the count and busy() together show whether
 * an outcome arrived. The delegate's call log gives the order of sends, cancels and waits.
 */
#include "agent/http/request_slot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/http/agent_controller_session.h"
#include "support/capturing_logger.h"
#include "support/fixed_request.h"
#include "support/scripted_http_delegate.h"

namespace zent {
namespace agent {
namespace http {
namespace {

using testing::CapturingLogger;
using testing::FixedRequest;
using testing::ScriptedHttpDelegate;

class RequestSlotTest : public ::testing::Test {
 protected:
  // A request that counts its completion and then releases its slot.
  std::weak_ptr<Request> send(RequestSlot& s, const std::string& name) {
    FixedRequest::Attributes attributes;
    attributes.name = name;
    attributes.path = "/v1/sinks/bt/";
    attributes.contentType = "application/json";
    attributes.destination = RequestDestination::ANALYTICS;
    attributes.body = "{}";
    // Captures the slot by reference, so the slot must outlive the completion.
    return s.send<FixedRequest>(http, attributes, [this, &s](FixedRequest& request) {
      ++completions;
      // Goes last, since it may drop the slot's share of the request whose callback this is. The
      // comparison by address keeps a request from freeing a slot that holds another one.
      s.releaseIfHolds(&request);
    });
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
  // Releases without an outcome: both the request and its pending exchange must go.
  slot.release();
  EXPECT_TRUE(second.expired());
  EXPECT_TRUE(http.exchange(1).pendingDeleted);
  EXPECT_EQ(slot.pending(), nullptr);
}

TEST_F(RequestSlotTest, NothingSentLeavesTheRequestButNotBusy) {
  RequestSlot slot;
  http.refuseSends(true);
  std::weak_ptr<Request> refused = send(slot, "refused");
  // The request is still stored, yet the slot is not busy, because no exchange is pending for it.
  EXPECT_FALSE(slot.busy());
  EXPECT_FALSE(refused.expired());
  http.refuseSends(false);
  // Takes the place of the refused request, which is what finally lets that one expire.
  send(slot, "next");
  EXPECT_TRUE(refused.expired());
  EXPECT_TRUE(slot.busy());
}

TEST_F(RequestSlotTest, SynchronousCompletionLeavesTheSlotFree) {
  RequestSlot slot;
  http.completeAtOnce({ResponseStatus::SUCCESS, 200, ""});
  std::weak_ptr<Request> request = send(slot, "at once");
  EXPECT_EQ(completions, 1);
  // The release ran inside send, before it returned. If send stored the pending exchange after
  // that, the slot would stay busy with no outcome left to free it.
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
  // The calls on the empty slot leave no entry. The last two entries come from the single abort,
  // which cancels and then waits.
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
  // Aborting cancels and waits slot by slot, in the order metrics, registration, events, which
  // differs from the order of sending. No outcome has freed a slot by then, so waitAll waits for
  // the same three again.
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
