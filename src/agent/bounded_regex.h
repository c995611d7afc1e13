#pragma once

// Searches of outside text (request paths, headers, names, messages) with a
// regular expression the controller sent, bounded so that no expression can
// hold the calling thread: a pattern that backtracks without end on a long
// value costs at most the step budget below, then gives up.
//
// Three bounds:
// - Text longer than kRegexTextLimit bytes is not searched at all: the
//   search gives up at once. Searching only the first bytes would let an
//   anchored pattern such as "^/a+$" match a value it does not match, and let
//   a redaction leave the rest of a long message unmasked; each caller turns
//   "gave up" into its own safe answer (the condition does not hold, whether
//   inverted or not; a sensitive-data filter masks).
// - Every character the engine reads and every move of its position counts
//   one step; a search (or a whole replacement) that takes more than
//   kRegexStepBudget steps gives up. Ordinary patterns take a few steps per
//   byte, far below the budget for any text within the length limit.
// - The searches of one operation (naming one request, the EUM rules of one
//   request, the ignore patterns of one error, the backend rules of one exit
//   call, the sensitive-data filters of one set of values) share the
//   operation's budget (RegexOperation below), so that a configuration with
//   many rules costs a request no more than a few searches' worth.
// The library's own complexity and memory limits still apply and also give
// up. Nothing is logged per search; callers own their warnings, and an
// operation logs one when its budget runs out.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/regex_fwd.hpp>

namespace zent {
namespace agent {

class Logger;
class LogRateLimit;

constexpr std::size_t kRegexTextLimit = 8 * 1024;
constexpr std::uint64_t kRegexStepBudget = 50'000;
// Steps that all the searches of one operation may take together: a few
// searches that give up, or a few hundred ordinary rules on ordinary paths.
constexpr std::uint64_t kRegexOperationBudget = 4 * kRegexStepBudget;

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

// The budget of one operation, open on the thread that made it for as long
// as it lives: every bounded search on that thread takes its steps from the
// operation as well as from its own kRegexStepBudget, and once the
// operation's steps are spent each further search gives up at once. The
// operation then logs one WARN on channel "agent" through the logger, under
// the caller's rate limit (both must outlive it).
//
// Scoped to the thread rather than passed down: the searches sit several
// calls below the operations (a string matcher in a match condition of a
// rule, a filter applied to a value on its way into a log line), and the
// paths in between, most of them without any regular expression, would all
// carry a parameter for it. Opening one writes a thread-local pointer and
// closing it writes it back; only a search reads it, so an operation that
// runs no regular expression costs no more than that.
//
// An operation opened while another is open on the thread (a filter of a
// log line inside naming, a request getter that names another request) has
// its own budget; the outer one's resumes, as it was, when it closes. Not
// copyable, not movable; made and destroyed on one thread.
class RegexOperation {
 public:
  // `what` names the operation in the warning, such as "the naming rules of
  // a request"; a literal (it is kept).
  RegexOperation(Logger& logger, LogRateLimit& warnings, const char* what,
                 std::uint64_t steps = kRegexOperationBudget) noexcept;
  ~RegexOperation();
  RegexOperation(const RegexOperation&) = delete;
  RegexOperation& operator=(const RegexOperation&) = delete;

  // Whether the operation ran out of steps: searches give up at once.
  bool spent() const noexcept { return spent_; }
  // Steps left to the operation's searches.
  std::uint64_t left() const noexcept { return left_; }

 private:
  friend struct RegexOperationAccess;  // the bounded searches

  // Takes the steps a search used; marks the operation spent, with its
  // warning, when the search ran out of the operation's steps.
  void charge(std::uint64_t used, bool ranOut) noexcept;

  RegexOperation* outer_;
  Logger& logger_;
  LogRateLimit& warnings_;
  const char* what_;
  std::uint64_t budget_;
  std::uint64_t left_;
  bool spent_ = false;
};

// Whether the operation open on this thread, if any, has spent its steps. A
// caller that warns of its own searches that gave up leaves those that gave
// up for this reason to the operation's one warning.
bool regexOperationSpent() noexcept;

}  // namespace agent
}  // namespace zent
