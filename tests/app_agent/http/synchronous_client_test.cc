/*
 * Sends one request at a time through SynchronousClient to loopback servers, then judges the
 * exchange by the line the client logged and by what the server recorded. The fixture holds the
 * logger and the server stand, makeClient points a client at a chosen port, and
 * markHistoricalRequest builds the request that the tests send. sendRequest returns only once the
 * exchange has ended, so the assertions follow it directly without waiting on the client. The log
 * is the only account of the outcome, which is why tests that loop over cases clear it before each
 * one.
 */
#include "app_agent/http/synchronous_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent/log.h"
#include "app_agent/http/native_pending_request.h"
#include "support/capturing_logger.h"
#include "support/fixed_request.h"
#include "support/loopback_controller.h"

namespace zent {
namespace agent {
namespace http {
namespace {

using testing::CapturingLogger;
using testing::FixedRequest;
using testing::LoopbackController;
using testing::LoopbackServer;
using testing::ScriptedReply;

std::shared_ptr<FixedRequest> markHistoricalRequest() {
  FixedRequest::Attributes attributes;
  attributes.name = "Mark node historical";
  // The query travels inside the path. The server matches its script on the part before the
  // question mark and records the rest separately.
  attributes.path = "/controller/rest/mark-nodes-historical?application-component-node-ids=42";
  attributes.contentType = "application/json";
  attributes.body = "{}";
  return std::make_shared<FixedRequest>(std::move(attributes));
}

class SynchronousClientTest : public ::testing::Test {
 protected:
  SynchronousClient makeClient(int port) {
    ControllerInfo info;
    info.host = "127.0.0.1";
    info.port = port;
    info.accountName = "acme";
    info.accountKey = "key";
    AnalyticsInfo analytics;
    analytics.host = "127.0.0.1";
    analytics.port = stand_.analytics().port();
    return SynchronousClient(info, analytics, logger_);
  }

  CapturingLogger logger_;
  LoopbackController stand_;
};

TEST_F(SynchronousClientTest, OneBlockingExchangeWithLoggedOutcome) {
  // A server that trickles its answer far past the one-second bound.
  ScriptedReply trickle = ScriptedReply::ok("late");
  // At one byte per 50 ms these 400 bytes alone take 20 seconds. Data keeps arriving throughout,
  // so only a limit on the whole exchange ends it; a limit on idle time would not.
  trickle.headers.push_back({"X-Padding", std::string(400, 'p')});
  trickle.trickleBytes = 1;
  trickle.trickleInterval = std::chrono::milliseconds(50);
  struct Case {
    const char* name;
    ScriptedReply reply;
    LogLevel level;
    const char* line;
  } cases[] = {
      {"accepted", ScriptedReply::ok("fine"), LogLevel::DEBUG, "synchronous request succeeded"},
      {"not found", ScriptedReply::withStatus(404), LogLevel::WARN, "synchronous request failed"},
      {"server error", ScriptedReply::withStatus(500, "x"), LogLevel::WARN, "synchronous request failed"},
      {"silent", ScriptedReply::hold(), LogLevel::DEBUG, "synchronous request timed out"},
      {"trickling", trickle, LogLevel::DEBUG, "synchronous request timed out"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger_.clear();
    // A new server for each case keeps the count of recorded requests at exactly one.
    LoopbackServer server("controller");
    server.script("POST", "/controller/rest/mark-nodes-historical", c.reply);
    auto client = makeClient(server.port());
    auto request = markHistoricalRequest();
    auto pending = client.sendRequest(request);
    ASSERT_NE(pending, nullptr);
    // The exchange is already over when the handle is returned, so there is nothing left to cancel
    // or wait for, and both calls must leave the logged outcome alone.
    EXPECT_NE(dynamic_cast<EmptyNativePendingRequest*>(pending.get()), nullptr);
    pending->cancel();
    pending->wait();
    EXPECT_TRUE(logger_.has(kChannelHttpClient, c.level, c.line));
    // The request's own handler is not run, even for an accepted answer.
    EXPECT_EQ(request->handled, 0);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].query, "application-component-node-ids=42");
    EXPECT_EQ(server.requests()[0].body, "{}");
    if (c.reply.trickleBytes) {
      EXPECT_TRUE(server.waitForAbortedReplies(1));  // cut short, not read to the end
    }
    server.releaseHeld();
  }
}

TEST_F(SynchronousClientTest, RedirectsFailAndAreNeverFollowed) {
  LoopbackServer elsewhere("elsewhere");
  // Clients commonly repeat a 302 as a GET but a 307 with the same method and body, so both are
  // tried.
  for (int status : {302, 307}) {
    SCOPED_TRACE(status);
    logger_.clear();
    ScriptedReply redirect = ScriptedReply::withStatus(status, "moved");
    redirect.headers.push_back(
        {"Location", "http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/controller/rest/mark-nodes-historical"});
    stand_.controller().script("POST", "/controller/rest/mark-nodes-historical", redirect);
    auto client = makeClient(stand_.controller().port());
    client.sendRequest(markHistoricalRequest());
    EXPECT_TRUE(logger_.has(kChannelHttpClient, LogLevel::WARN, "synchronous request failed"));
  }
  // The stand is shared by both passes: one request for each status makes two.
  EXPECT_EQ(stand_.controller().requests().size(), 2u);
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(SynchronousClientTest, UnreachableControllerAndDisabledClient) {
  int closedPort;
  {
    // Starting and destroying a server yields a port number on which nothing listens any more.
    LoopbackServer gone("gone");
    closedPort = gone.port();
  }
  auto client = makeClient(closedPort);
  auto pending = client.sendRequest(markHistoricalRequest());
  EXPECT_NE(pending, nullptr);
  EXPECT_TRUE(logger_.contains("synchronous request had HTTP exception: "));

  ControllerInfo bad;
  // The space makes the host unusable in a URI. Such a client returns null, whereas a failed
  // connection above still returns a handle.
  bad.host = "bad host";
  SynchronousClient disabled(bad, AnalyticsInfo(), logger_);
  EXPECT_EQ(disabled.sendRequest(markHistoricalRequest()), nullptr);
  EXPECT_TRUE(logger_.has(kChannelHttpClient, LogLevel::WARN,
                          "Not sending out request, http client not initialized correctly"));
}

}  // namespace
}  // namespace http
}  // namespace agent
}  // namespace zent
