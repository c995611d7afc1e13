#pragma once

// Searches of outside text (request paths, headers, names, messages) with a
// regular expression the controller sent, bounded so that no expression can
// hold the calling thread: a pattern that backtracks without end on a long
// value costs at most the step budget below, then gives up.
//
// Two bounds, both per operation:
// - Text longer than kRegexTextLimit bytes is not searched at all: the
//   operation gives up at once. Searching only the first bytes would let an
//   anchored pattern such as "^/a+$" match a value it does not match, and let
//   a redaction leave the rest of a long message unmasked; each caller turns
//   "gave up" into its own safe answer (no match for naming rules, filtered
//   for sensitive-data filters).
// - Every character the engine reads and every move of its position counts
//   one step; a search (or a whole replacement) that takes more than
//   kRegexStepBudget steps gives up. Ordinary patterns take a few steps per
//   byte, far below the budget for any text within the length limit.
// The library's own complexity and memory limits still apply and also give
// up. Nothing is logged here; callers own their warnings.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/regex_fwd.hpp>

namespace zent {
namespace agent {

constexpr std::size_t kRegexTextLimit = 8 * 1024;
constexpr std::uint64_t kRegexStepBudget = 50'000;

enum class RegexOutcome { kNoMatch, kMatch, kGaveUp };

// One sub-expression of a match: offset and length in the text searched.
struct RegexGroup {
  bool matched = false;
  std::size_t offset = 0;
  std::size_t length = 0;
};

// boost::regex_search of the text.
RegexOutcome boundedSearch(const boost::regex& regex, std::string_view text) noexcept;

// boost::regex_match of the whole text; on kMatch, groups holds every
// sub-expression, the whole match first.
RegexOutcome boundedMatch(const boost::regex& regex, std::string_view text, std::vector<RegexGroup>& groups) noexcept;

// Every match replaced by the replacement taken literally (boost::regex_replace
// with format_literal), into out; one budget for the whole operation. out is
// unspecified unless the outcome is kMatch or kNoMatch (no match: out is the
// text unchanged).
RegexOutcome boundedReplace(const boost::regex& regex, std::string_view text, std::string_view replacement,
                            std::string& out) noexcept;

// boundedSearch with a given step budget; for tests of the budget.
RegexOutcome boundedSearchWithBudget(const boost::regex& regex, std::string_view text,
                                     std::uint64_t stepBudget) noexcept;

}  // namespace agent
}  // namespace zent
