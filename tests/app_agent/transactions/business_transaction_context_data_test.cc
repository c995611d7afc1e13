// What a transaction context keeps for analytics and error reports: the HTTP
// data and user data passed through the real sensitive-data filters, and its
// errors and exit calls in their order.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/node_identity.h"
#include "app_agent/data_filter_set.h"
#include "app_agent/exit_calls/exit_call.h"
#include "app_agent/transactions/business_transaction_context.h"
#include "support/capturing_logger.h"
#include "support/fake_transaction_sources.h"
#include "support/test_business_transaction_context.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;
using testing::TestAppAgentState;
using testing::TestBusinessTransactionContext;

// The fixture puts the contexts of a test on one shared application state. Filters loaded through
// state_ therefore apply to contexts made before or after the load, and what a context keeps can
// be compared with what the same filters return when called directly.
class ContextDataTest : public ::testing::Test {
 protected:
  // The identity is set before a test body can make a context, so each context starts from known
  // application and account values.
  ContextDataTest() : state_(std::make_shared<TestAppAgentState>(logger_)) {
    state_->agentState().nodeIdentity().applicationId = 5;
    state_->agentState().nodeIdentity().accountGUID = "acct-1";
  }

  // With the default empty header the context has no incoming correlation data. Contexts from
  // repeated calls are separate objects over the same state_.
  std::shared_ptr<TestBusinessTransactionContext> context(const std::string& header = "") {
    return TestBusinessTransactionContext::make(header, state_);
  }

  // Must stay declared before state_: members are built in declaration order, and the constructor
  // passes this logger to the state.
  CapturingLogger logger_;
  std::shared_ptr<TestAppAgentState> state_;
};

// The expected values show three ways a pattern meets a name: "^sid$" needs the whole name, "card"
// is found inside "cardNumber", and "authorization" matches "Authorization" despite the capital.
TEST_F(ContextDataTest, HttpDataIsFilteredAndReplacesTheEarlierOne) {
  // A filter set that is not accepted ends the test here, since the masking checks below would
  // mean nothing without it.
  ASSERT_TRUE(state_->filters().reset(R"({
      "dataFilters":[{"appliesTo":"http-cookies","matchPattern":"^sid$"},
                     {"appliesTo":"http-headers","matchPattern":"authorization"},
                     {"appliesTo":"http-params","matchPattern":"card"}],
      "urlFilters":[{"segment":"2","matchPattern":"^[0-9]+$","paramPattern":"token"}]})"));
  auto ctx = context();

  // The parameter "old" is in the first data alone. If the second add merged instead of replacing,
  // it would turn up in the parameter comparison at the end.
  AnalyticsHttpData first;
  first.url = "/first";
  first.parameters["old"] = "1";
  ctx->addAnalyticsHttpData(first);

  AnalyticsHttpData data;
  // Segment 2 of this path is "1234", which "^[0-9]+$" matches, and the query has a "token" value
  // for paramPattern.
  data.url = "/users/1234?token=abc&page=2";
  data.principal = "alice";
  data.sessionId = "s-1";
  data.sessionObjects["cart"] = "3";
  data.cookies = {{"sid", "secret"}, {"theme", "dark"}};
  data.headers = {{"Authorization", "Bearer x"}, {"Accept", "*/*"}};
  data.parameters = {{"cardNumber", "4111"}, {"q", "shoes"}};
  ctx->addAnalyticsHttpData(data);

  const AnalyticsHttpData& kept = ctx->analyticsHttpData();
  // The first check ties the stored URL to the filter's own result. The next two show that this
  // result really lost the segment and the token, which equality alone would not prove.
  EXPECT_EQ(state_->dataFilters().filterUrl(data.url), kept.url);
  EXPECT_EQ(std::string::npos, kept.url.find("1234"));
  EXPECT_EQ(std::string::npos, kept.url.find("abc"));
  // A filtered name stays and its value becomes "****". User data is treated differently: there
  // the whole entry goes.
  EXPECT_EQ((AnalyticsNameValues{{"sid", "****"}, {"theme", "dark"}}), kept.cookies);
  EXPECT_EQ((AnalyticsNameValues{{"Accept", "*/*"}, {"Authorization", "****"}}), kept.headers);
  EXPECT_EQ((AnalyticsNameValues{{"cardNumber", "****"}, {"q", "shoes"}}), kept.parameters);
  // The fields no filter covers are kept as given.
  EXPECT_EQ("alice", kept.principal);
  EXPECT_EQ("s-1", kept.sessionId);
  EXPECT_EQ((AnalyticsNameValues{{"cart", "3"}}), kept.sessionObjects);
}

