/*
 * Runs the HTTP client against loopback servers that stand in for the controller, the analytics
 * sink and a proxy. A test scripts a reply for a path, sends a request, and then compares the
 * outcome given to the recording delegate with what the servers received and what was logged. An
 * outcome has a status, an HTTP code that is 0 when no response arrived, and a body that is filled
 * only on success. Requests that the client declines to send return a null pending request and
 * reach no server.
 */
#include "app_agent/http/http_client.h"

#include <gtest/gtest.h>

// The library's U() macro would clash with the test framework.
#define _TURN_OFF_PLATFORM_STRING
#include <cpprest/asyncrt_utils.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "agent/log.h"
#include "app_agent/http/native_pending_request.h"
#include "support/loopback_endpoints.h"
#include "support/capturing_logger.h"
#include "support/fixed_request.h"
#include "support/loopback_controller.h"
#include "support/recording_response_delegate.h"

namespace zent {
namespace agent {
namespace http {
namespace {

using testing::CapturingLogger;
using testing::FixedRequest;
using testing::LoopbackController;
using testing::LoopbackServer;
using testing::RecordingResponseDelegate;
using testing::ScriptedReply;

// Both values are distinctive enough to be searched for in the log, which the trace test does line
// by line.
const char kAccountKey[] = "s3cr3t-account-key-7f1c";
const char kProxyPassword[] = "pr0xy-pa55word-91ab";

// A request as the transports see it; counts completions reaching it.
std::shared_ptr<FixedRequest> testRequest(std::string path, std::string body = "payload",
                                          RequestDestination destination = RequestDestination::CONTROLLER,
                                          std::string method = "POST") {
  FixedRequest::Attributes attributes;
  attributes.path = std::move(path);
  attributes.body = std::move(body);
  attributes.destination = destination;
  attributes.method = std::move(method);
  return std::make_shared<FixedRequest>(std::move(attributes));
}

// Builds the header value for Basic authentication: the user "a" with the password "b" is joined
// to "a:b" and encoded as "YTpi". The scheme and its space take up the first six characters.
std::string basic(const std::string& user, const std::string& password) {
  const std::string text = user + ":" + password;
  return "Basic " + utility::conversions::to_base64(std::vector<unsigned char>(text.begin(), text.end()));
}

class HttpClientTest : public ::testing::Test {
 protected:
  ControllerInfo controllerInfo(int port) { return testing::loopbackControllerInfo(port, kAccountKey); }
  AnalyticsInfo analyticsInfo() {
    AnalyticsInfo info;
    info.host = "127.0.0.1";
    info.port = stand_.analytics().port();
    return info;
  }
  // The timeout can be shortened for tests that must run into it. The delegate and the logger are
  // fixture members, so they outlive the clients, which the tests hold as locals.
  std::unique_ptr<Client> makeClient(const ControllerInfo& info,
                                     std::chrono::milliseconds timeout = Client::kRequestTimeout) {
    return std::make_unique<Client>(delegate_, info, analyticsInfo(), logger_, timeout);
  }
  std::unique_ptr<Client> makeClient() { return makeClient(controllerInfo(stand_.controller().port())); }

  // Sends and waits for the one outcome of the request.
  RecordingResponseDelegate::Outcome exchange(Client& client, const std::shared_ptr<FixedRequest>& request) {
    // The recorded outcomes pile up over a test, so the wait is for one more than there were
    // before this request.
    std::size_t before = delegate_.outcomes().size();
    auto pending = client.sendRequest(request);
    EXPECT_NE(pending, nullptr);
    // A null result means nothing was sent and no outcome will come, so waiting for one would not
    // end well.
    if (!pending) return {};
    pending->wait();
    EXPECT_TRUE(delegate_.waitFor(before + 1));
    auto outcomes = delegate_.outcomesOf(request.get());
    // Filtering by request and asking for exactly one catches a lost outcome as well as one
    // delivered twice.
    EXPECT_EQ(outcomes.size(), 1u);
    return outcomes.empty() ? RecordingResponseDelegate::Outcome{} : outcomes.front();
  }

