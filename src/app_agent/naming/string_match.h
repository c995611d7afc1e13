#pragma once

// Every text comparison the controller configures: naming-rule match
// conditions, class and method rules, sensitive-data filters, the expression
// evaluator's string operator, error-message rules and EUM rules.
//
// Two forms give the same answers:
// - matchStringCondition reads a condition at each call and keeps nothing; a
//   regular expression is compiled at every call. It logs nothing.
// - StringMatcher holds one condition with its ignoreCase, prepared once
//   (patterns folded, lists split, regular expressions compiled). Callers that
//   hold a configuration build their matchers when the configuration is
//   applied and evaluate them on the hot path.
//
// Case folding is ASCII only (bytes above 0x7F are never folded). A regular
// expression uses Perl syntax; with ignoreCase it is compiled case-insensitive
// as given (lower-casing the pattern would turn "\D" into "\d"). A pattern
// that does not compile counts as no match before isNot. A search that gives
// up (agent/bounded_regex.h: a value longer than the length limit, a search
// past its step budget or its operation's) decides nothing: unless another
// pattern matches, the condition does not hold, whether inverted or not. No
// exception leaves an evaluation.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zentrovalis {
namespace pb {
namespace Common {
class StringMatchCondition;
}  // namespace Common
}  // namespace pb
}  // namespace zentrovalis

namespace com {
namespace corvanthine {
namespace ee {
namespace dto {
namespace pb {
class StringMatch;
}  // namespace pb
}  // namespace dto
}  // namespace ee
}  // namespace corvanthine
}  // namespace com

namespace zent {
namespace agent {

class Logger;

using StringMatchCondition = ::zentrovalis::pb::Common::StringMatchCondition;
using DtoStringMatch = ::com::corvanthine::ee::dto::pb::StringMatch;

// What a condition's patterns say of a value before its isNot: a match, no
// match, or neither (a search gave up and no other pattern matched).
enum class StringMatchVerdict { kNo, kYes, kUndecided };

// Whether the value satisfies the condition (inverted by its isNot).
bool matchStringCondition(std::string_view value, const StringMatchCondition& condition, bool ignoreCase);

// The condition a DTO string match stands for: "EQUALS", "STARTSWITH",
// "ENDSWITH", "CONTAINS", "REGEX" (matchPattern), "INLIST" (every inList
// entry), "NOT_EMPTY"; any other matchType leaves the type unset and no
// pattern, so it never matches (always with inverse).
StringMatchCondition toStringMatchCondition(const DtoStringMatch& match);

// matchStringCondition of the value and toStringMatchCondition of the DTO.
bool matchDtoStringMatch(std::string_view value, const DtoStringMatch& match, bool ignoreCase);

// One condition with its ignoreCase, prepared once. Copies share the compiled
// regular expressions (read-only) and the once-only warning flag; a matcher
// may be evaluated on any thread. The logger, when given, must outlive it.
class StringMatcher {
 public:
  // Matches nothing (no pattern, not inverted).
  StringMatcher();
  // Logs one WARN on channel "agent" for each regular expression that does
  // not compile, and the first time a search of it gives up on its own
  // limits.
  StringMatcher(const StringMatchCondition& condition, bool ignoreCase, Logger* logger);

  bool matches(std::string_view value) const;

  bool ignoreCase() const { return ignoreCase_; }
  bool isNot() const { return isNot_; }

 private:
  struct Compiled;

  StringMatchVerdict matchesBeforeInversion(std::string_view value) const;

  int type_;
  bool isNot_ = false;
  bool ignoreCase_ = false;
  // Patterns as compared: folded under ignoreCase (not for regular
  // expressions); for IS_IN_LIST the non-empty tokens of every pattern.
  std::vector<std::string> patterns_;
  std::shared_ptr<Compiled> compiled_;  // regular expressions only
};

}  // namespace agent
}  // namespace zent
