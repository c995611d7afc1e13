/*
 * Exercises evaluateClassMethodRules, which goes through an ordered rule list for one class and
 * method and reports whether to include it and under which name. The helpers nest from the inside
 * out: a name condition goes into a probe, probes into a rule, and rules into the shared list that
 * the fixture evaluates. Tests then read back the result, the captured trace lines and the number
 * of name lookups. The logger and the lookup counter belong to the fixture, so they add up over
 * several evaluations in one test and start fresh in the next.
 */
#include "app_agent/transactions/class_method_rules.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Config.pb.h"
#include "Instrumentation.pb.h"
#include "agent/log.h"
#include "support/capturing_logger.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;
namespace cfg = ::zentrovalis::pb::Config;
namespace instr = ::zentrovalis::pb::Instrumentation;
using Common = ::zentrovalis::pb::Common::StringMatchCondition;

const std::string kEntry = "NODEJS_WEB";

// An entry point that counts how often each name is asked for.
class FixedClassMethodInfo : public ClassMethodInfo {
 public:
  std::string className = "com.shop.Checkout";
  std::string methodName = "pay";
  std::vector<std::string> interfaces;
  std::vector<std::string> superclasses;
  std::vector<std::string> annotations;
  // Mutable because the getters are const. All five getters share this counter, so a total of 5
  // fits one lookup of each but does not tell which getter was called.
  mutable int calls = 0;

  // The comma operator raises the counter first and then yields the field as the return value.
  std::string getClassName() const override { return ++calls, className; }
  std::string getMethodName() const override { return ++calls, methodName; }
  std::vector<std::string> getInterfaceNames() const override { return ++calls, interfaces; }
  std::vector<std::string> getSuperclassNames() const override { return ++calls, superclasses; }
  std::vector<std::string> getAnnotationNames() const override { return ++calls, annotations; }
};

// Leaves the inversion flag unset; a test that wants "is not" sets it on the returned condition.
Common equals(const std::string& text) {
  Common c;
  c.set_type(Common::EQUALS);
  c.add_matchstrings(text);
  return c;
}

// classType selects which names of the entry point classCondition is held against: the class
// itself, its interfaces, its superclasses or its annotations.
cfg::MatchCondition probe(instr::ClassMatch::Type classType, const Common& classCondition,
                          const Common& methodCondition) {
  cfg::MatchCondition m;
  m.set_type(cfg::MatchCondition::INSTRUMENTATION_PROBE);
  auto* java = m.mutable_instrumentionprobe()->mutable_javadefinition();
  java->mutable_classmatch()->set_type(classType);
  *java->mutable_classmatch()->mutable_classnamecondition() = classCondition;
  *java->mutable_methodmatch()->mutable_methodnamecondition() = methodCondition;
  return m;
}

// The rule's name is what an including rule yields as transactionName. Conditions keep the order
// given, and the default entry point type equals the one the fixture evaluates for, so a rule
// passes that filter unless a test names another type.
cfg::Rule customRule(const std::string& name, cfg::TxCustomRule::Type type, std::vector<cfg::MatchCondition> conditions,
                     const std::string& entryPointType = kEntry) {
  cfg::Rule r;
  r.set_type(cfg::Rule::TX_MATCH_RULE);
  r.mutable_summary()->set_name(name);
  auto* match = r.mutable_txmatchrule();
  match->set_type(cfg::TxMatchRule::CUSTOM);
  auto* custom = match->mutable_txcustomrule();
  custom->set_type(type);
  custom->set_txentrypointtype(entryPointType);
  for (auto& c : conditions) *custom->add_matchconditions() = c;
  return r;
}

std::shared_ptr<const TransactionMatchRules> rules(std::vector<cfg::Rule> list) {
  return std::make_shared<const TransactionMatchRules>(std::move(list));
}

class ClassMethodRulesTest : public ::testing::Test {
 protected:
  // The entry point type is fixed to kEntry here, so a test varies only the rule's side of that
  // comparison.
  ClassMethodRuleResult evaluate(const std::shared_ptr<const TransactionMatchRules>& list) {
    return evaluateClassMethodRules(logger, list, kEntry, info);
  }
  CapturingLogger logger;
  FixedClassMethodInfo info;
};