  CapturingLogger logger_;
  RecordingResponseDelegate delegate_;
  LoopbackController stand_;
};

// Sends the same path to both destinations in turn. Each server must see exactly one request, so a
// wrong route would show up as a wrong count.
TEST_F(HttpClientTest, SendsRequestLinePathBodyAndHeadersByDestination) {
  struct Case {
    RequestDestination destination;
    LoopbackServer* server;
    const char* accept;
    bool authorized;
  } cases[] = {
      {RequestDestination::CONTROLLER, &stand_.controller(), "application/x-protobuf", true},
      {RequestDestination::ANALYTICS, &stand_.analytics(), "application/json", false},
  };
  auto client = makeClient();
  const std::string body("\x08\x96\x01\x00binary", 10);
  for (auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.destination));
    c.server->script("PUT", "/controller/instance/0/metrics_PB_2", ScriptedReply::ok("answer"));
    auto request =
        testRequest("/controller/instance/0/metrics_PB_2?a=1&b=two", body, c.destination, "PUT");
    auto outcome = exchange(*client, request);
    EXPECT_EQ(outcome.status, ResponseStatus::SUCCESS);
    EXPECT_EQ(outcome.httpStatus, 200);
    EXPECT_EQ(outcome.body, "answer");
    EXPECT_EQ(request->handled, 0);  // delivery is the delegate's business

    auto received = c.server->requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "PUT");
    EXPECT_EQ(received[0].path, "/controller/instance/0/metrics_PB_2");
    EXPECT_EQ(received[0].query, "a=1&b=two");
    EXPECT_EQ(received[0].header("Accept"), c.accept);
    EXPECT_EQ(received[0].header("Content-Type"), "application/x-protobuf");
    EXPECT_EQ(received[0].header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(received[0].body, body);
    // The account key is meant for the controller alone, so the analytics request must carry no
    // such header at all, not even an empty one.
    EXPECT_EQ(received[0].hasHeader("Authorization"), c.authorized);
    if (c.authorized) {
      EXPECT_EQ(received[0].header("Authorization"), basic("corvanthine-agent@acme", kAccountKey));
    }
  }
}

TEST_F(HttpClientTest, EmptyBodyAndEmptyAccountName) {
  auto info = controllerInfo(stand_.controller().port());
  // The user name keeps its "@" when the account name is empty, so the server sees a user that
  // ends in that sign.
  info.accountName.clear();
  auto client = makeClient(info);
  auto outcome = exchange(*client, testRequest("/empty", ""));
  EXPECT_EQ(outcome.status, ResponseStatus::SUCCESS);
  auto received = stand_.controller().requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].body, "");
  // An empty body is still announced with an explicit length of zero.
  EXPECT_EQ(received[0].header("Content-Length"), "0");
  EXPECT_EQ(received[0].header("Authorization"), basic("corvanthine-agent@", kAccountKey));
}

TEST_F(HttpClientTest, ResponseAcceptanceTable) {
  ScriptedReply declaredTooLong = ScriptedReply::ok("");
  // One byte more than the cap of 52428800, so the declared length alone is enough to refuse the
  // reply.
  declaredTooLong.declaredLength = 52428801;
  // Gives neither a length nor chunked encoding, so the client cannot tell from the headers how
  // much body to expect.
  ScriptedReply noFraming = ScriptedReply::ok("unframed");
  noFraming.framing = ScriptedReply::Framing::NONE;
  // Only a 200 with an acceptable body is a success. Other codes keep their number but lose their
  // body, and codes that do not have three digits, such as 99 and 1000, are reported as 500. The
  // last field tells whether the header warning is expected: it comes for a missing, zero or too
  // large length, but not for a chunked reply, which has no length to declare.
  struct Case {
    const char* name;
    ScriptedReply reply;
    ResponseStatus status;
    int httpStatus;
    std::string body;
    bool invalidHeader;
  } cases[] = {
      {"ok", ScriptedReply::ok("accepted"), ResponseStatus::SUCCESS, 200, "accepted", false},
      {"created", ScriptedReply::withStatus(201, "made"), ResponseStatus::ERROR, 201, "", false},
      {"no content", ScriptedReply::withStatus(204), ResponseStatus::ERROR, 204, "", true},
      {"not found", ScriptedReply::withStatus(404, "missing"), ResponseStatus::ERROR, 404, "", false},
      {"server error", ScriptedReply::withStatus(503, "later"), ResponseStatus::ERROR, 503, "", false},
      {"below range", ScriptedReply::withStatus(99, "x"), ResponseStatus::ERROR, 500, "", false},
      {"above range", ScriptedReply::withStatus(1000, "x"), ResponseStatus::ERROR, 500, "", false},
      {"ok without body", ScriptedReply::ok(""), ResponseStatus::ERROR, 200, "", true},
      {"ok without length", noFraming, ResponseStatus::ERROR, 200, "", true},
      {"declared over the cap", declaredTooLong, ResponseStatus::ERROR, 200, "", true},
      {"chunked", ScriptedReply::chunked(std::string(100000, 'c')), ResponseStatus::SUCCESS, 200,
       std::string(100000, 'c'), false},
  };
  auto client = makeClient();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger_.clear();
    std::string path = std::string("/case/") + c.name;
    // The names serve as paths too, and a path with a space would be refused before sending. "no
    // content" becomes "/case/no-content".
    std::replace(path.begin(), path.end(), ' ', '-');
    stand_.controller().script("POST", path, c.reply);
    auto outcome = exchange(*client, testRequest(path));
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.httpStatus, c.httpStatus);
    EXPECT_EQ(outcome.body, c.body);
    // Compares in both directions, so a warning that appears without cause fails as well. This
    // works because the log is cleared for each case.
    EXPECT_EQ(logger_.has(kChannelHttpClient, LogLevel::WARN, "Invalid header in Http response"), c.invalidHeader);
  }
}

