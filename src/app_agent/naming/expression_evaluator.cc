/*
 * Compiles the expression tree of a backend rule once and evaluates it against the identifying
 * properties of an exit call. compileNode builds a tree parallel to the message, with children in
 * the order forEachChild visits them, and Evaluation relies on that order when it indexes them.
 * The compiled nodes point back into the message for literals, delimiters and segment choices, so
 * the message must outlive them. Values passed between nodes are integers or named string lists. A
 * node that fails yields a value that counts as false, and evaluation carries on above it.
 */
#include "app_agent/naming/expression_evaluator.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <ostream>
#include <utility>

#include <boost/regex.hpp>

#include "Common.pb.h"
#include "Instrumentation.pb.h"
#include "agent/bounded_regex.h"
#include "agent/log.h"
#include "app_agent/backends/identifying_properties.h"
#include "app_agent/naming/string_match.h"

namespace zent {
namespace agent {

using Node = ExpressionNode;
using EntityType = ::zentrovalis::pb::Instrumentation::EntityCollector;
using Segments = ::zentrovalis::pb::Instrumentation::Segments;

// The name takes part in the comparison: "HOST" with value "a" differs from "_default" with value
// "a".
bool operator==(const StringListValue& a, const StringListValue& b) {
  return a.name == b.name && a.values == b.values;
}

// Orders by name first and then by the values, element by element. Values compare as text, so
// under equal names "10" comes before "9".
bool operator<(const StringListValue& a, const StringListValue& b) {
  if (a.name != b.name) return a.name < b.name;
  return a.values < b.values;
}

std::ostream& operator<<(std::ostream& out, const StringListValue& value) {
  out << value.name << '[';
  for (std::size_t i = 0; i < value.values.size(); ++i) out << (i > 0 ? "," : "") << value.values[i];
  return out << ']';
}

// A list needs a name and a non-empty first value to be true; later values do not count, so a list
// of "" and "x" is false. The literal "0" is true, since it is a non-empty text and not an
// integer.
bool isTrue(const ExpressionValue& value) {
  if (value.which() == kIntegerKind) return boost::get<std::int64_t>(value) != 0;
  const auto& list = boost::get<StringListValue>(value);
  return !list.name.empty() && !list.values.empty() && !list.values.front().empty();
}

// Inside this struct, Node means the compiled node; elsewhere in the file it is the alias for the
// message type, and CNode names this one. Evaluation reads nodes through const references and
// changes nothing in them but the two atomic flags.
struct CompiledExpression::Node {
  // Borrowed, not owned: it points into the rule's message.
  const ExpressionNode* source = nullptr;
  int type = 0;
  std::vector<std::unique_ptr<Node>> children;
  std::string propertyName;            // ENTITY: upper-cased once
  std::optional<boost::regex> regex;   // REGEXCAPTURE: nullopt when it did not compile
  StringMatcher matcher;               // STRINGMATCH
  // Shared by every failure message of this node, so the first one reported silences the others
  // for as long as the node lives.
  mutable std::atomic<bool> reported{false};
  mutable std::atomic<bool> searchFailureLogged{false};  // REGEXCAPTURE
};

namespace {

using CNode = CompiledExpression::Node;

// The sub-trees a node evaluates, in evaluation order. An absent operator
// reads as its default instance, whose operands are default nodes.
template <typename F>
void forEachChild(const ExpressionNode& node, F&& f) {
  // The visiting order fixes the child indexes: comparisons get lhs as 0 and rhs as 1, and
  // single-operand types get their input as 0. Since absent operands are visited too, those
  // indexes exist in every compiled node of these types. A new type with operands must be added
  // here as well as in Evaluation.
  switch (node.type()) {
    case Node::EQUALS:
    case Node::NOT_EQUALS:
    case Node::LT:
    case Node::GT:
    case Node::LE:
    case Node::GE:
      f(node.comparisonop().lhs());
      f(node.comparisonop().rhs());
      break;
    case Node::NOT:
      f(node.notop().operand());
      break;
    case Node::AND:
      for (const auto& operand : node.andop().operands()) f(operand);
      break;
    case Node::OR:
      for (const auto& operand : node.orop().operands()) f(operand);
      break;
    case Node::STRINGMATCH:
      f(node.stringmatchop().input());
      break;
    case Node::MERGE:
      f(node.mergeop().inputarray());
      break;
    case Node::SPLIT:
      f(node.splitop().input());
      break;
    case Node::REGEXCAPTURE:
      f(node.regexcaptureop().input());
      break;
    default:
      break;
  }
}

// Any exception, a syntax error included, becomes nullopt, so one bad pattern does not stop the
// rest of the tree from compiling.
std::optional<boost::regex> compilePattern(const std::string& pattern) noexcept {
  try {
    return boost::regex(pattern, boost::regex::perl);
  } catch (...) {
    return std::nullopt;
  }
}

void warnPattern(Logger& logger, const std::string& ruleId, const std::string& pattern) {
  ZENT_LOG(logger, kChannelAgent, LogLevel::WARN,
           "Backend rule %1%: regular expression \"%2%\" does not compile; it matches nothing", outsideText(ruleId),
           outsideText(pattern));
}

// Builds the compiled node, or returns null when the tree goes deeper than
// the limit below it. Recursion stops at the limit.
std::unique_ptr<CNode> compileNode(const ExpressionNode& node, int depth, Logger& logger, const std::string& ruleId) {
  // The root has depth 1, so a path of exactly kMaxExpressionDepth nodes is accepted. A null from
  // one branch travels up through every parent, which drops the whole tree and not just that
  // branch.
  if (depth > kMaxExpressionDepth) return nullptr;
  auto compiled = std::make_unique<CNode>();
  compiled->source = &node;
  compiled->type = node.type();
  bool tooDeep = false;
  forEachChild(node, [&](const ExpressionNode& child) {
    // forEachChild cannot be stopped midway, so the flag makes it pass over the remaining
    // operands.
    if (tooDeep) return;
    auto c = compileNode(child, depth + 1, logger, ruleId);
    if (!c) {
      tooDeep = true;
      return;
    }
    compiled->children.push_back(std::move(c));
  });
  if (tooDeep) return nullptr;
  if (node.type() == Node::ENTITY) {
    // Converted here so that evaluation can look the property up without changing case each time.
    compiled->propertyName = toUpperCopy(node.entityvalue().propertyname());
  } else if (node.type() == Node::REGEXCAPTURE) {
    compiled->regex = compilePattern(node.regexcaptureop().regex());
    if (!compiled->regex) warnPattern(logger, ruleId, node.regexcaptureop().regex());
  } else if (node.type() == Node::STRINGMATCH) {
    const auto& condition = node.stringmatchop().condition();
    if (condition.type() == StringMatchCondition::MATCHES_REGEX) {
      for (const auto& pattern : condition.matchstrings()) {
        // Compiled just to learn whether to warn with the rule's id; the result is discarded, and
        // the matcher below is built from the condition itself.
        if (!compilePattern(pattern)) warnPattern(logger, ruleId, pattern);
      }
    }
    // The matcher's own warning would repeat the one above without the rule.
    compiled->matcher = StringMatcher(condition, false, nullptr);
  }
  return compiled;
}

class Evaluation {
 public:
  // Made for a single evaluation; it holds references, so the logger and the properties must
  // outlive it.
  Evaluation(Logger& logger, const IdentifyingProperties& properties) : logger_(logger), properties_(properties) {}

