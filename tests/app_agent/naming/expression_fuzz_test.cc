// Random expression trees and rule lists, evaluated and used for naming. The
// driver asserts only that nothing throws and that every value has the kind
// its root node declares. The seed is printed; set ZENT_EXPRESSION_FUZZ_SEED
// to replay a run.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "Config.pb.h"
#include "Instrumentation.pb.h"
#include "agent/number_text.h"
#include "agent/protobuf_util.h"
#include "app_agent/backends/identifying_properties.h"
#include "app_agent/naming/backend_namer.h"
#include "app_agent/naming/expression_evaluator.h"
#include "support/capturing_logger.h"
#include "support/expression_nodes.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;
using namespace testing::expr;

// The last number counts attempts: a mutated tree that no longer parses is skipped without a
// replacement.
constexpr int kTrees = 400;
constexpr int kRuleLists = 60;
constexpr int kMutations = 300;

// If the variable is unset or is not a number, a fixed seed is used, so ordinary runs repeat the
// same sequence.
std::uint64_t fuzzSeed() {
  if (const char* text = std::getenv("ZENT_EXPRESSION_FUZZ_SEED")) {
    if (const auto seed = parseInt64(text)) return static_cast<std::uint64_t>(*seed);
  }
  return 20120u;
}

class TreeGenerator {
 public:
  explicit TreeGenerator(std::uint64_t seed) : random_(seed) {}

  // Gives 0 to n - 1, so n must be at least 1. The standard leaves the distribution's algorithm
  // open, so a seed repeats the same draws only with the same standard library.
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  bool chance(int percent) { return below(100) < percent; }

  std::string text() {
    static const char* const kTexts[] = {"", "a", "h", "12-34", "a,,b", "a.b/c", "/api/orders?id=1", "x12-34",
                                         "s1\ns2", "\xC3\xA9t\xC3\xA9", "1"};
    // One text in twenty is a run of 0 to 399 letters a, which gives the nested repetitions in
    // pattern() something to backtrack over.
    if (chance(5)) return std::string(static_cast<std::size_t>(below(400)), 'a');
    return kTexts[below(static_cast<int>(sizeof(kTexts) / sizeof(kTexts[0])))];
  }

  std::string pattern() {
    static const char* const kPatterns[] = {
        "(\\d+)-(\\d+)", ".*", "a|b", "(a)(x)?b", "/api/(.*)",  // valid
        "(", "[", "*a", "(?<", "\\",                         // invalid
        "(a*)*b", "(x+x+)+y", "(a|aa)+$", "((a+)+)+c",         // pathological
    };
    return kPatterns[below(static_cast<int>(sizeof(kPatterns) / sizeof(kPatterns[0])))];
  }

  std::string propertyName() {
    // Trees and property sets both draw from these names, so lookups hit and miss. "host" and
    // "HOST" differ in case only, which exercises the folding of names.
    static const char* const kNames[] = {"host", "HOST", "PORT", "url", "QUERY STRING", "SERVER POOL", "VENDOR",
                                         "DATABASE", "DESTINATION_NAME", "custom", "", "Missing"};
    return kNames[below(static_cast<int>(sizeof(kNames) / sizeof(kNames[0])))];
  }

