/*
 * Builds protobuf expression trees, compiles each against a logger and a rule label, and evaluates
 * the result against a set of identifying properties. A value is either a 64-bit integer, which
 * also carries truth values, or a named list of strings, and the tests pin down how the two kinds
 * compare, order and read as conditions. The fixture's helper compiles anew for each call, so
 * tests about how often something is reported hold their own CompiledExpression and evaluate it
 * repeatedly. Reports are read back from the capturing logger, which collects lines until a test
 * clears it.
 */
#include "app_agent/naming/expression_evaluator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "Common.pb.h"
#include "Instrumentation.pb.h"
#include "agent/bounded_regex.h"
#include "agent/log.h"
#include "app_agent/backends/identifying_properties.h"
#include "support/capturing_logger.h"
#include "support/expression_nodes.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;
using namespace testing::expr;

// The name takes part in equality and order, so expected lists must give it: "_default" where the
// text came from a literal, the upper-cased property name where it came from an entity.
StringListValue list(const std::string& name, std::vector<std::string> values) {
  return StringListValue{name, std::move(values)};
}
ExpressionValue value(const StringListValue& l) { return ExpressionValue(l); }
ExpressionValue value(std::int64_t i) { return ExpressionValue(i); }

class ExpressionEvaluatorTest : public ::testing::Test {
 protected:
  // The compiled expression lives for this call only. A failing node is therefore reported again
  // by the next call with the same tree, which matters to tests that count reports.
  ExpressionValue eval(const Node& node) {
    CompiledExpression compiled(node, logger_, "rule-1");
    return ExpressionEvaluator::evaluate(compiled, properties_);
  }
  bool truth(const Node& node) { return isTrue(eval(node)); }
  // Counts over everything captured since the last clear, so a later expectation has to include
  // earlier reports. It looks for the assertion text and not the level, so warnings about patterns
  // are left out.
  std::size_t assertions() const {
    std::size_t n = 0;
    for (const auto& line : logger_.lines())
      if (line.text.find("Assertion \"false\" failed") != std::string::npos) ++n;
    return n;
  }

  CapturingLogger logger_;
  IdentifyingProperties properties_;
};

// An integer is true unless it is 0. A list needs a name and a non-empty first value: {"", "v"} is
// false although a later value has text, and a list with an empty name is false whatever this test
// puts in it.
TEST(ExpressionValueTest, TruthOfEachKind) {
  EXPECT_FALSE(isTrue(ExpressionValue()));
  EXPECT_TRUE(isTrue(value(5)));
  EXPECT_TRUE(isTrue(value(-1)));
  EXPECT_FALSE(isTrue(value(0)));
  EXPECT_TRUE(isTrue(value(list("N", {"v"}))));
  EXPECT_FALSE(isTrue(value(list("", {"v"}))));
  EXPECT_FALSE(isTrue(value(list("N", {}))));
  EXPECT_FALSE(isTrue(value(list("N", {"", "v"}))));
  ExpressionValue v;
  // A bool has to land in the integer kind. True is stored as 1, and asking the same value for a
  // list throws.
  v = true;
  EXPECT_EQ(v, value(1));
  EXPECT_THROW(boost::get<StringListValue>(v), boost::bad_get);
}

// An integer sorts before a list even if the list is empty and unnamed, so the kind decides before
// any content is looked at. Within lists the name decides first, then the values from the front.
TEST(ExpressionValueTest, OrderWithinAndAcrossKinds) {
  EXPECT_TRUE(value(-5) < value(3));
  EXPECT_TRUE(value(std::int64_t{1}) < value(list("", {})));
  EXPECT_FALSE(value(list("", {})) < value(std::int64_t{1}));
  // The text "1" is not converted to a number, so values of different kinds are unequal even when
  // they would print alike.
  EXPECT_FALSE(value(std::int64_t{1}) == value(list("_default", {"1"})));
  EXPECT_TRUE(value(list("A", {"z"})) < value(list("B", {"a"})));           // name first
  EXPECT_TRUE(value(list("A", {"a"})) < value(list("A", {"a", "b"})));      // shorter prefix first
  EXPECT_TRUE(value(list("A", {"Z"})) < value(list("A", {"a"})));           // case-sensitive
  // The two bytes are one accented letter in UTF-8. The first is 0xC3, which is 195 unsigned but
  // -61 as a signed char, so a signed comparison would wrongly place it before 'a' at 97.
  EXPECT_TRUE(value(list("A", {"a"})) < value(list("A", {"\xC3\xA9"})));    // unsigned bytes
  EXPECT_EQ(value(list("A", {"a", "b"})), value(list("A", {"a", "b"})));
}