  ExpressionValue evaluate(const CNode& node, int depth) {
    // compileNode counts depth the same way and refuses deeper trees, so this is a second bound on
    // the recursion.
    if (depth > kMaxExpressionDepth) return fail(node, "expression nested too deeply");
    switch (node.type) {
      case Node::EQUALS:
        return boolean(compare(node, depth, [](const auto& l, const auto& r) { return l == r; }));
      case Node::NOT_EQUALS:
        return boolean(compare(node, depth, [](const auto& l, const auto& r) { return !(l == r); }));
      case Node::LT:
        return boolean(compare(node, depth, [](const auto& l, const auto& r) { return l < r; }));
      case Node::GT:
        // The ordering operators are all derived from "<": GT swaps the sides, LE is "not greater"
        // and GE is "not less".
        return boolean(compare(node, depth, [](const auto& l, const auto& r) { return r < l; }));
      case Node::LE:
        return boolean(compare(node, depth, [](const auto& l, const auto& r) { return !(r < l); }));
      case Node::GE:
        return boolean(compare(node, depth, [](const auto& l, const auto& r) { return !(l < r); }));
      case Node::NOT:
        // An operand that failed counts as false, so NOT above it yields 1.
        return boolean(!isTrue(evaluate(*node.children[0], depth + 1)));
      case Node::AND:
        // Stops at the first false operand, so later ones are neither evaluated nor reported.
        // Without operands AND yields 1, while OR below yields 0.
        for (const auto& child : node.children) {
          if (!isTrue(evaluate(*child, depth + 1))) return boolean(false);
        }
        return boolean(true);
      case Node::OR:
        for (const auto& child : node.children) {
          if (isTrue(evaluate(*child, depth + 1))) return boolean(true);
        }
        return boolean(false);
      case Node::GETTER:
        return boolean(false);
      case Node::STRINGMATCH:
        return stringMatch(node, depth);
      case Node::MERGE:
        return merge(node, depth);
      case Node::SPLIT:
        return split(node, depth);
      case Node::REGEXCAPTURE:
        return regexCapture(node, depth);
      case Node::XPATH:
        return fail(node, "XPATH evaluation not implemented");
      case Node::XML_BINDING:
        return fail(node, "XML_BINDING evaluation not implemented");
      case Node::ENTITY:
        return entity(node);
      case Node::STRING:
        // The literal needs some name, because isTrue takes a list without one as false.
        return StringListValue{"_default", {node.source->stringvalue()}};
      case Node::INTEGER:
        return static_cast<std::int64_t>(node.source->integervalue());
      default:
        return fail(node, "unhandled expression type");
    }
  }