  // Each child gets depth - 1 and a depth of 0 forces a leaf, so the recursion ends; a quarter of
  // the inner nodes become leaves early.
  Node tree(int depth) {
    // The numbers 0, 10, 11, 16, 17 and 200 have no case in the switch below, so such nodes carry
    // a type and nothing else.
    static const int kTypes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 128, 129, 130, 0, 200};
    const bool leaf = depth <= 0 || chance(25);
    Node n;
    // Half of the leaves are entities (128); the rest are split evenly between texts (129) and
    // integers (130).
    int type = leaf ? (chance(50) ? 128 : (chance(50) ? 129 : 130))
                    : kTypes[below(static_cast<int>(sizeof(kTypes) / sizeof(kTypes[0])))];
    n.set_type(static_cast<Node::Type>(type));
    switch (type) {
      case 1: case 2: case 3: case 4: case 5: case 6:
        // One comparison in ten is left without operands.
        if (chance(90)) {
          *n.mutable_comparisonop()->mutable_lhs() = tree(depth - 1);
          *n.mutable_comparisonop()->mutable_rhs() = tree(depth - 1);
        }
        break;
      case 7:
        if (chance(90)) *n.mutable_notop()->mutable_operand() = tree(depth - 1);
        break;
      case 8: case 9: {
        auto* operands = type == 8 ? n.mutable_andop()->mutable_operands() : n.mutable_orop()->mutable_operands();
        // Draws 0 to 3 operands, so operators with an empty list occur too.
        for (int i = below(4); i > 0; --i) *operands->Add() = tree(depth - 1);
        break;
      }
      case 12: {
        auto* op = n.mutable_stringmatchop();
        op->mutable_condition()->set_type(static_cast<Condition::Type>(below(7)));
        for (int i = below(3); i > 0; --i) op->mutable_condition()->add_matchstrings(chance(40) ? pattern() : text());
        op->mutable_condition()->set_isnot(chance(30));
        *op->mutable_input() = tree(depth - 1);
        break;
      }
      case 13:
        *n.mutable_mergeop()->mutable_inputarray() = tree(depth - 1);
        n.mutable_mergeop()->set_delimiter(chance(50) ? "," : text());
        break;
      case 14: {
        auto* op = n.mutable_splitop();
        *op->mutable_input() = tree(depth - 1);
        static const char* const kDelimiters[] = {",", "/.", "", "a", "-"};
        // The bound has to follow the length of the list above.
        op->set_delimiter(kDelimiters[below(5)]);
        if (chance(80)) {
          op->mutable_segments()->set_type(static_cast<Segments::Type>(1 + below(4)));
          // Counts and selected positions run from -2 to 4, which covers negative numbers, zero
          // and positions past the end of short texts.
          op->mutable_segments()->set_numsegments(below(7) - 2);
          for (int i = below(4); i > 0; --i) op->mutable_segments()->add_selectedsegments(below(7) - 2);
        }
        break;
      }
      case 15: {
        auto* op = n.mutable_regexcaptureop();
        *op->mutable_input() = tree(depth - 1);
        op->set_regex(pattern());
        // Group numbers run from 0 to 4, while no pattern above has more than two groups, so
        // invalid ones are common.
        for (int i = below(4); i > 0; --i) op->add_regexgroups(static_cast<std::uint32_t>(below(5)));
        break;
      }
      case 128:
        if (chance(90)) {
          n.mutable_entityvalue()->set_type(
              static_cast<EntityCollector::Type>(chance(70) ? EntityCollector::IDENTIFYING_PROPERTY : 1 + below(6)));
          n.mutable_entityvalue()->set_propertyname(propertyName());
        }
        break;
      case 129:
        n.set_stringvalue(text());
        break;
      case 130:
        // Gives -2 to 2, so one integer in five is false as a condition.
        n.set_integervalue(static_cast<std::int64_t>(below(5)) - 2);
        break;
      default:
        break;
    }
    return n;
  }

  // Now and then nested past the depth limit.
  Node anyTree() {
    // Wraps a small tree in kMaxExpressionDepth - 2 to kMaxExpressionDepth + 2 levels, so accepted
    // and refused trees both turn up around the limit.
    if (chance(5)) return nested(kMaxExpressionDepth - 2 + below(5), tree(2));
    return tree(1 + below(6));
  }

  BackendKey key() {
    static const char* const kTypes[] = {"HTTP", "DB", "CACHE", "JMS", "CUSTOM", "RABBITMQ", "http", "OTHER"};
    BackendKey k(kTypes[below(8)], "", "", chance(50));
    for (int i = below(5); i > 0; --i) k.addIdentifyingProperty(propertyName(), text());
    return k;
  }

  IdentifyingProperties properties() {
    IdentifyingProperties p;
    for (int i = below(5); i > 0; --i) p.set(propertyName(), text());
    return p;
  }

  std::mt19937_64& random() { return random_; }

 private:
  std::mt19937_64 random_;
};

// The kind the root node declares; failing nodes declare an integer.
int declaredKind(const Node& n) {
  // Merge, split and capture take the kind of their input: a list stays a list, and an integer
  // input is reported and gives the integer 0. A split over a capture over an integer is thus an
  // integer. An input lost by mutation reads as a default node, which is a STRING and so a list.
  switch (n.type()) {
    case Node::STRING:
      return kStringListKind;
    case Node::ENTITY:
      return n.entityvalue().type() == EntityCollector::IDENTIFYING_PROPERTY ? kStringListKind : kIntegerKind;
    case Node::MERGE:
      return declaredKind(n.mergeop().inputarray());
    case Node::SPLIT:
      return declaredKind(n.splitop().input());
    case Node::REGEXCAPTURE:
      return declaredKind(n.regexcaptureop().input());
    default:
      return kIntegerKind;
  }
}

