/*
 * Decides whether a text satisfies a configured condition by comparing it with the condition's
 * patterns, where one matching pattern is enough, and then applying the inversion flag. The
 * one-shot path reads the protobuf condition and compiles its expressions while evaluating; a
 * matcher does that work in its constructor and later only compares. Both paths share the
 * comparison helpers and reach their answer in two stages, a three-valued verdict and then
 * holds(), so that an abandoned regular-expression search cannot become a match through inversion.
 * DTO matches are first translated into the same protobuf condition.
 */
#include "app_agent/naming/string_match.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>

#include <boost/regex.hpp>

#include "Common.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/ascii.h"
#include "agent/bounded_regex.h"
#include "agent/log.h"

namespace zent {
namespace agent {

namespace {

using Type = StringMatchCondition::Type;

// Folds both sides, so a pattern that was already folded and one still as configured give the same
// result.
inline bool sameByte(char a, char b, bool fold) {
  return fold ? lowerAscii(a) == lowerAscii(b) : a == b;
}

std::string foldText(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool equalText(std::string_view a, std::string_view b, bool fold) {
  // Folding works byte by byte and keeps the length, so unequal sizes settle the answer under fold
  // too. The check also keeps b[i] within bounds in the loop.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!sameByte(a[i], b[i], fold)) return false;
  return true;
}

// An empty pattern is a prefix of any value, including an empty one.
bool startsWith(std::string_view value, std::string_view pattern, bool fold) {
  return value.size() >= pattern.size() && equalText(value.substr(0, pattern.size()), pattern, fold);
}

bool endsWith(std::string_view value, std::string_view pattern, bool fold) {
  // The size test must come first: with a shorter value the unsigned subtraction would wrap and
  // substr would throw. For "app.log" and ".log" it compares from offset 7 - 4 = 3.
  return value.size() >= pattern.size() && equalText(value.substr(value.size() - pattern.size()), pattern, fold);
}

bool contains(std::string_view value, std::string_view pattern, bool fold) {
  if (!fold) return value.find(pattern) != std::string_view::npos;
  // An empty pattern makes std::search return value.begin(), which equals value.end() when the
  // value is empty too. The separate pattern.empty() test makes that case a match, as find() does
  // in the branch without folding.
  return std::search(value.begin(), value.end(), pattern.begin(), pattern.end(),
                     [](char a, char b) { return sameByte(a, b, true); }) != value.end() ||
         pattern.empty();
}

// Calls f for every non-empty token of a comma-separated list (untrimmed);
// stops when f returns true.
template <typename F>
bool anyListToken(std::string_view list, F&& f) {
  std::size_t start = 0;
  // For "a,,b" the tokens are [0,1) and [3,4); the empty one at 2 is skipped. After the last token
  // start becomes size + 1, which ends the loop, also for an empty list or a trailing comma.
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    if (end > start && f(list.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

boost::regex::flag_type regexFlags(bool ignoreCase) {
  return ignoreCase ? (boost::regex::perl | boost::regex::icase) : boost::regex::perl;
}

using Verdict = StringMatchVerdict;

// A verdict that leaves the question open never holds, inverted or not.
bool holds(Verdict verdict, bool isNot) {
  // With isNot set, kNo holds and kYes does not. kUndecided has to be tested first, since the
  // comparison alone would treat it like kNo and let an inverted condition hold.
  return verdict != Verdict::kUndecided && (verdict == Verdict::kYes) != isNot;
}

// Returns nullopt on failure, so callers skip the pattern and go on with the others. The catch-all
// matters because the function is noexcept: an exception other than regex_error leaving the try
// block would otherwise end the process.
std::optional<boost::regex> compileRegex(const std::string& pattern, bool ignoreCase, Logger* logger) noexcept {
  try {
    return boost::regex(pattern, regexFlags(ignoreCase));
  } catch (const boost::regex_error& e) {
    if (logger) {
      ZENT_LOG(*logger, kChannelAgent, LogLevel::WARN,
               "Regular expression \"%1%\" of a string match condition does not compile (error %2% at offset %3%); "
               "it matches nothing",
               outsideText(pattern), static_cast<int>(e.code()), static_cast<long long>(e.position()));
    }
  } catch (...) {
    if (logger) {
      ZENT_LOG(*logger, kChannelAgent, LogLevel::WARN,
               "Regular expression \"%1%\" of a string match condition does not compile; it matches nothing",
               outsideText(pattern));
    }
  }
  return std::nullopt;
}

// One pattern of a condition whose type is not IS_NOT_EMPTY.
bool matchOne(int type, std::string_view value, std::string_view pattern, bool fold) {
  switch (type) {
    case StringMatchCondition::EQUALS:
      return equalText(value, pattern, fold);
    case StringMatchCondition::STARTS_WITH:
      return startsWith(value, pattern, fold);
    case StringMatchCondition::ENDS_WITH:
      return endsWith(value, pattern, fold);
    case StringMatchCondition::CONTAINS:
      return contains(value, pattern, fold);
    case StringMatchCondition::IS_IN_LIST:
      // Tokens are not trimmed, so the list "a, b" matches "a" and " b" but not "b". An empty
      // value is in no list, because empty tokens are skipped.
      return anyListToken(pattern, [&](std::string_view token) { return equalText(value, token, fold); });
    // A type without a text comparison here matches nothing, which an inverted condition then
    // turns into a match.
    default:
      return false;
  }
}

}  // namespace

bool matchStringCondition(std::string_view value, const StringMatchCondition& condition, bool ignoreCase) {
  Verdict verdict = Verdict::kNo;
  const int type = condition.type();
  if (type == StringMatchCondition::IS_NOT_EMPTY) {
    verdict = value.empty() ? Verdict::kNo : Verdict::kYes;
  } else if (type == StringMatchCondition::MATCHES_REGEX) {
    for (const auto& pattern : condition.matchstrings()) {
      // The null logger keeps this path silent; a bad pattern would otherwise be reported again at
      // each evaluation.
      const auto regex = compileRegex(pattern, ignoreCase, nullptr);
      if (!regex) continue;
      const RegexOutcome outcome = boundedSearch(*regex, value);
      if (outcome == RegexOutcome::kMatch) {
        verdict = Verdict::kYes;
        break;
      }
      // No break here, since a later pattern may still match and overrule this. A later plain miss
      // leaves kUndecided standing: gave up, then no match, ends as false with or without isNot.
      if (outcome == RegexOutcome::kGaveUp) verdict = Verdict::kUndecided;
    }
  } else {
    for (const auto& pattern : condition.matchstrings()) {
      if (matchOne(type, value, pattern, ignoreCase)) {
        verdict = Verdict::kYes;
        break;
      }
    }
  }
  return holds(verdict, condition.isnot());
}

StringMatchCondition toStringMatchCondition(const DtoStringMatch& match) {
  StringMatchCondition condition;
  condition.set_isnot(match.inverse());
  const std::string& kind = match.matchtype();
  const auto single = [&](Type type) {
    condition.set_type(type);
    condition.add_matchstrings(match.matchpattern());
  };
  if (kind == "EQUALS") {
    single(StringMatchCondition::EQUALS);
  } else if (kind == "STARTSWITH") {
    single(StringMatchCondition::STARTS_WITH);
  } else if (kind == "ENDSWITH") {
    single(StringMatchCondition::ENDS_WITH);
  } else if (kind == "CONTAINS") {
    single(StringMatchCondition::CONTAINS);
  } else if (kind == "REGEX") {
    single(StringMatchCondition::MATCHES_REGEX);
  } else if (kind == "INLIST") {
    condition.set_type(StringMatchCondition::IS_IN_LIST);
    // Each entry becomes a pattern of its own and is still split at commas when matched, so the
    // entry "a,b" accepts "a" or "b".
    for (const auto& entry : match.inlist()) condition.add_matchstrings(entry);
  } else if (kind == "NOT_EMPTY") {
    condition.set_type(StringMatchCondition::IS_NOT_EMPTY);
  }
  return condition;
}

// Converts the DTO at each call, and so also compiles a REGEX pattern each time.
bool matchDtoStringMatch(std::string_view value, const DtoStringMatch& match, bool ignoreCase) {
  return matchStringCondition(value, toStringMatchCondition(match), ignoreCase);
}

// Sits behind a shared pointer, which lets matchers be copied although the atomic flag cannot be.
// The two vectors run in parallel: index i is the same pattern in both.
struct StringMatcher::Compiled {
  std::vector<std::optional<boost::regex>> regexes;  // nullopt: did not compile
  std::vector<std::string> patterns;                 // as given, for the warning
  Logger* logger = nullptr;
  mutable std::atomic<bool> searchFailureLogged{false};
};

StringMatcher::StringMatcher() : type_(StringMatchCondition::EQUALS) {}

StringMatcher::StringMatcher(const StringMatchCondition& condition, bool ignoreCase, Logger* logger)
    : type_(condition.type()), isNot_(condition.isnot()), ignoreCase_(ignoreCase) {
  if (type_ == StringMatchCondition::MATCHES_REGEX) {
    compiled_ = std::make_shared<Compiled>();
    compiled_->logger = logger;
    for (const auto& pattern : condition.matchstrings()) {
      // A failed pattern is stored as nullopt rather than dropped, which keeps its index in step
      // with patterns.
      compiled_->regexes.push_back(compileRegex(pattern, ignoreCase, logger));
      compiled_->patterns.push_back(pattern);
    }
  } else if (type_ == StringMatchCondition::IS_IN_LIST) {
    for (const auto& pattern : condition.matchstrings()) {
      anyListToken(pattern, [&](std::string_view token) {
        patterns_.push_back(ignoreCase ? foldText(token) : std::string(token));
        // Returning false makes the walk go on to the end of the list, so that each token is
        // collected.
        return false;
      });
    }
  } else if (type_ != StringMatchCondition::IS_NOT_EMPTY) {
    // Only the pattern is folded in advance; the value arrives unfolded, so evaluation still
    // passes ignoreCase_ to the comparison.
    for (const auto& pattern : condition.matchstrings()) patterns_.push_back(ignoreCase ? foldText(pattern) : pattern);
  }
}

StringMatchVerdict StringMatcher::matchesBeforeInversion(std::string_view value) const {
  switch (type_) {
    case StringMatchCondition::IS_NOT_EMPTY:
      return value.empty() ? Verdict::kNo : Verdict::kYes;
    case StringMatchCondition::MATCHES_REGEX: {
      // A moved-from matcher keeps its type but has lost its compiled expressions; it then gives
      // no match before inversion.
      if (!compiled_) return Verdict::kNo;
      Verdict verdict = Verdict::kNo;
      for (std::size_t i = 0; i < compiled_->regexes.size(); ++i) {
        const auto& regex = compiled_->regexes[i];
        if (!regex) continue;
        const RegexOutcome outcome = boundedSearch(*regex, value);
        if (outcome == RegexOutcome::kMatch) return Verdict::kYes;
        if (outcome != RegexOutcome::kGaveUp) continue;
        verdict = Verdict::kUndecided;
        // A search that gave up because its operation ran out of steps is
        // the operation's to report.
        if (compiled_->logger && !regexOperationSpent() && !compiled_->searchFailureLogged.exchange(true)) {
          ZENT_LOG(*compiled_->logger, kChannelAgent, LogLevel::WARN,
                   "Regular expression \"%1%\" of a string match condition could not be searched within the "
                   "limits for outside text (%2% bytes, %3% steps); the condition does not hold",
                   outsideText(compiled_->patterns[i]), kRegexTextLimit, kRegexStepBudget);
        }
      }
      return verdict;
    }
    case StringMatchCondition::IS_IN_LIST:
      // The tokens were split when the matcher was built.
      for (const auto& token : patterns_)
        if (equalText(value, token, ignoreCase_)) return Verdict::kYes;
      return Verdict::kNo;
    default:
      for (const auto& pattern : patterns_)
        if (matchOne(type_, value, pattern, ignoreCase_)) return Verdict::kYes;
      return Verdict::kNo;
  }
}

bool StringMatcher::matches(std::string_view value) const { return holds(matchesBeforeInversion(value), isNot_); }

}  // namespace agent
}  // namespace zent