TEST_F(ExpressionEvaluatorTest, Comparisons) {
  // Stored in upper case and looked up below as both "HOST" and "host"; both lookups yield a list
  // named HOST.
  properties_.set("HOST", "h");
  struct Case {
    const char* label;
    Node node;
    bool want;
  };
  // The first case is false because the names differ: the property gives HOST with "h", the
  // literal gives _default with "h". Comparisons of an integer with a text follow the order of
  // kinds, so 100 < "" holds. Without operands both sides count as equal, so EQUALS gives 1 and
  // NOT_EQUALS gives 0.
  const Case cases[] = {
      {"property vs literal of same text", compare(Node::EQUALS, entity("host"), str("h")), false},
      {"literal vs literal", compare(Node::EQUALS, str("h"), str("h")), true},
      {"property vs property", compare(Node::EQUALS, entity("HOST"), entity("host")), true},
      {"integer 1 vs text 1", compare(Node::EQUALS, integer(1), str("1")), false},
      {"integer vs integer", compare(Node::EQUALS, integer(7), integer(7)), true},
      {"not equals across kinds", compare(Node::NOT_EQUALS, integer(1), str("1")), true},
      {"LT integer < list", compare(Node::LT, integer(100), str("")), true},
      {"GT integer > list", compare(Node::GT, integer(100), str("")), false},
      {"LE integer <= list", compare(Node::LE, integer(100), str("")), true},
      {"GE integer >= list", compare(Node::GE, integer(100), str("")), false},
      {"LT integers", compare(Node::LT, integer(-3), integer(2)), true},
      {"LE equal integers", compare(Node::LE, integer(2), integer(2)), true},
      {"GE equal integers", compare(Node::GE, integer(2), integer(2)), true},
      {"GT texts", compare(Node::GT, str("b"), str("a")), true},
      {"comparison of truth values", compare(Node::EQUALS, compare(Node::LT, integer(1), integer(2)), integer(1)),
       true},
      {"EQUALS without operands", typed(Node::EQUALS), true},
      {"NOT_EQUALS without operands", typed(Node::NOT_EQUALS), false},
  };
  for (const auto& c : cases) {
    const ExpressionValue v = eval(c.node);
    // The kind is asserted first because boost::get throws on the wrong one, which would end the
    // test without naming the case. The next check wants exactly 0 or 1, not just something true.
    ASSERT_EQ(v.which(), kIntegerKind) << c.label;
    EXPECT_EQ(boost::get<std::int64_t>(v), c.want ? 1 : 0) << c.label;
  }
  EXPECT_EQ(assertions(), 0u);
}

TEST_F(ExpressionEvaluatorTest, LiteralsAsConditions) {
  EXPECT_TRUE(truth(integer(5)));
  EXPECT_FALSE(truth(integer(0)));
  // The literal is a list holding one empty value, not an empty list; it is false because that
  // first value is empty.
  EXPECT_FALSE(truth(str("")));
  EXPECT_TRUE(truth(str("x")));
  EXPECT_EQ(eval(integer(-42)), value(-42));
  EXPECT_EQ(eval(str("t")), value(list("_default", {"t"})));
  EXPECT_EQ(eval(Node()), value(list("_default", {""})));  // default type is STRING
}