TEST_F(HttpClientTest, BodyCapHoldsForEveryFraming) {
  // The cap is 50 * 1024 * 1024 bytes. A body of exactly this size is still accepted.
  constexpr std::uint64_t kCap = 52428800;
  ScriptedReply atCap;
  atCap.generatedBodySize = kCap;
  // A chunked reply announces no total, so the cap can only take effect while the body arrives.
  // With twice the cap to send, the server is still busy when the client gives up.
  ScriptedReply chunkedOverCap;
  chunkedOverCap.framing = ScriptedReply::Framing::CHUNKED;
  chunkedOverCap.generatedBodySize = 2 * kCap;
  stand_.controller().script("POST", "/at-cap", atCap);
  stand_.controller().script("POST", "/chunked-over-cap", chunkedOverCap);
  auto client = makeClient();

  auto accepted = exchange(*client, testRequest("/at-cap"));
  EXPECT_EQ(accepted.status, ResponseStatus::SUCCESS);
  EXPECT_EQ(accepted.body.size(), kCap);

  auto refused = exchange(*client, testRequest("/chunked-over-cap"));
  EXPECT_EQ(refused.status, ResponseStatus::ERROR);
  // The code stays 200 because the headers had already arrived. The part of the body read so far
  // is dropped.
  EXPECT_EQ(refused.httpStatus, 200);
  EXPECT_TRUE(refused.body.empty());
  EXPECT_TRUE(logger_.contains("request had HTTP exception: response body exceeds 52428800 bytes"));
  // The transfer was cut off, not read to its end.
  EXPECT_TRUE(stand_.controller().waitForAbortedReplies(1));
}

// The library reads a whole chunk into its own buffer before the cap sees a
// byte of it: one chunk just over the cap is held whole, and the request
// still ends as an ERROR.
TEST_F(HttpClientTest, OneChunkOverTheCapIsAnError) {
  constexpr std::uint64_t kCap = 52428800;
  ScriptedReply oneChunk;
  oneChunk.framing = ScriptedReply::Framing::CHUNKED;
  oneChunk.generatedBodySize = kCap + 1;
  // The chunk is as large as the whole body, 52428801 bytes, so the library receives it in one
  // piece. This test therefore does not ask for the transfer to be cut off early.
  oneChunk.chunkBytes = kCap + 1;
  stand_.controller().script("POST", "/one-chunk-over-cap", oneChunk);
  auto client = makeClient();

  auto refused = exchange(*client, testRequest("/one-chunk-over-cap"));
  EXPECT_EQ(refused.status, ResponseStatus::ERROR);
  EXPECT_EQ(refused.httpStatus, 200);
  EXPECT_TRUE(refused.body.empty());
  EXPECT_TRUE(logger_.contains("request had HTTP exception: response body exceeds 52428800 bytes"));
}