TEST_F(ClassMethodRulesTest, NoListAsksNothingAndEmptyListLogsNoMatch) {
  const auto none = evaluate(nullptr);
  EXPECT_FALSE(none.included);
  EXPECT_EQ(none.transactionName, "");
  // A null list returns before any getter runs, which also keeps the counter at 0 for the second
  // half of this test.
  EXPECT_EQ(info.calls, 0);
  EXPECT_TRUE(logger.lines().empty());

  // An empty list is not treated like a null one: the names are still read, and the trace line
  // reports them.
  const auto empty = evaluate(rules({}));
  EXPECT_FALSE(empty.included);
  EXPECT_EQ(info.calls, 5);  // each name asked for once
  EXPECT_TRUE(logger.has("agent", LogLevel::TRACE, "No rules matched for class com.shop.Checkout method pay"));
}

TEST_F(ClassMethodRulesTest, ExcludeWhoseMethodFailsGivesWayToALaterInclude) {
  // The class condition holds but "refund" is not "pay", so this rule as a whole does not match
  // and must not decide anything.
  const auto exclude = customRule("skip", cfg::TxCustomRule::EXCLUDE,
                                  {probe(instr::ClassMatch::MATCHES_CLASS, equals("com.shop.Checkout"), equals("refund"))});
  const auto include = customRule("Checkout payment", cfg::TxCustomRule::INCLUDE,
                                  {probe(instr::ClassMatch::MATCHES_CLASS, equals("com.shop.Checkout"), equals("pay"))});
  const auto result = evaluate(rules({exclude, include}));
  EXPECT_TRUE(result.included);
  EXPECT_EQ(result.transactionName, "Checkout payment");
  // Two rules were tested, yet the count stays at 5: names are fetched once for an evaluation and
  // not again for each rule.
  EXPECT_EQ(info.calls, 5);
  const auto lines = logger.lines();
  // One line in total means the rule that failed left no trace of its own.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].channel, "agent");
  EXPECT_EQ(lines[0].level, LogLevel::TRACE);
  // Searching backwards from position 0 can only hit at 0, so this is a prefix test. The whole
  // text is printed when it fails.
  EXPECT_EQ(lines[0].text.rfind("Including BT according to the rule {type: INSTRUMENTATION_PROBE", 0), 0u) << lines[0].text;
  EXPECT_NE(lines[0].text.find("\"pay\""), std::string::npos);
  // The condition has to be printed on a single line; a message dumped in multi-line form would
  // fail here.
  EXPECT_EQ(lines[0].text.find('\n'), std::string::npos);
  EXPECT_NE(lines[0].text.find("} class com.shop.Checkout method pay"), std::string::npos);
}

TEST_F(ClassMethodRulesTest, FirstMatchingExcludeDecides) {
  const auto exclude = customRule("skip", cfg::TxCustomRule::EXCLUDE,
                                  {probe(instr::ClassMatch::MATCHES_CLASS, equals("com.shop.Checkout"), equals("pay"))});
  const auto include = customRule("named", cfg::TxCustomRule::INCLUDE,
                                  {probe(instr::ClassMatch::MATCHES_CLASS, equals("com.shop.Checkout"), equals("pay"))});
  // Both rules match the same class and method, so only their order decides. Swapping them would
  // include the call as "named".
  const auto result = evaluate(rules({exclude, include}));
  EXPECT_FALSE(result.included);
  // The excluding rule's own name, "skip", is not handed back as a transaction name.
  EXPECT_EQ(result.transactionName, "");
  ASSERT_EQ(logger.lines().size(), 1u);
  EXPECT_EQ(logger.lines()[0].text.rfind("Excluding BT according to the rule {", 0), 0u);
}

