// Many requests in flight on the library's worker threads at once, with
// cancels from the caller's thread racing their completions: every request is
// delivered exactly once, with a status that matches what happened to it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app_agent/http/http_client.h"
#include "support/capturing_logger.h"
#include "support/fixed_request.h"
#include "support/loopback_controller.h"
#include "support/recording_response_delegate.h"

// The HTTP library is not built with the thread checker: reference counts it
// releases inside its own code look unsynchronised from here. Races whose
// stacks run through the library are its own business; ours stay checked.
extern "C" const char* __tsan_default_suppressions() { return "race:libcpprest.so\n"; }

namespace zent {
namespace agent {
namespace http {
namespace {

std::shared_ptr<Request> pathRequest(std::string path) {
  testing::FixedRequest::Attributes attributes;
  attributes.path = std::move(path);
  attributes.body = "body";
  return std::make_shared<testing::FixedRequest>(std::move(attributes));
}

TEST(HttpClientThreadsTest, ConcurrentRequestsAndCancelsDeliverExactlyOnce) {
  testing::CapturingLogger logger;
  testing::RecordingResponseDelegate delegate;
  testing::LoopbackServer server("controller");
  server.script("POST", "/held", testing::ScriptedReply::hold());
  server.script("POST", "/quick", testing::ScriptedReply::ok("quick"));
  ControllerInfo info;
  info.host = "127.0.0.1";
  info.port = server.port();
  AnalyticsInfo analytics;
  analytics.host = "127.0.0.1";
  analytics.port = server.port();
  Client client(delegate, info, analytics, logger);

  constexpr int kRequests = 32;
  std::vector<std::shared_ptr<Request>> requests;
  std::vector<std::unique_ptr<PendingRequest>> pending;
  for (int i = 0; i < kRequests; ++i) {
    requests.push_back(pathRequest(i % 4 < 2 ? "/held" : "/quick"));
    pending.push_back(client.sendRequest(requests.back()));
    ASSERT_NE(pending.back(), nullptr);
  }
  for (int i = 1; i < kRequests; i += 2) pending[i]->cancel();
  for (int i = 1; i < kRequests; i += 2) pending[i]->wait();
  server.releaseHeld();
  for (auto& p : pending) p->wait();
  ASSERT_TRUE(delegate.waitFor(kRequests));

  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    auto outcomes = delegate.outcomesOf(requests[i].get());
    ASSERT_EQ(outcomes.size(), 1u);
    const bool held = i % 4 < 2;
    const bool cancelled = i % 2 == 1;
    if (held && cancelled) {
      EXPECT_EQ(outcomes[0].status, ResponseStatus::ABORTED);
    } else if (!cancelled) {
      EXPECT_EQ(outcomes[0].status, ResponseStatus::SUCCESS);
      EXPECT_EQ(outcomes[0].body, held ? "held" : "quick");
    } else {
      EXPECT_NE(outcomes[0].status, ResponseStatus::ERROR);
    }
  }
  EXPECT_EQ(delegate.outcomes().size(), static_cast<std::size_t>(kRequests));
}

}  // namespace
}  // namespace http
}  // namespace agent
}  // namespace zent