TEST_F(HttpClientTest, TransportFailuresAreErrorsWithoutStatus) {
  int closedPort;
  {
    // The server picks a port and gives it up at the end of this block, which leaves a port number
    // where nothing listens.
    LoopbackServer gone("gone");
    closedPort = gone.port();
  }
  stand_.controller().script("POST", "/drop", ScriptedReply::drop());
  struct Case {
    const char* name;
    int port;
    const char* path;
  } cases[] = {{"connection refused", closedPort, "/x"}, {"dropped connection", stand_.controller().port(), "/drop"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger_.clear();
    // The port is fixed when a client is constructed, so each case needs its own.
    auto client = makeClient(controllerInfo(c.port));
    auto outcome = exchange(*client, testRequest(c.path));
    EXPECT_EQ(outcome.status, ResponseStatus::ERROR);
    EXPECT_EQ(outcome.httpStatus, 0);
    EXPECT_TRUE(outcome.body.empty());
    // Only the start of the line is compared, because the rest comes from the library and the
    // system.
    EXPECT_TRUE(logger_.contains("request had HTTP exception: "));
  }
}

TEST_F(HttpClientTest, CancelBeforeResponseAbortsOnce) {
  stand_.controller().script("POST", "/held", ScriptedReply::hold());
  auto client = makeClient();
  auto request = testRequest("/held");
  auto pending = client->sendRequest(request);
  ASSERT_NE(pending, nullptr);
  // Waits until the server has the request, so the cancellation meets an exchange that is under
  // way and not one that has yet to start.
  ASSERT_TRUE(stand_.controller().waitForRequests(1));
  // Cancelling and waiting are both repeated to show that the second call changes nothing and adds
  // no outcome.
  pending->cancel();
  pending->cancel();
  pending->wait();
  pending->wait();
  // There is no wait on the delegate here: the outcome must already have been delivered when the
  // pending request's wait returns.
  auto outcomes = delegate_.outcomesOf(request.get());
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].status, ResponseStatus::ABORTED);
  EXPECT_EQ(outcomes[0].httpStatus, 0);
  EXPECT_TRUE(outcomes[0].body.empty());
  EXPECT_TRUE(logger_.has(kChannelHttpClient, LogLevel::INFO, "request cancelled"));
  stand_.controller().releaseHeld();
}

TEST_F(HttpClientTest, CancelAfterCompletionKeepsTheOutcome) {
  stand_.controller().script("POST", "/fine", ScriptedReply::ok("kept"));
  auto client = makeClient();
  auto request = testRequest("/fine");
  auto pending = client->sendRequest(request);
  ASSERT_NE(pending, nullptr);
  // The outcome must be in before the cancellation, or the test would be a race between the two.
  ASSERT_TRUE(delegate_.waitFor(1));
  pending->cancel();
  pending->wait();
  auto outcomes = delegate_.outcomesOf(request.get());
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].status, ResponseStatus::SUCCESS);
  EXPECT_EQ(outcomes[0].body, "kept");
  EXPECT_FALSE(logger_.contains("request cancelled"));
}

TEST_F(HttpClientTest, RequestsCompleteIndependentlyAndWithoutTheirPendingRequest) {
  stand_.controller().script("POST", "/slow", ScriptedReply::hold());
  stand_.controller().script("POST", "/quick", ScriptedReply::ok("quick"));
  auto client = makeClient();
  auto slow = testRequest("/slow");
  auto quick = testRequest("/quick");
  auto slowPending = client->sendRequest(slow);
  ASSERT_NE(slowPending, nullptr);
  // The slow request has to be at the server before its handle is dropped, so that the drop
  // happens during the exchange.
  ASSERT_TRUE(stand_.controller().waitForRequests(1));
  slowPending.reset();  // neither cancels nor waits
  auto quickPending = client->sendRequest(quick);
  // Only the quick request can satisfy this, since the reply to the slow one is held back until
  // later.
  ASSERT_TRUE(delegate_.waitFor(1));
  EXPECT_EQ(delegate_.outcomesOf(quick.get()).size(), 1u);
  EXPECT_TRUE(delegate_.outcomesOf(slow.get()).empty());

  stand_.controller().releaseHeld();
  ASSERT_TRUE(delegate_.waitFor(2));
  auto slowOutcomes = delegate_.outcomesOf(slow.get());
  ASSERT_EQ(slowOutcomes.size(), 1u);
  EXPECT_EQ(slowOutcomes[0].status, ResponseStatus::SUCCESS);
  EXPECT_EQ(slowOutcomes[0].body, "held");
  // The total confirms that releasing the slow reply brought one outcome and did not repeat the
  // quick one.
  EXPECT_EQ(delegate_.outcomes().size(), 2u);
}