TEST_F(ClassMethodRulesTest, RulesOutsideTheFiltersAreNeverTested) {
  // Every rule below carries this matching condition and breaks just one filter: entry point type,
  // match type, rule type or condition type. If one filter were dropped, its rule would match and
  // the result would be included.
  const auto matching = probe(instr::ClassMatch::MATCHES_CLASS, equals("com.shop.Checkout"), equals("pay"));
  auto otherEntry = customRule("other entry", cfg::TxCustomRule::INCLUDE, {matching}, "NODEJS_OTHER");
  auto automatic = customRule("automatic", cfg::TxCustomRule::INCLUDE, {matching});
  automatic.mutable_txmatchrule()->set_type(cfg::TxMatchRule::AUTOMATIC_DISCOVERY);
  auto backend = customRule("backend", cfg::TxCustomRule::INCLUDE, {matching});
  backend.set_type(cfg::Rule::BACKEND);
  auto httpCondition = matching;
  httpCondition.set_type(cfg::MatchCondition::HTTP);
  const auto http = customRule("http", cfg::TxCustomRule::INCLUDE, {httpCondition});
  const auto result = evaluate(rules({otherEntry, automatic, backend, http}));
  EXPECT_FALSE(result.included);
  EXPECT_TRUE(logger.has("agent", LogLevel::TRACE, "No rules matched for class com.shop.Checkout method pay"));
}

TEST_F(ClassMethodRulesTest, ClassTestByType) {
  // The lists and the class name share no entry, so a test against the wrong list shows up:
  // "Runnable" is an interface and must fail as a superclass. "com.shop.Payable" stands second, so
  // looking at the first interface alone would not be enough.
  info.interfaces = {"Runnable", "com.shop.Payable"};
  info.superclasses = {"com.shop.Base"};
  info.annotations = {"Transactional"};
  struct Case {
    instr::ClassMatch::Type type;
    std::string className;
    bool included;
  };
  // The last row uses a class type other than the four named ones; it must not match even though
  // the class name is right.
  const Case cases[] = {
      {instr::ClassMatch::MATCHES_CLASS, "com.shop.Checkout", true},
      {instr::ClassMatch::MATCHES_CLASS, "com.shop.checkout", false},  // case counts
      {instr::ClassMatch::IMPLEMENTS_INTERFACE, "com.shop.Payable", true},
      {instr::ClassMatch::IMPLEMENTS_INTERFACE, "com.shop.Checkout", false},
      {instr::ClassMatch::INHERITS_CLASS, "com.shop.Base", true},
      {instr::ClassMatch::INHERITS_CLASS, "Runnable", false},
      {instr::ClassMatch::HAS_ANNOTATION, "Transactional", true},
      {instr::ClassMatch::HAS_ANNOTATION, "com.shop.Base", false},
      {static_cast<instr::ClassMatch::Type>(9), "com.shop.Checkout", false},
  };
  for (const auto& c : cases) {
    const auto result = evaluate(
        rules({customRule("named", cfg::TxCustomRule::INCLUDE, {probe(c.type, equals(c.className), equals("pay"))})}));
    EXPECT_EQ(result.included, c.included) << c.type << " " << c.className;
  }
}

TEST_F(ClassMethodRulesTest, ImplementsInterfaceWithoutInterfacesNeverMatchesEvenInverted) {
  auto anything = equals("x");
  anything.set_isnot(true);  // would match every name there is
  // The fixture's interface list is empty here. Inversion applies to each name tested, not to the
  // outcome for the list, so with no name to test there is no match; negating the final answer
  // instead would include the call.
  const auto result = evaluate(rules(
      {customRule("named", cfg::TxCustomRule::INCLUDE, {probe(instr::ClassMatch::IMPLEMENTS_INTERFACE, anything, equals("pay"))})}));
  EXPECT_FALSE(result.included);
}

TEST_F(ClassMethodRulesTest, LaterConditionOfTheSameRuleCanMatch) {
  // Conditions of one rule are alternatives: the first fails on the class name, and the second is
  // enough for the rule to match.
  const auto rule = customRule("second",
                               cfg::TxCustomRule::INCLUDE,
                               {probe(instr::ClassMatch::MATCHES_CLASS, equals("com.other.Thing"), equals("pay")),
                                probe(instr::ClassMatch::MATCHES_CLASS, equals("com.shop.Checkout"), equals("pay"))});
  const auto result = evaluate(rules({rule}));
  EXPECT_TRUE(result.included);
  EXPECT_EQ(result.transactionName, "second");
}

}  // namespace
}  // namespace agent
}  // namespace zent
