#pragma once

// The controller's expression trees (match conditions and naming expressions
// of backend identification rules) evaluated against the identifying
// properties of one exit call.
//
// A tree is compiled once (CompiledExpression) when its rules are installed:
// patterns are compiled, property names upper-cased and the nesting checked.
// Evaluation then compiles nothing, keeps no state beyond the once-only flags
// of its reports, never changes the properties and never throws.
//
// The compiled form refers to the tree it was made from; the tree must
// outlive it and stay unchanged.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include <boost/variant.hpp>

namespace zentrovalis {
namespace pb {
namespace Instrumentation {
class ExpressionNode;
}  // namespace Instrumentation
}  // namespace pb
}  // namespace zentrovalis

namespace zent {
namespace agent {

class Logger;
class IdentifyingProperties;

using ExpressionNode = ::zentrovalis::pb::Instrumentation::ExpressionNode;

// What a list of texts stands for ("_default" for a literal, the upper-cased
// property name for a lookup) and the texts themselves.
struct StringListValue {
  std::string name;
  std::vector<std::string> values;
};

// Member-wise; texts compare byte by byte as unsigned bytes.
bool operator==(const StringListValue& a, const StringListValue& b);
inline bool operator!=(const StringListValue& a, const StringListValue& b) { return !(a == b); }
// name first, then values lexicographically.
bool operator<(const StringListValue& a, const StringListValue& b);
// name followed by the values in brackets, separated by commas.
std::ostream& operator<<(std::ostream& out, const StringListValue& value);

// Kind 0: a signed integer (truth values are 0 and 1); kind 1: a string list.
// A default value is the integer 0, false. Values of the same kind compare by
// content; every integer is less than every string list and never equal to
// one (boost::variant's own comparison does exactly this).
using ExpressionValue = boost::variant<std::int64_t, StringListValue>;
constexpr int kIntegerKind = 0;
constexpr int kStringListKind = 1;

// An integer is true when not 0; a string list when its name is not empty and
// its first value exists and is not empty.
bool isTrue(const ExpressionValue& value);

// Nodes nested deeper than this (the root counts as 1) make the whole tree
// yield false. Real rules are a few levels deep.
constexpr int kMaxExpressionDepth = 32;

class CompiledExpression {
 public:
  // Compiles the tree. A regular expression that does not compile, in a
  // REGEXCAPTURE or a STRINGMATCH condition, logs one WARN naming the rule
  // (ruleId) and then yields no values, or no match before the condition's
  // isNot. A REGEXCAPTURE whose search gives up (agent/bounded_regex.h)
  // yields no values, with one WARN per node. A tree nested deeper than
  // kMaxExpressionDepth gets one consistency report and always yields false.
  // The logger must outlive this object.
  CompiledExpression(const ExpressionNode& node, Logger& logger, const std::string& ruleId = std::string());
  ~CompiledExpression();
  CompiledExpression(CompiledExpression&&) noexcept;
  CompiledExpression& operator=(CompiledExpression&&) noexcept;
  CompiledExpression(const CompiledExpression&) = delete;
  CompiledExpression& operator=(const CompiledExpression&) = delete;

  const ExpressionNode& node() const { return *source_; }
  // False when the tree was too deep to be compiled.
  bool compiled() const { return root_ != nullptr; }

  struct Node;

 private:
  friend class ExpressionEvaluator;

  const ExpressionNode* source_;
  Logger* logger_;
  std::unique_ptr<Node> root_;
};

class ExpressionEvaluator {
 public:
  // The value of the tree for these properties. Unimplemented nodes, operands
  // of the wrong kind and unknown types are reported as failed consistency
  // checks (once per node of the compiled tree) and yield false wherever they
  // stand. A regular-expression search that exceeds the library's limits
  // counts as no match. Nothing is thrown.
  static ExpressionValue evaluate(const CompiledExpression& expression, const IdentifyingProperties& properties) noexcept;
};

}  // namespace agent
}  // namespace zent