TEST_F(HttpClientTest, SilentServerTimesOut) {
  stand_.controller().script("POST", "/silent", ScriptedReply::hold());
  // The reply is held back for good as far as the client can tell, so the 200 milliseconds must
  // run out. A timeout counts as an error, whereas a cancellation counts as aborted, and both
  // leave the HTTP code at 0.
  auto client = makeClient(controllerInfo(stand_.controller().port()), std::chrono::milliseconds(200));
  auto outcome = exchange(*client, testRequest("/silent"));
  EXPECT_EQ(outcome.status, ResponseStatus::ERROR);
  EXPECT_EQ(outcome.httpStatus, 0);
  EXPECT_TRUE(logger_.has(kChannelHttpClient, LogLevel::WARN, "request timed out"));
  stand_.controller().releaseHeld();
}

TEST_F(HttpClientTest, RejectedPathSendsNothingAndFailingLoggerStopsNothing) {
  auto client = makeClient();
  // The space makes the path an invalid URI. The caller learns of it from the null result, since
  // no exchange begins.
  EXPECT_EQ(client->sendRequest(testRequest("/bad path")), nullptr);
  // Searches by the start of the line, because the reason after the colon is the library's
  // wording.
  bool warned = false;
  for (const auto& line : logger_.lines())
    warned |= line.level == LogLevel::WARN &&
              line.text.rfind("Invalid args passed while creating asynchronous HTTP client: ", 0) == 0;
  EXPECT_TRUE(warned);
  EXPECT_TRUE(stand_.controller().requests().empty());

  // Every log line fails: the exchange still completes, the failures are reported.
  logger_.throwOnLog("disk full", false);
  stand_.controller().script("POST", "/logged", ScriptedReply::ok("still here"));
  auto outcome = exchange(*client, testRequest("/logged"));
  EXPECT_EQ(outcome.status, ResponseStatus::SUCCESS);
  EXPECT_EQ(outcome.body, "still here");
  // Shows that log calls really did fail during the exchange, without which the success above
  // would prove little.
  EXPECT_FALSE(logger_.errors().empty());
}

