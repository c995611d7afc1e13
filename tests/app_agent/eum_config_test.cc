#include "app_agent/eum_config.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/function/function_base.hpp>
#include <gtest/gtest.h>

#include "DTOProtocolBuffers.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/bounded_regex.h"
#include "agent/protobuf_util.h"
#include "support/capturing_logger.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;
using com::corvanthine::ee::dto::pb::ServletMatchRule;

// A request as the accessor shows it, with the calls made to it.
struct FakeRequest {
  std::map<std::string, std::string> values;  // "PATH", "METHOD"
  std::vector<std::pair<std::string, std::string>> calls;

  RequestDataAccessor accessor() {
    return [this](const char* kind, const char* key) {
      calls.emplace_back(kind, key);
      std::unordered_map<std::string, std::string> answer;
      const auto it = values.find(key);
      if (it != values.end()) answer[key] = it->second;
      return answer;
    };
  }
};

// A rule; an empty uri or method text leaves that part out.
void addRule(google::protobuf::RepeatedPtrField<ServletMatchRule>* rules, const std::string& uriStartsWith,
             const std::string& method) {
  ServletMatchRule* rule = rules->Add();
  if (!uriStartsWith.empty()) {
    rule->mutable_uri()->set_matchtype("STARTSWITH");
    rule->mutable_uri()->set_matchpattern(uriStartsWith);
  }
  if (!method.empty()) rule->set_httpmethod(method);
}

class EumConfigTest : public ::testing::Test {
 protected:
  bool enabledFor(const std::string& path, const std::string& method) {
    FakeRequest request{{{"PATH", path}, {"METHOD", method}}, {}};
    return eum_.isEnabledFor(request.accessor());
  }

  CapturingLogger logger_;
  EumConfig eum_{logger_};
  EUMConfiguration config_;
};

TEST_F(EumConfigTest, UnconfiguredIsOff) {
  EXPECT_FALSE(eum_.enabled());
  EXPECT_EQ(eum_.globalAccountName(), "");
  EXPECT_FALSE(enabledFor("/a", "GET"));
}

TEST_F(EumConfigTest, EnabledWithoutRulesTakesEveryRequest) {
  config_.set_enabled(true);
  config_.set_globalaccountname("acme_1a2b");
  eum_.update(config_);
  EXPECT_EQ(eum_.globalAccountName(), "acme_1a2b");
  EXPECT_TRUE(enabledFor("/a", "GET"));
  EXPECT_TRUE(eum_.isEnabledFor(RequestDataAccessor()));  // no rule asks the accessor
}

TEST_F(EumConfigTest, RuleTable) {
  config_.set_enabled(true);
  addRule(config_.mutable_btexcluderules(), "/admin", "GET");
  addRule(config_.mutable_btexcluderules(), "/health", "");   // no method: never matches
  addRule(config_.mutable_btexcluderules(), "", "DELETE");    // no uri: never matches
  addRule(config_.mutable_btincluderules(), "/admin", "POST");
  addRule(config_.mutable_btincluderules(), "/shop", "GET");
  eum_.update(config_);

  const struct {
    const char* path;
    const char* method;
    bool enabled;
  } cases[] = {
      {"/admin/users", "GET", false},  // excluded
      {"/admin/users", "POST", true},  // the exclude rule's method differs; include matches
      {"/admin/users", "get", true},   // methods compare exactly
      {"/health", "GET", true},        // a rule with only a uri excludes nothing
      {"/x", "DELETE", true},          // a rule with only a method excludes nothing
      {"", "GET", true},               // an empty path never matches
      {"/admin", "", true},            // an empty method never matches
      {"/other", "PUT", true},         // include rules do not narrow
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.method);
    EXPECT_EQ(enabledFor(c.path, c.method), c.enabled);
  }

  FakeRequest noPath{{{"METHOD", "GET"}}, {}};
  EXPECT_TRUE(eum_.isEnabledFor(noPath.accessor()));
}

// The rules' searches of one request share one budget: past it the
// remaining rules give up at once (an exclude rule then excludes nothing),
// with one warning per request.
TEST_F(EumConfigTest, OneBudgetForTheRulesOfARequest) {
  config_.set_enabled(true);
  for (int i = 0; i < 40; ++i) {
    ServletMatchRule* rule = config_.add_btexcluderules();
    rule->mutable_uri()->set_matchtype("REGEX");
    rule->mutable_uri()->set_matchpattern("^/(a+)+" + std::to_string(i) + "$");
    rule->set_httpmethod("GET");
  }
  eum_.update(config_);
  const std::string path = "/" + std::string(1000, 'a') + "!";
  for (std::size_t request = 1; request <= 2; ++request) {
    EXPECT_TRUE(enabledFor(path, "GET"));
    EXPECT_EQ(logger_.countContaining("could not be searched within the limits"),
              kRegexOperationBudget / kRegexStepBudget - 1);
    EXPECT_EQ(logger_.countContaining("Regular expressions of the EUM rules of a request used up"), request);
  }
}