 private:
  static ExpressionValue boolean(bool value) { return static_cast<std::int64_t>(value ? 1 : 0); }

  // A failed consistency check, reported the first time this node meets it.
  ExpressionValue fail(const CNode& node, const char* message) {
    // exchange returns the earlier value, so exactly one thread sees false and reports. Relaxed
    // order is enough, since the flag guards no other data.
    if (!node.reported.exchange(true, std::memory_order_relaxed)) {
      ZENT_CHECK(logger_, false, message);
    }
    // The default value counts as false in isTrue whichever kind it holds: a zero integer or a
    // list without a name.
    return ExpressionValue();
  }

  template <typename Op>
  bool compare(const CNode& node, int depth, Op op) {
    // Both sides are evaluated before comparing, so a failure on either side is reported. Values
    // of different kinds are never equal: integer 5 against string "5" gives 0 for EQUALS. Their
    // order follows the kind, not the content.
    const ExpressionValue lhs = evaluate(*node.children[0], depth + 1);
    const ExpressionValue rhs = evaluate(*node.children[1], depth + 1);
    return op(lhs, rhs);
  }

  // The first value of a string list; a list without values reads as the
  // empty text.
  static const std::string& firstValue(const StringListValue& list) {
    // Static, so that the returned reference stays valid when the list has no value to refer to.
    static const std::string kEmpty;
    return list.values.empty() ? kEmpty : list.values.front();
  }

  ExpressionValue stringMatch(const CNode& node, int depth) {
    const ExpressionValue input = evaluate(*node.children[0], depth + 1);
    // An integer input, such as the result of a comparison, is a failure and is not converted to
    // text.
    if (input.which() != kStringListKind) return fail(node, "StringMatch expressions should evaluate to a string");
    // Just the first value is tested. For a missing property that is the empty text, so the
    // outcome then depends on whether the condition accepts it.
    return boolean(node.matcher.matches(firstValue(boost::get<StringListValue>(input))));
  }