TEST_F(HttpClientTest, SetUpTable) {
  // Constructs clients without connecting them. The ports 1, 2 and 3 belong to the controller, the
  // analytics sink and the proxy, so the port in a message tells which address was rejected. A bad
  // address leaves the client uninitialized, while incomplete proxy credentials only cause a
  // warning.
  struct Case {
    const char* name;
    std::string controllerHost;
    std::string analyticsHost;
    std::shared_ptr<ProxyInfo> proxy;
    bool initialized;
    LogLevel level;
    std::string line;
    bool ssl = false;  // of the controller, which the proxy URI follows
  } cases[] = {
      {"no proxy", "127.0.0.1", "127.0.0.1", nullptr, true, LogLevel::INFO, "Not using an HTTP proxy"},
      {"bad controller uri", "bad host", "127.0.0.1", nullptr, false, LogLevel::WARN,
       "uri http://bad host:1 is invalid, exception "},
      {"bad analytics uri", "127.0.0.1", "bad host", nullptr, false, LogLevel::WARN,
       "uri http://bad host:2 is invalid, exception "},
      {"bad proxy uri", "127.0.0.1", "127.0.0.1", std::make_shared<ProxyInfo>("bad proxy", 3, "", ""), false,
       LogLevel::WARN, "Proxy uri http://bad proxy:3 is invalid, exception "},
      {"bad proxy uri, https controller", "127.0.0.1", "127.0.0.1", std::make_shared<ProxyInfo>("bad proxy", 3, "", ""),
       false, LogLevel::WARN, "Proxy uri https://bad proxy:3 is invalid, exception ", true},
      {"full proxy credentials", "127.0.0.1", "127.0.0.1", std::make_shared<ProxyInfo>("127.0.0.1", 3, "u", "p"),
       true, LogLevel::INFO, "Setting HTTP proxy username/password"},
      {"missing password", "127.0.0.1", "127.0.0.1", std::make_shared<ProxyInfo>("127.0.0.1", 3, "u", ""), true,
       LogLevel::WARN, "HTTP proxy credentials are incomplete (missing password)"},
      {"missing user", "127.0.0.1", "127.0.0.1", std::make_shared<ProxyInfo>("127.0.0.1", 3, "", "p"), true,
       LogLevel::WARN, "HTTP proxy credentials are incomplete (missing username)"},
      {"no credentials", "127.0.0.1", "127.0.0.1", std::make_shared<ProxyInfo>("127.0.0.1", 3, "", ""), true,
       LogLevel::INFO, "Using HTTP proxy without credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger_.clear();
    ControllerInfo info = controllerInfo(1);
    info.host = c.controllerHost;
    info.ssl = c.ssl;
    info.proxy = c.proxy;
    AnalyticsInfo analytics;
    analytics.host = c.analyticsHost;
    analytics.port = 2;
    // Made directly and not through the fixture's helper, because the cases need their own
    // analytics address.
    Client client(delegate_, info, analytics, logger_);
    EXPECT_EQ(client.initialized(), c.initialized);
    bool found = false;
    for (const auto& line : logger_.lines())
      found |= line.channel == kChannelHttpClient && line.level == c.level && line.text.rfind(c.line, 0) == 0;
    EXPECT_TRUE(found) << c.line;
    // The host line is expected only when set-up succeeded with a proxy, whatever the state of the
    // credentials.
    if (c.proxy && c.initialized) {
      EXPECT_TRUE(
          logger_.has(kChannelHttpClient, LogLevel::INFO, "Setting HTTP proxy host " + c.proxy->host + " and port 3"));
    }
    EXPECT_EQ(client.controllerInfo().host, c.controllerHost);
    // One bad address disables the whole client: a faulty analytics host also stops requests to
    // the controller, although its own address is valid.
    if (!c.initialized) {
      for (auto destination : {RequestDestination::CONTROLLER, RequestDestination::ANALYTICS}) {
        auto request = testRequest("/x", "b", destination);
        EXPECT_EQ(client.sendRequest(request), nullptr);
      }
      // One line for each of the two destinations tried above.
      EXPECT_EQ(logger_.count("Not sending out request, http client not initialized correctly"), 2u);
    }
  }
}

TEST_F(HttpClientTest, ProxyCarriesControllerRequestsWithCredentialsOnlyWhenComplete) {
  // The proxy gets credentials only when user and password are both present. A user without a
  // password is treated like no credentials, and the request still goes through the proxy.
  struct Case {
    const char* user;
    const char* password;
    bool proxyAuthorization;
  } cases[] = {{"proxyuser", kProxyPassword, true}, {"proxyuser", "", false}, {"", "", false}};
  // The proxy's record grows over the loop, so the expected count has to grow with it.
  std::size_t proxied = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + std::string("/") + c.password);
    ControllerInfo info = controllerInfo(stand_.controller().port());
    info.proxy = std::make_shared<ProxyInfo>("127.0.0.1", stand_.proxy().port(), c.user, c.password);
    auto client = makeClient(info);
    auto outcome = exchange(*client, testRequest("/via-proxy?q=1"));
    EXPECT_EQ(outcome.status, ResponseStatus::SUCCESS);
    ++proxied;
    auto atProxy = stand_.proxy().requests();
    ASSERT_EQ(atProxy.size(), proxied);
    // Over plain HTTP a proxy is given the full address, not just the path, because it must know
    // where to forward the request.
    EXPECT_EQ(atProxy.back().target,
              "http://127.0.0.1:" + std::to_string(stand_.controller().port()) + "/via-proxy?q=1");
    EXPECT_EQ(atProxy.back().hasHeader("Proxy-Authorization"), c.proxyAuthorization);
    if (c.proxyAuthorization) {
      EXPECT_EQ(atProxy.back().header("Proxy-Authorization"), basic("proxyuser", kProxyPassword));
    }
    // The controller's own credentials pass through the proxy and do not depend on the proxy's.
    EXPECT_EQ(stand_.controller().requests().back().header("Authorization"),
              basic("corvanthine-agent@acme", kAccountKey));

    // The analytics sink never goes through the proxy.
    exchange(*client, testRequest("/v1/sinks/bt/", "[]", RequestDestination::ANALYTICS));
    EXPECT_EQ(stand_.proxy().requests().size(), proxied);
  }
}