// Without operands, "and" is true and "or" is false, so adding a first operand leaves the result
// to that operand.
TEST_F(ExpressionEvaluatorTest, LogicalOperatorsShortCircuit) {
  EXPECT_TRUE(truth(andOf({})));
  EXPECT_FALSE(truth(orOf({})));
  EXPECT_TRUE(truth(andOf({integer(1), str("x")})));
  EXPECT_FALSE(truth(andOf({integer(1), str("")})));
  EXPECT_TRUE(truth(orOf({str(""), integer(3)})));
  EXPECT_FALSE(truth(notOf(integer(1))));
  EXPECT_TRUE(truth(notOf(str(""))));
  // Negation yields 0 or 1 and does not keep the operand's number, so 7 becomes 0.
  EXPECT_EQ(eval(notOf(integer(7))), value(0));

  // The operand after the deciding one is never evaluated, so never reported.
  EXPECT_FALSE(truth(andOf({integer(0), typed(Node::XPATH)})));
  EXPECT_TRUE(truth(orOf({integer(1), typed(Node::XML_BINDING)})));
  EXPECT_EQ(assertions(), 0u);
  // Here the first operand does not decide, so the XPATH node is reached, counts as false and
  // leaves one report. This also shows that the zero count before it came from skipping and not
  // from silence.
  EXPECT_FALSE(truth(andOf({integer(1), typed(Node::XPATH)})));
  EXPECT_EQ(assertions(), 1u);
}

TEST_F(ExpressionEvaluatorTest, EntityLookup) {
  properties_.set("host", "example");
  properties_.set("my prop", "c");
  // The result carries the upper-cased name however the property was set or asked for; the value
  // keeps its own case.
  EXPECT_EQ(eval(entity("host")), value(list("HOST", {"example"})));
  EXPECT_EQ(eval(entity("My Prop")), value(list("MY PROP", {"c"})));
  // A missing property is an ordinary outcome: an unnamed list with one empty value, which reads
  // as false and is not reported. A failing node would give the integer 0 instead.
  EXPECT_EQ(eval(entity("PORT")), value(list("", {""})));
  EXPECT_FALSE(truth(entity("PORT")));
  EXPECT_EQ(assertions(), 0u);
}

TEST_F(ExpressionEvaluatorTest, ReportedCases) {
  using EC = ::zentrovalis::pb::Instrumentation::EntityCollector;
  Node noEntity;
  noEntity.set_type(Node::ENTITY);  // entityValue absent: RETURN_VALUE
  struct Case {
    Node node;
    const char* message;
  };
  // An operand of the wrong kind is not converted: an integer 1 given to a string match, merge,
  // split or capture is reported and the node yields 0. The entity cases show the same for
  // collector types that have no evaluation here, and the cast number 11 ends in the branch for
  // unhandled types.
  const Case cases[] = {
      {stringMatch(condition(::zentrovalis::pb::Common::StringMatchCondition::EQUALS, {"1"}), integer(1)),
       "StringMatch expressions should evaluate to a string"},
      {merge(integer(1), ","), "MERGE expressions should evaluate to a vector of strings"},
      {split(integer(1), ",", Segments::FIRST, -1), "SPLIT expressions should evaluate to a string"},
      {regexCapture(integer(1), ".*", {}), "Regex expressions should evaluate to a string"},
      {typed(Node::XPATH), "XPATH evaluation not implemented"},
      {typed(Node::XML_BINDING), "XML_BINDING evaluation not implemented"},
      {noEntity, "ENTITY evaluation not implemented"},
      {entity("x", EC::INVOKED_OBJECT), "ENTITY evaluation not implemented"},
      {entity("x", EC::PARAMETER), "ENTITY evaluation not implemented"},
      {entity("x", EC::FIELD), "invalid entity subtype"},
      {entity("x", EC::USER_DEFINED_NAME), "invalid entity subtype"},
      {typed(static_cast<Node::Type>(11)), "unhandled expression type"},
  };
  for (const auto& c : cases) {
    // Cleared for each case so that the line count below belongs to this node alone.
    logger_.clear();
    CompiledExpression compiled(c.node, logger_, "r");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ExpressionEvaluator::evaluate(compiled, properties_), value(0)) << c.message;
    const auto lines = logger_.lines();
    ASSERT_EQ(lines.size(), 1u) << c.message;  // once per compiled node, not per evaluation
    EXPECT_EQ(lines[0].level, LogLevel::ERROR);
    EXPECT_NE(lines[0].text.find("Assertion \"false\" failed"), std::string::npos) << lines[0].text;
    EXPECT_NE(lines[0].text.find(c.message), std::string::npos) << lines[0].text;
  }
  logger_.clear();
  EXPECT_EQ(eval(typed(Node::GETTER)), value(0));  // silently false
  EXPECT_TRUE(logger_.lines().empty());
  // A failing node stands as false inside a larger tree.
  EXPECT_TRUE(truth(notOf(typed(Node::XPATH))));
}

