/*
 * Checks that DeferredCalls holds closures while a Scope is open and runs them in order when the
 * outermost Scope ends. The tests queue work directly or through the fixture's callOrDefer, then
 * compare the order in which labels reached ran_. They also cover calls queued by a running call,
 * calls that throw, and calls still held when their owner is destroyed.
 */
#include "deferred_calls.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/capturing_logger.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;

class DeferredCallsTest : public ::testing::Test {
 protected:
  // Runs `label` now when no scope is open, else defers it (what a binding
  // callback does).
  void callOrDefer(const std::string& label) {
    if (calls_.active()) {
      // The label is captured by value because the closure runs after this function has returned,
      // when the caller's temporary string is gone.
      calls_.defer([this, label] { ran_.push_back(label); });
    } else {
      ran_.push_back(label);
    }
  }

  CapturingLogger logger_;
  DeferredCalls calls_;
  std::vector<std::string> ran_;
};

TEST_F(DeferredCallsTest, CallsMadeInsideNestedScopesRunInOrderWhenTheOutermostEnds) {
  callOrDefer("outside");
  {
    DeferredCalls::Scope send(calls_, logger_);
    callOrDefer("a");
    {
      DeferredCalls::Scope answer(calls_, logger_);
      callOrDefer("b");
    }
    EXPECT_EQ(ran_, std::vector<std::string>{"outside"}) << "an inner scope must not run anything";
    callOrDefer("c");
    // The three are "a", "b" and "c"; "outside" ran at once, as no scope was open yet.
    EXPECT_EQ(calls_.pendingCount(), 3u);
  }
  EXPECT_EQ(ran_, (std::vector<std::string>{"outside", "a", "b", "c"}));
  EXPECT_FALSE(calls_.active());
  EXPECT_EQ(calls_.pendingCount(), 0u);
}

TEST_F(DeferredCallsTest, CallsDeferredByARunningCallRunAfterItInTheSamePass) {
  {
    DeferredCalls::Scope send(calls_, logger_);
    calls_.defer([this] {
      ran_.push_back("first");
      // The deferred completion handles an answer, which raises a callback:
      // it is still held, and runs after the remaining ones.
      DeferredCalls::Scope answer(calls_, logger_);
      callOrDefer("raised by first");
    });
    callOrDefer("second");
  }
  EXPECT_EQ(ran_, (std::vector<std::string>{"first", "second", "raised by first"}));
  EXPECT_FALSE(calls_.active());
}

TEST_F(DeferredCallsTest, ThrowingCallIsLoggedAndTheRestStillRun) {
  {
    DeferredCalls::Scope send(calls_, logger_);
    calls_.defer([] { throw std::runtime_error("bad answer"); });
    // An int carries no what() text, so this one is logged as "unknown", while the runtime_error
    // above is logged with its message.
    calls_.defer([] { throw 1; });
    callOrDefer("after");
  }
  EXPECT_EQ(ran_, std::vector<std::string>{"after"});
  EXPECT_TRUE(logger_.has("agent", LogLevel::ERROR, "Exception in a deferred call: bad answer"));
  EXPECT_TRUE(logger_.has("agent", LogLevel::ERROR, "Exception in a deferred call: unknown"));
  EXPECT_FALSE(calls_.active());
}

TEST_F(DeferredCallsTest, HeldCallsDieUnrunWithTheirOwner) {
  int runs = 0;
  {
    DeferredCalls calls;
    // No Scope is ever opened on this object, so nothing triggers a run before it is destroyed.
    calls.defer([&runs] { ++runs; });
  }
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace agent
}  // namespace zent