TEST_F(HttpClientTest, HttpsControllerTunnelsThroughTheProxy) {
  auto& tls = stand_.tlsController();
  ControllerInfo info = controllerInfo(tls.port());
  // The host must be a name that the server's certificate covers, since it is checked against the
  // certificate.
  info.host = "localhost";
  info.ssl = true;
  info.certificateFile = stand_.authority().caFile();
  // Without proxy credentials: the library leaks a copy of them on every
  // tunnelled request, which the leak checker would report.
  info.proxy = std::make_shared<ProxyInfo>("127.0.0.1", stand_.proxy().port(), "", "");
  auto client = makeClient(info);
  auto outcome = exchange(*client, testRequest("/tunnelled"));
  EXPECT_EQ(outcome.status, ResponseStatus::SUCCESS);
  auto atProxy = stand_.proxy().requests();
  ASSERT_EQ(atProxy.size(), 1u);
  // For HTTPS the proxy sees only a request to open a tunnel, with host and port. The path appears
  // at the controller alone, inside the encrypted connection.
  EXPECT_EQ(atProxy[0].method, "CONNECT");
  EXPECT_EQ(atProxy[0].target, "localhost:" + std::to_string(tls.port()));
  ASSERT_EQ(tls.requests().size(), 1u);
  EXPECT_FALSE(tls.requests()[0].hasHeader("Proxy-Authorization"));
  EXPECT_EQ(tls.requests()[0].path, "/tunnelled");
}