TEST_F(ExpressionEvaluatorTest, StringMatchLooksAtTheFirstValueWithoutFolding) {
  using SMC = ::zentrovalis::pb::Common::StringMatchCondition;
  // The capital A separates a case-sensitive match from a folding one: "/Api" is a prefix, "/api"
  // is not.
  properties_.set("URL", "/Api/orders");
  EXPECT_TRUE(truth(stringMatch(condition(SMC::STARTS_WITH, {"/Api"}), entity("url"))));
  EXPECT_FALSE(truth(stringMatch(condition(SMC::STARTS_WITH, {"/api"}), entity("url"))));
  // The third argument inverts the result: "/api" fails as a prefix, and the failed match turns
  // into true.
  EXPECT_TRUE(truth(stringMatch(condition(SMC::STARTS_WITH, {"/api"}, true), entity("url"))));
  // A regex condition is satisfied by a match anywhere, here inside "orders". A capture, in
  // contrast, has to match the whole text.
  EXPECT_TRUE(truth(stringMatch(condition(SMC::MATCHES_REGEX, {"ord"}), entity("url"))));  // search
  // The split gives {"a", "b"}; only "a" is compared, so the second value has no influence.
  EXPECT_TRUE(truth(stringMatch(condition(SMC::EQUALS, {"a"}), split(str("a,b"), ",", Segments::FIRST, -1))));
  // An operand without values reads as the empty text.
  EXPECT_TRUE(
      truth(stringMatch(condition(SMC::IS_NOT_EMPTY, {}, true), split(str("a,b"), ",", Segments::FIRST, 0))));
}