  ExpressionValue merge(const CNode& node, int depth) {
    ExpressionValue input = evaluate(*node.children[0], depth + 1);
    if (input.which() != kStringListKind) return fail(node, "MERGE expressions should evaluate to a vector of strings");
    auto& list = boost::get<StringListValue>(input);
    const std::string& delimiter = node.source->mergeop().delimiter();
    std::string joined;
    for (std::size_t i = 0; i < list.values.size(); ++i) {
      if (i > 0) joined += delimiter;
      joined += list.values[i];
    }
    // Leaves exactly one value: "a" and "b" with delimiter "-" become "a-b", and a list without
    // values becomes one empty text. The name of the input is kept.
    list.values.assign(1, std::move(joined));
    return input;
  }

  ExpressionValue split(const CNode& node, int depth) {
    ExpressionValue input = evaluate(*node.children[0], depth + 1);
    if (input.which() != kStringListKind) return fail(node, "SPLIT expressions should evaluate to a string");
    auto& list = boost::get<StringListValue>(input);
    const auto& op = node.source->splitop();
    const std::string text = firstValue(list);
    const std::string& delimiter = op.delimiter();

    std::vector<std::string> tokens;
    std::size_t start = 0;
    while (true) {
      // The delimiter is a set of characters, not a sequence: "a/b.c" with "/." gives "a", "b" and
      // "c". An empty delimiter leaves the text whole, as one token.
      const std::size_t end = delimiter.empty() ? std::string::npos : text.find_first_of(delimiter, start);
      if (end == std::string::npos) {
        // start may equal the text's length after a final delimiter, which adds an empty token:
        // "a/" gives "a" and "". Empty tokens are kept and counted, unlike in a URI split that
        // drops them.
        tokens.emplace_back(text, start);
        break;
      }
      tokens.emplace_back(text, start, end - start);
      start = end + 1;
    }

    const Segments& segments = op.segments();
    const std::int64_t n = static_cast<std::int64_t>(tokens.size());
    const std::int64_t k = segments.numsegments();
    // A negative or too large count takes all tokens. For "/a/b" split at "/" the tokens are "",
    // "a" and "b", so FIRST with 2 gives "" and "a", and isTrue finds that false because of the
    // empty first value.
    const std::int64_t count = (k < 0 || k > n) ? n : k;
    list.values.clear();
    switch (segments.type()) {
      case Segments::FIRST:
        for (std::int64_t i = 0; i < count; ++i) list.values.push_back(std::move(tokens[i]));
        break;
      case Segments::LAST:
        for (std::int64_t i = n - count; i < n; ++i) list.values.push_back(std::move(tokens[i]));
        break;
      case Segments::SELECTED:
        for (const std::int32_t index : segments.selectedsegments()) {
          // Copied, not moved as in the cases above, because an index may be listed twice and the
          // second use would find an emptied token. Indexes start at 1, and those out of range are
          // skipped.
          if (index >= 1 && index <= n) list.values.push_back(tokens[index - 1]);
        }
        break;
      default:
        break;
    }
    return input;
  }