TEST_F(HttpClientTest, TlsNeedsATrustedCertificateForTheHost) {
  auto& tls = stand_.tlsController();
  const auto& authority = stand_.authority();
  // The certificate comes from the same authority but names another host, so in its case only the
  // name check can fail.
  LoopbackServer wrongName("wrong-name", authority.issue({"other.example"}));
  struct Case {
    const char* name;
    int port;
    std::string file;
    std::string dir;
    ResponseStatus status;
  } cases[] = {
      {"untrusted authority", tls.port(), "", "", ResponseStatus::ERROR},
      {"authority file", tls.port(), authority.caFile(), "", ResponseStatus::SUCCESS},
      {"authority directory", tls.port(), "", authority.caDir(), ResponseStatus::SUCCESS},
      {"trusted but other host name", wrongName.port(), authority.caFile(), "", ResponseStatus::ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerInfo info = controllerInfo(c.port);
    info.host = "localhost";
    info.ssl = true;
    info.certificateFile = c.file;
    info.certificateDir = c.dir;
    auto client = makeClient(info);
    auto outcome = exchange(*client, testRequest("/secure"));
    EXPECT_EQ(outcome.status, c.status);
  }
  // Three cases go to this server, but only the two with a known authority get past the handshake.
  // The refused one leaves no request behind, so its authorization header was not sent either.
  ASSERT_EQ(tls.requests().size(), 2u);
  EXPECT_EQ(tls.requests()[0].header("Authorization"), basic("corvanthine-agent@acme", kAccountKey));
  EXPECT_TRUE(wrongName.requests().empty());
}

TEST_F(HttpClientTest, RedirectsAreErrorsAndNeverFollowed) {
  // The account key must reach only the configured origin: a 3xx answer
  // pointing elsewhere ends the exchange like any other non-200.
  auto& tls = stand_.tlsController();
  LoopbackServer elsewhere("elsewhere");
  // The certificate is valid for the names used here, and the clients of the HTTPS cases accept
  // its authority. A redirect followed from there would thus pass the handshake and appear in this
  // server's record, not fail unnoticed.
  LoopbackServer elsewhereTls("elsewhere-tls", stand_.authority().issue({"localhost", "127.0.0.1"}));
  struct Case {
    const char* name;
    LoopbackServer* controller;
    std::string location;
    int status;
  } cases[] = {
      {"302 over http", &stand_.controller(), "http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/taken", 302},
      {"307 over http", &stand_.controller(), "http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/taken", 307},
      {"301 to https", &stand_.controller(), "https://localhost:" + std::to_string(elsewhereTls.port()) + "/taken",
       301},
      {"307 over https to another port", &tls,
       "https://localhost:" + std::to_string(elsewhereTls.port()) + "/taken", 307},
      {"302 over https to the same origin", &tls, "/taken", 302},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerInfo info = controllerInfo(c.controller->port());
    // The HTTPS cases need a matching host name and the authority's file, or they would fail
    // before a redirect was ever received.
    if (c.controller->tls()) {
      info.host = "localhost";
      info.ssl = true;
      info.certificateFile = stand_.authority().caFile();
    }
    ScriptedReply redirect = ScriptedReply::withStatus(c.status, "moved");
    redirect.reason = "Moved";
    redirect.headers.push_back({"Location", c.location});
    c.controller->script("POST", "/moved", redirect);
    auto client = makeClient(info);
    auto outcome = exchange(*client, testRequest("/moved"));
    EXPECT_EQ(outcome.status, ResponseStatus::ERROR);
    // The redirect's own code reaches the caller, which also shows that the exchange ended with
    // the first answer.
    EXPECT_EQ(outcome.httpStatus, c.status);
    EXPECT_EQ(outcome.body, "");
  }
  // Three cases use the plain controller and two the HTTPS one, so these counts leave no room for
  // a second request after a redirect.
  EXPECT_EQ(stand_.controller().requests().size(), 3u);
  EXPECT_EQ(tls.requests().size(), 2u);
  // The last case points back to the same server, where a followed redirect would show up as a
  // request for "/taken".
  for (const auto& request : tls.requests()) EXPECT_EQ(request.path, "/moved");
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_TRUE(elsewhereTls.requests().empty());
}

TEST_F(HttpClientTest, TraceLogsShowRequestAndResponseButNoSecrets) {
  ControllerInfo info = controllerInfo(stand_.controller().port());
  // Complete proxy credentials bring both secret values into use, so the search at the end has
  // something to find if one leaks.
  info.proxy = std::make_shared<ProxyInfo>("127.0.0.1", stand_.proxy().port(), "proxyuser", kProxyPassword);
  auto client = makeClient(info);
  stand_.controller().script("POST", "/controller/instance/0/events_PB_2",
                             ScriptedReply::ok("events answer"));
  exchange(*client, testRequest("/controller/instance/0/events_PB_2?x=y", "abc"));
  exchange(*client, testRequest("/v1/sinks/bt/", "[]", RequestDestination::ANALYTICS));
  stand_.controller().script("POST", "/fail", ScriptedReply::withStatus(500, "bad"));
  exchange(*client, testRequest("/fail"));

  const std::string port = std::to_string(stand_.controller().port());
  // The whole text is compared. The query is left out of the path, the auth line names the user
  // without the key, and the length of 3 is that of the body "abc".
  EXPECT_TRUE(logger_.has(kChannelHttpClient, LogLevel::TRACE,
                          "Test data controller request\n  hostname: 127.0.0.1\n  port: " + port +
                              "\n  method: POST\n  path: /controller/instance/0/events_PB_2\n"
                              "  auth: corvanthine-agent@acme\n  headers: {\n"
                              "    Accept: application/x-protobuf\n    Content-Length: 3\n"
                              "    Content-Type: application/x-protobuf\n  }\n"));
  // Looks for the answer to the failing request, whose body "bad" accounts for the length of 3.
  // The start and the length are matched separately, because other headers may stand between them.
  bool responseLogged = false;
  for (const auto& line : logger_.lines())
    responseLogged |= line.level == LogLevel::TRACE &&
                      line.text.rfind("Test data controller response\n  status: 500\n  headers: {\n", 0) == 0 &&
                      line.text.find("    Content-Length: 3\n") != std::string::npos;
  EXPECT_TRUE(responseLogged);
  // Goes through the lines of every level, not just the trace output.
  for (const auto& line : logger_.lines()) {
    EXPECT_EQ(line.text.find(kAccountKey), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find(kProxyPassword), std::string::npos) << line.text;
    // The encoded credentials would give the key away too, yet a search for its plain text misses
    // them. Cutting six characters removes the scheme name, so the encoded part is found even on
    // its own.
    EXPECT_EQ(line.text.find(basic("corvanthine-agent@acme", kAccountKey).substr(6)), std::string::npos);
  }
}

}  // namespace
}  // namespace http
}  // namespace agent
}  // namespace zent