TEST_F(ExpressionEvaluatorTest, Split) {
  struct Case {
    const char* label;
    Node node;
    std::vector<std::string> want;
  };
  // FIRST and LAST take at most the given count from their end, 0 takes none and -1 takes all.
  // SELECTED counts from 1 and skips positions outside the text's segments: over {"a", "", "b"},
  // the list 3, 1, 3, 0, 4, -1 gives b, a, b. Each character of the delimiter separates by itself,
  // so "/." cuts "a.b/c" twice, and an empty delimiter cuts nothing. Empty segments are kept.
  const Case cases[] = {
      {"first 2", split(str("a,,b"), ",", Segments::FIRST, 2), {"a", ""}},
      {"last 2", split(str("a,,b"), ",", Segments::LAST, 2), {"", "b"}},
      {"first -1", split(str("a,,b"), ",", Segments::FIRST, -1), {"a", "", "b"}},
      {"last 10", split(str("a,,b"), ",", Segments::LAST, 10), {"a", "", "b"}},
      {"last -1", split(str("a,,b"), ",", Segments::LAST, -1), {"a", "", "b"}},
      {"first 0", split(str("a,,b"), ",", Segments::FIRST, 0), {}},
      {"selected repeats and skips", split(str("a,,b"), ",", Segments::SELECTED, 0, {3, 1, 3, 0, 4, -1}), {"b", "a", "b"}},
      {"no segments", split(str("a,,b"), ",", Segments::FIRST, 0, {}, false), {}},
      {"delimiter set", split(str("a.b/c"), "/.", Segments::FIRST, -1), {"a", "b", "c"}},
      {"separators at both ends", split(str(",x,"), ",", Segments::FIRST, -1), {"", "x", ""}},
      {"empty text", split(str(""), ",", Segments::FIRST, -1), {""}},
      {"empty delimiter", split(str("a,b"), "", Segments::FIRST, -1), {"a,b"}},
      {"absent segments of an empty list", split(split(str("a"), ",", Segments::FIRST, 0), ",", Segments::FIRST, -1),
       {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.node), value(list("_default", c.want))) << c.label;
  properties_.set("URL", "/a/b");
  // The leading slash makes an empty first segment, so "/a/b" splits into "", "a" and "b" and the
  // last one is "b". The list keeps the property's name instead of falling back to _default.
  EXPECT_EQ(eval(split(entity("url"), "/", Segments::LAST, 1)), value(list("URL", {"b"})));
}

TEST_F(ExpressionEvaluatorTest, RegexCaptureMatchesTheWholeText) {
  const char* kPattern = "(\\d+)-(\\d+)";
  struct Case {
    const char* label;
    Node node;
    std::vector<std::string> want;
  };
  // Groups are returned in the order asked for and may repeat. Numbers 0 and 3 are skipped, so 0
  // does not stand for the whole match; only an empty group list gives that. For "ab" the optional
  // group 2 took no part and is dropped, leaving "a" twice. An empty input list is read as "",
  // which ".*" matches, so one empty value comes back.
  const Case cases[] = {
      {"groups 2, 1", regexCapture(str("12-34"), kPattern, {2, 1}), {"34", "12"}},
      {"no groups: whole text", regexCapture(str("12-34"), kPattern, {}), {"12-34"}},
      {"partial match is no match", regexCapture(str("x12-34"), kPattern, {2}), {}},
      {"group 0 and past the end", regexCapture(str("12-34"), kPattern, {0, 3}), {}},
      {"group that did not take part", regexCapture(str("ab"), "(a)(x)?b", {2, 1, 1}), {"a", "a"}},
      {"over an empty list", regexCapture(split(str("a"), ",", Segments::FIRST, 0), ".*", {}), {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.node), value(list("_default", c.want))) << c.label;
}

TEST_F(ExpressionEvaluatorTest, Merge) {
  EXPECT_EQ(eval(merge(split(str("a b c"), " ", Segments::FIRST, -1), ",")), value(list("_default", {"a,b,c"})));
  // Merging no values still gives one value, the empty text, and not an empty list.
  EXPECT_EQ(eval(merge(split(str("a"), " ", Segments::FIRST, 0), ",")), value(list("_default", {""})));
  properties_.set("HOST", "h");
  // With a single value there is nothing to join, so the delimiter does not show up, and the
  // property's name is kept.
  EXPECT_EQ(eval(merge(entity("HOST"), "-")), value(list("HOST", {"h"})));
}

TEST_F(ExpressionEvaluatorTest, InvalidPatternsWarnAtCompilationOnly) {
  using SMC = ::zentrovalis::pb::Common::StringMatchCondition;
  const Node capture = regexCapture(str("abc"), "(unclosed", {});
  const Node match = stringMatch(condition(SMC::MATCHES_REGEX, {"[bad"}), str("abc"));
  const Node inverted = stringMatch(condition(SMC::MATCHES_REGEX, {"[bad"}, true), str("abc"));
  // All three are built before the lines are read, so the warnings can only come from compilation.
  // They stand in the order of construction, which the checks by index rely on.
  CompiledExpression c1(capture, logger_, "rule-7");
  CompiledExpression c2(match, logger_, "rule-8");
  CompiledExpression c3(inverted, logger_, "rule-9");
  const auto lines = logger_.lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) EXPECT_EQ(line.level, LogLevel::WARN);
  EXPECT_NE(lines[0].text.find("rule-7"), std::string::npos) << lines[0].text;
  EXPECT_NE(lines[0].text.find("(unclosed"), std::string::npos) << lines[0].text;
  EXPECT_NE(lines[1].text.find("rule-8"), std::string::npos) << lines[1].text;
  for (int i = 0; i < 3; ++i) {
    // An unusable capture gives a list without values, while an unusable string match gives an
    // integer; each failure keeps the kind its node normally has.
    EXPECT_EQ(ExpressionEvaluator::evaluate(c1, properties_), value(list("_default", {})));
    EXPECT_EQ(ExpressionEvaluator::evaluate(c2, properties_), value(0));
    EXPECT_EQ(ExpressionEvaluator::evaluate(c3, properties_), value(1));  // no match, then isNot
  }
  EXPECT_EQ(logger_.lines().size(), 3u);
}

TEST_F(ExpressionEvaluatorTest, CatastrophicPatternCountsAsNoMatch) {
  using SMC = ::zentrovalis::pb::Common::StringMatchCondition;
  // A search that gives up, on the step budget or on the length limit, is no
  // match; a capture logs one WARN however often it is evaluated (the string
  // match's matcher is built without a logger, as its compile warning names
  // the rule).
  for (const std::string& text : {std::string(5000, 'a'), std::string(kRegexTextLimit + 1, 'b')}) {
    // The 5000 letters a contain no b, so the nested repetition runs out of steps. The second text
    // starts with a b that a search would find at once, so only its length can make the string
    // match fail.
    logger_.clear();
    const Node capture = regexCapture(str(text), "(a*)*b", {});
    const Node match = stringMatch(condition(SMC::MATCHES_REGEX, {"(a*)*b"}), str(text));
    const CompiledExpression c1(capture, logger_, "rule-1");
    const CompiledExpression c2(match, logger_, "rule-2");
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(ExpressionEvaluator::evaluate(c1, properties_), value(list("_default", {})));
      EXPECT_EQ(ExpressionEvaluator::evaluate(c2, properties_), value(0));
    }
    const auto lines = logger_.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::WARN);
    EXPECT_NE(lines[0].text.find("\"(a*)*b\" of a capture could not be searched within the limits for outside text"),
              std::string::npos)
        << lines[0].text;
  }
}