// Clearing keeps what adding empty data keeps, also where a URL filter makes
// something of the empty URL.
TEST_F(ContextDataTest, ClearingHttpDataKeepsWhatAddingEmptyDataKeeps) {
  // The second set has a pattern that matches even an empty segment, so a clear that merely
  // blanked the URL would differ from adding empty data.
  const char* const filterSets[] = {
      R"({"dataFilters":[],"urlFilters":[]})",
      R"({"dataFilters":[],"urlFilters":[{"segment":"1","matchPattern":".*","paramPattern":""}]})",
  };
  for (const char* filters : filterSets) {
    SCOPED_TRACE(filters);
    ASSERT_TRUE(state_->filters().reset(filters));
    // Each field compared below gets a value here, so one that survives the clear shows up as a
    // difference.
    AnalyticsHttpData earlier;
    earlier.url = "/earlier";
    earlier.principal = "alice";
    earlier.sessionId = "s-1";
    earlier.sessionObjects["cart"] = "3";
    earlier.uriPathSegments["1"] = "earlier";
    earlier.cookies["theme"] = "dark";
    earlier.headers["Accept"] = "*/*";
    earlier.parameters["q"] = "shoes";
    // Both contexts get the same history and differ in their last step alone, which makes the
    // first the reference for the second.
    auto added = context();
    auto cleared = context();
    added->addAnalyticsHttpData(earlier);
    cleared->addAnalyticsHttpData(earlier);

    added->addAnalyticsHttpData(AnalyticsHttpData());
    cleared->clearAnalyticsHttpData();

    // The expected side is read from the other context rather than written out, so the test holds
    // for whatever the URL filter makes of an empty URL.
    const AnalyticsHttpData& want = added->analyticsHttpData();
    const AnalyticsHttpData& got = cleared->analyticsHttpData();
    EXPECT_EQ(want.url, got.url);
    EXPECT_EQ(want.principal, got.principal);
    EXPECT_EQ(want.sessionId, got.sessionId);
    EXPECT_EQ(want.sessionObjects, got.sessionObjects);
    EXPECT_EQ(want.uriPathSegments, got.uriPathSegments);
    EXPECT_EQ(want.cookies, got.cookies);
    EXPECT_EQ(want.headers, got.headers);
    EXPECT_EQ(want.parameters, got.parameters);
  }
}

// The second "plan" changes the type as well as the value, from text to the number 2.5, so the
// entry is replaced as a whole.
TEST_F(ContextDataTest, UserDataLaterValueWinsAndFilteredNamesAreDropped) {
  ASSERT_TRUE(state_->filters().reset(R"({"dataFilters":[{"appliesTo":"user-data","matchPattern":"^ssn$"}]})"));
  auto ctx = context();
  ctx->addAnalyticsUserData("plan", AnalyticsUserDataValue::text("basic"));
  ctx->addAnalyticsUserData("ssn", AnalyticsUserDataValue::text("123-45"));
  ctx->addAnalyticsUserData("plan", AnalyticsUserDataValue::real(2.5));
  ctx->addAnalyticsUserData("paid", AnalyticsUserDataValue::boolean(true));
  // Comparing the complete map also proves that "ssn" is absent, not just masked, and that "plan"
  // occurs once.
  EXPECT_EQ((AnalyticsUserData{{"paid", AnalyticsUserDataValue::boolean(true)},
                               {"plan", AnalyticsUserDataValue::real(2.5)}}),
            ctx->analyticsUserData());
}

TEST_F(ContextDataTest, ErrorsAndExitCallsAreListedNewestFirst) {
  auto ctx = context();
  EXPECT_FALSE(ctx->hasErrors());
  // The codes 0 and 404 differ so that the joined text below shows each code staying with its own
  // error.
  ctx->reportError("", "First", "", "one", "", "", {}, 0, true, false);
  ctx->reportError("", "Second", "", "two", "", "", {}, 404, true, false);
  ASSERT_EQ(2u, ctx->errorCount());
  std::vector<std::string> names;
  for (const auto& error : ctx->errors()) names.push_back(error.name + ":" + std::to_string(error.httpStatusCode));
  EXPECT_EQ((std::vector<std::string>{"Second:404", "First:0"}), names);

  // The context takes ownership of each call. Both are built with the same arguments, so the
  // numbers 1 and 2 read back below reflect the order of creation.
  ctx->exitCallCreated(std::make_unique<ExitCall>(*ctx, -1));
  ctx->exitCallCreated(std::make_unique<ExitCall>(*ctx, -1));
  std::vector<std::int32_t> sequence;
  for (const auto& call : ctx->exitCalls()) sequence.push_back(call->sequenceNumber());
  EXPECT_EQ((std::vector<std::int32_t>{2, 1}), sequence);
}

}  // namespace
}  // namespace agent
}  // namespace zent
