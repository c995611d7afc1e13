/*
 * Checks how AppAgentState turns an array of naming rules into what it publishes: their order, the
 * log lines, and whether the delegate hears of a change in the POCO rules. Tests describe rules as
 * RuleSpec values, makeRule and ruleArr turn them into protobuf messages, and the fixture's update
 * hands the array to the state together with a recording delegate. Results are read back through
 * namingRules, pocoRuleVersions, the delegate's counter and the captured log. The state carries
 * over between updates within a test, so their order matters.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Config.pb.h"
#include "agent/log.h"
#include "app_agent/app_agent_info.h"
#include "app_agent/app_agent_state.h"
#include "app_agent/snapshots/deferred_release_queue.h"
#include "support/capturing_logger.h"
#include "support/recording_app_agent_delegate.h"
#include "support/test_app_agent.h"

namespace zent {
namespace agent {
namespace {

namespace pbc = ::zentrovalis::pb::Config;
using testing::CapturingLogger;
using testing::RecordingAppAgentDelegate;

enum class Match { AUTO, CUSTOM, BARE };  // BARE: no txMatchRule at all
enum class Custom { NONE, INCLUDE, EXCLUDE };

// The defaults give a custom include rule with priority 0 and one action, so a test sets just the
// fields it is about. With BARE, makeRule returns before it reads custom, entryPointType and
// actions; with Custom::NONE it returns before the last two.
struct RuleSpec {
  std::string name;
  Match match = Match::CUSTOM;
  Custom custom = Custom::INCLUDE;
  bool hasPriority = true;
  std::int32_t priority = 0;
  std::string entryPointType = "NODEJS_WEB";
  std::int64_t updatedOn = 0;
  int actions = 1;
};

pbc::Rule makeRule(const RuleSpec& spec) {
  pbc::Rule rule;
  auto* summary = rule.mutable_summary();
  summary->set_id("id-" + spec.name);
  summary->set_type("RULE");
  summary->set_accountid("1");
  summary->set_name(spec.name);
  summary->set_description("about " + spec.name);
  summary->set_updatedon(spec.updatedOn);
  // Skipped rather than set to 0, so that a rule can reach the state with the field never
  // assigned.
  if (spec.hasPriority) rule.set_priority(spec.priority);
  if (spec.match == Match::BARE) return rule;
  auto* match = rule.mutable_txmatchrule();
  match->set_type(spec.match == Match::CUSTOM ? pbc::TxMatchRule::CUSTOM : pbc::TxMatchRule::AUTOMATIC_DISCOVERY);
  if (spec.custom == Custom::NONE) return rule;
  auto* custom = match->mutable_txcustomrule();
  custom->set_type(spec.custom == Custom::EXCLUDE ? pbc::TxCustomRule::EXCLUDE : pbc::TxCustomRule::INCLUDE);
  custom->set_txentrypointtype(spec.entryPointType);
  for (int i = 0; i < spec.actions; ++i) custom->add_actions()->set_type(pbc::Action::HTTP_SPLIT);
  return rule;
}

// Keeps the order of specs, which stands for the controller's order when priorities tie. The
// caller owns the array until update passes it to the state.
std::unique_ptr<NamingRuleArr> ruleArr(const std::vector<RuleSpec>& specs) {
  auto rules = std::make_unique<NamingRuleArr>();
  for (const RuleSpec& spec : specs) *rules->add_rules() = makeRule(spec);
  return rules;
}

// The defaults left in place make this a custom include rule, the kind whose upper-case POCO entry
// point the state tracks by name and update time.
RuleSpec poco(const std::string& name, std::int64_t updatedOn, std::int32_t priority = 0) {
  RuleSpec spec{name};
  spec.entryPointType = "POCO";
  spec.updatedOn = updatedOn;
  spec.priority = priority;
  return spec;
}
RuleSpec other(const std::string& name) { return RuleSpec{name}; }

class NamingConfigurationTest : public ::testing::Test {
 protected:
  void update(const std::vector<RuleSpec>& specs) { state_->updateNamingConfiguration(ruleArr(specs), &delegate_); }

  // Gives an empty list for a null namingRules as well as for an empty array, so a test that must
  // tell the two apart checks the pointer itself.
  std::vector<std::string> publishedNames() const {
    std::vector<std::string> names;
    const auto published = state_->namingRules();
    if (!published) return names;
    for (const auto& rule : published->rules().rules()) names.push_back(rule.summary().name());
    return names;
  }

  AppAgentInfo info_ = testing::testAppAgentInfo();
  CapturingLogger logger_;
  RecordingAppAgentDelegate delegate_;
  // Declared last, so that the members passed to its constructor are built before it and destroyed
  // after it.
  std::unique_ptr<AppAgentState> state_ = std::make_unique<AppAgentState>(
      info_, logger_, delegate_, false, std::make_shared<DeferredReleaseQueue>());
};

TEST_F(NamingConfigurationTest, RulesArePublishedInPriorityOrder) {
  RuleSpec autoHigh{"auto-high", Match::AUTO};
  autoHigh.priority = 1000;
  RuleSpec autoExclude{"auto-exclude", Match::AUTO, Custom::EXCLUDE};
  RuleSpec includeHigh{"include-100"};
  includeHigh.priority = 100;
  RuleSpec excludeLow{"exclude-1", Match::CUSTOM, Custom::EXCLUDE};
  // Far below include-100's 100, so its first place shows that exclusion outweighs priority among
  // custom rules.
  excludeLow.priority = 1;
  RuleSpec tieA{"tie-a"};
  tieA.priority = 5;
  RuleSpec tieB{"tie-b"};
  tieB.priority = 5;
  RuleSpec unset{"no-priority"};
  unset.hasPriority = false;
  RuleSpec negative{"negative"};
  negative.priority = -3;
  // Without a match rule it does not count as custom, so its 7 does not put it ahead of tie-a's 5.
  RuleSpec bare{"bare", Match::BARE};
  bare.priority = 7;
  RuleSpec noCustomPart{"custom-without-part", Match::CUSTOM, Custom::NONE};
  noCustomPart.priority = 2;

  // no-priority lands between custom-without-part at 2 and negative at -3, as an explicit 0 would.
  // auto-high stays behind the custom rules despite its 1000.
  update({autoHigh, negative, tieA, bare, includeHigh, unset, excludeLow, autoExclude, tieB, noCustomPart});

  // Custom exclude, then custom include (a custom rule without its custom
  // part is an include) by descending signed priority, controller order on
  // ties; then the other rules, excludes first.
  const std::vector<std::string> expected = {"exclude-1",   "include-100",  "tie-a",        "tie-b",
                                             "custom-without-part", "no-priority", "negative", "auto-exclude",
                                             "auto-high",   "bare"};
  EXPECT_EQ(publishedNames(), expected);
}

TEST_F(NamingConfigurationTest, LogsTheRulesAndWarnsAboutExtraActionsOnCustomRulesOnly) {
  RuleSpec many{"many"};
  many.actions = 3;
  RuleSpec autoMany{"auto-many", Match::AUTO, Custom::EXCLUDE};
  autoMany.actions = 3;
  update({many, autoMany});

  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::DEBUG,
                          "Successfully parsed naming configuration, with the following rules in order of priority:"));
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::DEBUG, "Rule id-many: many (about many)"));
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::WARN,
                          "Rule many has 3 actions; only the first one will be used for naming"));
  // auto-many has three actions as well, so the missing warning cannot be put down to its action
  // count.
  EXPECT_FALSE(logger_.contains("Rule auto-many has"));
  EXPECT_TRUE(logger_.contains("Raw rule protobuf data: {"));
  // Published unchanged, every action included.
  EXPECT_EQ(state_->namingRules()->rules().rules(0).txmatchrule().txcustomrule().actions_size(), 3);
}

TEST_F(NamingConfigurationTest, PocoChangesAreReported) {
  // Two near misses: this one is custom but spelled in lower case, the next has the right spelling
  // but is not custom.
  RuleSpec lowerCase = poco("lower", 1);
  lowerCase.entryPointType = "poco";
  RuleSpec autoPoco{"auto-poco", Match::AUTO, Custom::EXCLUDE};
  autoPoco.entryPointType = "POCO";

  struct Row {
    const char* what;
    std::vector<RuleSpec> rules;
    bool changed;
    std::size_t versions;
  };
  // The rows run against one state, each compared with what the row before left, so they cannot be
  // reordered. Swapping p1 and p2 is no change, while moving p1 from 10 to 11 is. Two rules named
  // dup give one version entry, and sending the same pair again still counts as a change.
  const std::vector<Row> rows = {
      {"no POCO rules on a state that never had any", {other("a")}, false, 0},
      {"letter case and automatic rules are not POCO", {lowerCase, autoPoco}, false, 0},
      {"the first POCO rules", {poco("p1", 10), poco("p2", 20)}, true, 2},
      {"the same rules again", {poco("p2", 20), poco("p1", 10)}, false, 2},
      {"only other rules changed", {poco("p1", 10), poco("p2", 20), other("b")}, false, 2},
      {"a POCO rule updated", {poco("p1", 11), poco("p2", 20)}, true, 2},
      {"a POCO rule renamed", {poco("p1", 11), poco("p3", 20)}, true, 2},
      {"duplicate names", {poco("dup", 1, 9), poco("dup", 2, 1)}, true, 1},
      {"duplicate names again", {poco("dup", 1, 9), poco("dup", 2, 1)}, true, 1},
      {"all POCO rules removed", {other("a")}, true, 0},
      {"an empty array", {}, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The counter runs on over the rows, so each row is judged by the difference.
    const int before = delegate_.namingChanges;
    update(row.rules);
    EXPECT_EQ(delegate_.namingChanges - before, row.changed ? 1 : 0);
    EXPECT_EQ(state_->pocoRuleVersions().size(), row.versions);
    ASSERT_NE(state_->namingRules(), nullptr) << "every update is published";
    EXPECT_EQ(state_->namingRules()->rules().rules_size(), static_cast<int>(row.rules.size()));
  }
  // Of two rules with one name, the higher-priority one's time is kept.
  update({poco("dup", 2, 1), poco("dup", 1, 9)});
  // The priority 1 rule with time 2 comes first in the array and the priority 9 rule with time 1
  // second. Getting 1 shows that neither position nor the newer time decides.
  EXPECT_EQ(state_->pocoRuleVersions().at("dup"), 1);
}

TEST_F(NamingConfigurationTest, AnEmptyArrayIsPublishedAndReadersKeepTheirCopy) {
  update({other("a")});
  // An update replaces the published rules instead of editing them, so this holder still sees rule
  // a afterwards.
  const auto held = state_->namingRules();
  update({});
  ASSERT_NE(state_->namingRules(), nullptr);
  EXPECT_EQ(state_->namingRules()->rules().rules_size(), 0);
  EXPECT_EQ(held->rules().rules(0).summary().name(), "a");
  // A null array with a null delegate is accepted, and an empty rule set, not a null pointer, is
  // still published afterwards.
  state_->updateNamingConfiguration(nullptr, nullptr);
  EXPECT_EQ(state_->namingRules()->rules().rules_size(), 0);
}

}  // namespace
}  // namespace agent
}  // namespace zent