// The leaf counts as a level of its own, so kMaxExpressionDepth - 1 levels around it reach the
// limit exactly.
TEST_F(ExpressionEvaluatorTest, DepthLimit) {
  // At the limit: evaluated normally.
  EXPECT_EQ(eval(nested(kMaxExpressionDepth - 1, integer(1))), value(1));
  EXPECT_EQ(assertions(), 0u);

  // One level past it: one report at compilation, false at every evaluation.
  const Node tooDeep = nested(kMaxExpressionDepth, integer(1));
  CompiledExpression compiled(tooDeep, logger_, "deep-rule");
  // This flag tells a refused tree from an accepted one that merely evaluates to false.
  EXPECT_FALSE(compiled.compiled());
  EXPECT_EQ(assertions(), 1u);
  EXPECT_TRUE(logger_.contains("deep-rule"));
  // The refusal was already reported by the constructor, so these evaluations must add nothing to
  // the count.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ExpressionEvaluator::evaluate(compiled, properties_), value(0));
  EXPECT_EQ(assertions(), 1u);

  // Thousands of levels built in code: no deep recursion, one report.
  logger_.clear();
  auto veryDeep = deepNested(5000, str("x"));
  EXPECT_FALSE(truth(*veryDeep));
  EXPECT_EQ(assertions(), 1u);
  // Protobuf messages destroy their children recursively, so a tree this deep is handed to a
  // helper for release instead of being left to its destructor.
  releaseNested(std::move(veryDeep));
}

}  // namespace
}  // namespace agent
}  // namespace zent