  ExpressionValue regexCapture(const CNode& node, int depth) {
    ExpressionValue input = evaluate(*node.children[0], depth + 1);
    if (input.which() != kStringListKind) return fail(node, "Regex expressions should evaluate to a string");
    auto& list = boost::get<StringListValue>(input);
    // A copy is needed: clearing the values below destroys the original, while the group offsets
    // still cut pieces out of this text.
    const std::string text = firstValue(list);
    list.values.clear();
    // As with a failed match, the result keeps its name but has no values, so it counts as false
    // and reads as the empty text in a parent node.
    if (!node.regex) return input;
    // A capture that gives up (see agent/bounded_regex.h) is no match, with
    // one WARN per node (the operation warns of searches that gave up
    // because it ran out of steps).
    std::vector<RegexGroup> match;
    const RegexOutcome outcome = boundedMatch(*node.regex, text, match);
    // The exchange stands last so that the flag is used up just when the warning is really
    // written; a give-up after the operation's steps are spent leaves it unset.
    if (outcome == RegexOutcome::kGaveUp && !regexOperationSpent() &&
        !node.searchFailureLogged.exchange(true, std::memory_order_relaxed)) {
      ZENT_LOG(logger_, kChannelAgent, LogLevel::WARN,
               "Regular expression \"%1%\" of a capture could not be searched within the limits for outside text "
               "(%2% bytes, %3% steps); the value counts as not matching",
               outsideText(node.source->regexcaptureop().regex()), kRegexTextLimit, kRegexStepBudget);
    }
    if (outcome != RegexOutcome::kMatch) return input;
    const auto piece = [&](const RegexGroup& group) { return text.substr(group.offset, group.length); };
    const auto& groups = node.source->regexcaptureop().regexgroups();
    // Without configured groups the result is the whole match, which is group 0.
    if (groups.empty()) {
      list.values.push_back(piece(match[0]));
      return input;
    }
    for (const std::uint32_t group : groups) {
      // Group 0 cannot be chosen explicitly. Groups that took no part are skipped, not filled with
      // empty text: "(a)|(b)" on "b" with groups 1 and 2 gives the single value "b".
      if (group >= 1 && group < match.size() && match[group].matched) list.values.push_back(piece(match[group]));
    }
    return input;
  }

  ExpressionValue entity(const CNode& node) {
    const int type = node.source->entityvalue().type();
    if (type == EntityType::IDENTIFYING_PROPERTY) {
      if (properties_.has(node.propertyName)) {
        return StringListValue{node.propertyName, {properties_.get(node.propertyName, logger_)}};
      }
      // A missing property is no failure and is not reported. The empty name makes it false, and
      // the one empty value gives string operators something to read.
      return StringListValue{std::string(), {std::string()}};
    }
    // The range test depends on the numeric order of the entity types in the message definition.
    if (type >= EntityType::INVOKED_OBJECT && type <= EntityType::PARAMETER) {
      return fail(node, "ENTITY evaluation not implemented");
    }
    return fail(node, "invalid entity subtype");
  }

  Logger& logger_;
  const IdentifyingProperties& properties_;
};

}  // namespace

// Keeps the addresses of the node and the logger, so both must outlive this object. If the tree is
// too deep or building it throws, root_ stays null, which evaluate answers with a false value.
CompiledExpression::CompiledExpression(const ExpressionNode& node, Logger& logger, const std::string& ruleId)
    : source_(&node), logger_(&logger) {
  try {
    root_ = compileNode(node, 1, logger, ruleId);
    if (!root_) {
      ZENT_CHECK(logger, false,
                 formatLog("expression tree of rule %1% is nested deeper than %2% nodes; it yields false",
                           outsideText(ruleId), kMaxExpressionDepth));
    }
  } catch (const std::exception& e) {
    root_.reset();
    ZENT_LOG(logger, kChannelAgent, LogLevel::ERROR, "Expression of rule %1% could not be compiled: %2%",
             outsideText(ruleId), e.what());
  }
}

// The destructor and the moves are defined here, where Node is a complete type, because destroying
// the tree needs its full definition.
CompiledExpression::~CompiledExpression() = default;
CompiledExpression::CompiledExpression(CompiledExpression&&) noexcept = default;
CompiledExpression& CompiledExpression::operator=(CompiledExpression&&) noexcept = default;

ExpressionValue ExpressionEvaluator::evaluate(const CompiledExpression& expression,
                                              const IdentifyingProperties& properties) noexcept {
  // No root means compilation already failed and was logged then, so nothing is logged for each
  // evaluation.
  if (!expression.root_) return ExpressionValue();
  try {
    // The work state lives on the stack of this call, and the depth starts at 1 to agree with the
    // count in compileNode.
    Evaluation evaluation(*expression.logger_, properties);
    return evaluation.evaluate(*expression.root_, 1);
  } catch (...) {
    // Memory exhaustion while building values: the tree counts as false.
    return ExpressionValue();
  }
}

}  // namespace agent
}  // namespace zent