void checkTree(const Node& tree, const IdentifyingProperties& properties, Logger& logger) {
  CompiledExpression compiled(tree, logger, "fuzz");
  const ExpressionValue value = ExpressionEvaluator::evaluate(compiled, properties);
  // A tree refused for its depth evaluates to the integer 0 whatever its root declares.
  const int want = compiled.compiled() ? declaredKind(tree) : kIntegerKind;
  // A failed ASSERT leaves only this function, so the callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop the test as well.
  ASSERT_EQ(value.which(), want) << renderMessageSingleLine(tree);
}

TEST(ExpressionFuzzTest, RandomTreesRulesAndMutatedTrees) {
  const std::uint64_t seed = fuzzSeed();
  // Printed and flushed before any tree is made, so the seed is known even if the process dies in
  // the middle of a run.
  std::cout << "expression fuzz seed " << seed << " (ZENT_EXPRESSION_FUZZ_SEED)" << std::endl;
  SCOPED_TRACE("seed " + std::to_string(seed));
  TreeGenerator generator(seed);
  CapturingLogger logger;
  logger.setMinLevel(LogLevel::INFO);

  for (int i = 0; i < kTrees; ++i) {
    ASSERT_NO_FATAL_FAILURE(checkTree(generator.anyTree(), generator.properties(), logger));
  }

  for (int i = 0; i < kRuleLists; ++i) {
    BackendConfigList configs;
    // The default rules go in first, so random rules sometimes follow them in the same list.
    if (generator.chance(20)) makeDefaultBackendConfigs(configs);
    static const char* const kTypes[] = {"HTTP", "DB", "CACHE", "JMS", "CUSTOM", "http"};
    for (int r = generator.below(4); r > 0; --r) {
      BackendConfig* c = configs.Add();
      c->set_id("rule-" + std::to_string(r));
      c->set_backendtype(kTypes[generator.below(6)]);
      c->set_name(generator.chance(50) ? "" : generator.text());
      c->set_isenabled(generator.chance(80));
      c->set_iscorrelationenabled(generator.chance(50));
      for (int k = generator.below(3); k > 0; --k) *c->add_matchconditions() = generator.anyTree();
      for (int k = generator.below(4); k > 0; --k) *c->add_namingconfigs() = generator.anyTree();
    }
    const CompiledBackendRules rules(configs, logger);
    // Several keys go through the same compiled rules, so state left behind by one naming would
    // meet the next.
    for (int k = 0; k < 5; ++k) {
      const BackendKey key = generator.key();
      IdentifyingProperties naming;
      std::string display;
      bool correlation = generator.chance(50);
      BackendNamer(logger, key, rules).name(naming, display, correlation);
      // The flag starts at random, so for types not identified by rules the namer itself has to
      // set it to true.
      if (!isRuleIdentified(key.backendType())) {
        EXPECT_TRUE(correlation);
      }
    }
  }

  for (int i = 0; i < kMutations; ++i) {
    std::string bytes;
    ASSERT_TRUE(serializeToString(generator.tree(4), bytes));
    // Makes one to four edits and stops once nothing is left, because below() needs a positive
    // range. The position is drawn anew each time, since truncation and insertion change the
    // length.
    for (int m = 1 + generator.below(4); m > 0 && !bytes.empty(); --m) {
      const auto at = static_cast<std::size_t>(generator.below(static_cast<int>(bytes.size())));
      switch (generator.below(3)) {
        case 0:
          bytes[at] = static_cast<char>(generator.below(256));
          break;
        case 1:
          bytes.resize(at);
          break;
        default:
          bytes.insert(at, 1, static_cast<char>(generator.below(256)));
          break;
      }
    }
    Node parsed;
    // Bytes that still parse can pair a type with the wrong operator message, or with none, which
    // tree() seldom or never builds.
    if (parseMessage(parsed, bytes.data(), bytes.size())) {
      ASSERT_NO_FATAL_FAILURE(checkTree(parsed, generator.properties(), logger));
    }
  }
}

}  // namespace
}  // namespace agent
}  // namespace zent