TEST_F(EumConfigTest, ExcludeRulesComeBeforeIncludeRules) {
  config_.set_enabled(true);
  addRule(config_.mutable_btincluderules(), "/a", "GET");
  addRule(config_.mutable_btexcluderules(), "/a", "GET");
  eum_.update(config_);
  EXPECT_FALSE(enabledFor("/a", "GET"));
}

TEST_F(EumConfigTest, AccessorAskedForEachPartPathFirst) {
  config_.set_enabled(true);
  addRule(config_.mutable_btexcluderules(), "/a", "GET");
  addRule(config_.mutable_btexcluderules(), "", "PUT");
  eum_.update(config_);
  FakeRequest request{{{"PATH", "/b"}, {"METHOD", "GET"}}, {}};
  EXPECT_TRUE(eum_.matchRequest(request.accessor()));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"REQUEST", "PATH"}, {"REQUEST", "METHOD"}, {"REQUEST", "METHOD"}};
  EXPECT_EQ(request.calls, expected);
  EXPECT_TRUE(logger_.has("agent", LogLevel::TRACE, "Exclude rule is " + renderMessage(config_.btexcluderules(0))));
  EXPECT_THROW(eum_.isEnabledFor(RequestDataAccessor()), boost::bad_function_call);
}

TEST_F(EumConfigTest, UpdateReplacesAndReportsEnabledChanges) {
  config_.set_enabled(false);
  EXPECT_FALSE(eum_.update(config_));
  config_.set_enabled(true);
  addRule(config_.mutable_btexcluderules(), "/a", "GET");
  EXPECT_TRUE(eum_.update(config_));
  EXPECT_FALSE(eum_.update(config_));
  EXPECT_FALSE(enabledFor("/a", "GET"));

  EUMConfiguration next;  // no rules, no account name: nothing of the old one stays
  next.set_enabled(true);
  EXPECT_FALSE(eum_.update(next));
  EXPECT_TRUE(enabledFor("/a", "GET"));
  next.set_enabled(false);
  EXPECT_TRUE(eum_.update(next));
  EXPECT_FALSE(enabledFor("/a", "GET"));
}

// The accessor runs JavaScript, which can deliver a configuration answer: a
// walk that started keeps the rules it started with, and the next request
// sees the new ones.
TEST_F(EumConfigTest, AnUpdateFromInsideTheAccessorLeavesTheWalkItsRules) {
  config_.set_enabled(true);
  addRule(config_.mutable_btexcluderules(), "/a", "GET");
  addRule(config_.mutable_btexcluderules(), "/b", "GET");
  eum_.update(config_);
  EUMConfiguration next;
  next.set_enabled(true);
  addRule(next.mutable_btexcluderules(), "/c", "PUT");
  int updates = 0;
  const RequestDataAccessor updating = [&](const char*, const char* key) {
    // Each read replaces the rules (a new vector and message every time).
    eum_.update(updates++ % 2 == 0 ? next : config_);
    std::unordered_map<std::string, std::string> answer;
    answer[key] = std::string(key) == "PATH" ? "/b" : "GET";
    return answer;
  };
  EXPECT_FALSE(eum_.matchRequest(updating));  // the second rule of the first configuration
  EXPECT_EQ(updates, 4);
  eum_.update(next);
  EXPECT_TRUE(enabledFor("/b", "GET"));
  EXPECT_FALSE(enabledFor("/c", "PUT"));
}

TEST_F(EumConfigTest, ClientRequestGuidsArePrefixPlusCounter) {
  const std::string prefix = eum_.clientRequestGuidPrefix();
  EXPECT_EQ(prefix.size(), 36u);
  EXPECT_EQ(eum_.clientRequestCounter(), 0);
  EXPECT_EQ(eum_.nextClientRequestGuid(), prefix + "1");
  EXPECT_EQ(eum_.nextClientRequestGuid(), prefix + "2");
  EXPECT_EQ(eum_.clientRequestCounter(), 2);
  EumConfig other(logger_);
  EXPECT_NE(other.clientRequestGuidPrefix(), prefix);
}

}  // namespace
}  // namespace agent
}  // namespace zent
