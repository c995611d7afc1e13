#include "agent/bounded_regex.h"

#include <algorithm>
#include <iterator>

#include <boost/regex.hpp>

#include "agent/log.h"
#include "agent/log_rate_limit.h"

namespace zent {
namespace agent {

namespace {

// Thrown from inside the engine when a search has used its steps; the engine
// unwinds its own states and lets it through.
struct StepsSpent {};

struct StepBudget {
  std::uint64_t left;
  bool spent = false;

  void take() {
    if (left > 0) {
      --left;
    } else if (!spent) {
      // Thrown once: the engine's clean-up after it reads no characters, but
      // must not meet a second exception if it did.
      spent = true;
      throw StepsSpent{};
    }
  }
};

// A random-access iterator over the text that takes one step of the budget
// for every character read and every move. The engine is instantiated for
// this type here and nowhere else, so the library's prebuilt matchers and
// their settings are left alone.
class CountingIterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* at, StepBudget* budget) : at_(at), budget_(budget) {}

  reference operator*() const {
    budget_->take();
    return *at_;
  }
  reference operator[](difference_type n) const {
    budget_->take();
    return at_[n];
  }
  CountingIterator& operator++() {
    budget_->take();
    ++at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  CountingIterator& operator--() {
    budget_->take();
    --at_;
    return *this;
  }
  CountingIterator operator--(int) {
    CountingIterator before = *this;
    --*this;
    return before;
  }
  CountingIterator& operator+=(difference_type n) {
    budget_->take();
    at_ += n;
    return *this;
  }
  CountingIterator& operator-=(difference_type n) {
    budget_->take();
    at_ -= n;
    return *this;
  }
  friend CountingIterator operator+(CountingIterator it, difference_type n) { return it += n; }
  friend CountingIterator operator+(difference_type n, CountingIterator it) { return it += n; }
  friend CountingIterator operator-(CountingIterator it, difference_type n) { return it -= n; }
  friend difference_type operator-(const CountingIterator& a, const CountingIterator& b) { return a.at_ - b.at_; }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.at_ == b.at_; }
  friend bool operator!=(const CountingIterator& a, const CountingIterator& b) { return a.at_ != b.at_; }
  friend bool operator<(const CountingIterator& a, const CountingIterator& b) { return a.at_ < b.at_; }
  friend bool operator>(const CountingIterator& a, const CountingIterator& b) { return a.at_ > b.at_; }
  friend bool operator<=(const CountingIterator& a, const CountingIterator& b) { return a.at_ <= b.at_; }
  friend bool operator>=(const CountingIterator& a, const CountingIterator& b) { return a.at_ >= b.at_; }

  const char* at() const { return at_; }

 private:
  const char* at_ = nullptr;
  StepBudget* budget_ = nullptr;
};

// The operation open on this thread, innermost first through outer_.
thread_local RegexOperation* tOperation = nullptr;

}  // namespace

struct RegexOperationAccess {
  static RegexOperation* current() noexcept { return tOperation; }
  static void charge(RegexOperation& operation, std::uint64_t used, bool ranOut) noexcept {
    operation.charge(used, ranOut);
  }
};

namespace {

// Runs the search on the text's iterators, or gives up: text over the
// limit, its own steps or those of the operation open on this thread spent,
// or the library's own limits.
template <typename Search>
RegexOutcome bounded(std::string_view text, std::uint64_t steps, Search&& search) noexcept {
  if (text.size() > kRegexTextLimit) return RegexOutcome::kGaveUp;
  RegexOperation* const operation = RegexOperationAccess::current();
  bool operationBounds = false;
  if (operation != nullptr) {
    if (operation->spent()) return RegexOutcome::kGaveUp;
    if (operation->left() <= steps) {
      steps = operation->left();
      operationBounds = true;
    }
  }
  StepBudget budget{steps};
  RegexOutcome outcome = RegexOutcome::kGaveUp;
  try {
    const CountingIterator first(text.data(), &budget);
    const CountingIterator last(text.data() + text.size(), &budget);
    outcome = search(first, last) ? RegexOutcome::kMatch : RegexOutcome::kNoMatch;
  } catch (...) {
  }
  if (operation != nullptr) {
    RegexOperationAccess::charge(*operation, steps - budget.left, operationBounds && budget.spent);
  }
  return outcome;
}

}  // namespace

RegexOperation::RegexOperation(Logger& logger, LogRateLimit& warnings, const char* what,
                               std::uint64_t steps) noexcept
    : outer_(tOperation), logger_(logger), warnings_(warnings), what_(what), budget_(steps), left_(steps) {
  tOperation = this;
}

RegexOperation::~RegexOperation() { tOperation = outer_; }

void RegexOperation::charge(std::uint64_t used, bool ranOut) noexcept {
  left_ -= std::min(used, left_);
  if (!ranOut || spent_) return;
  spent_ = true;
  ZENT_LOG_LIMITED(warnings_, logger_, kChannelAgent, LogLevel::WARN,
                   "Regular expressions of %1% used up the %2% steps one operation may take on outside text; its "
                   "remaining searches give up (their conditions do not hold, sensitive-data filters mask)",
                   what_, budget_);
}

bool regexOperationSpent() noexcept { return tOperation != nullptr && tOperation->spent(); }

RegexOutcome boundedSearchWithBudget(const boost::regex& regex, std::string_view text,
                                     std::uint64_t stepBudget) noexcept {
  return bounded(text, stepBudget, [&](CountingIterator first, CountingIterator last) {
    return boost::regex_search(first, last, regex);
  });
}

RegexOutcome boundedSearch(const boost::regex& regex, std::string_view text) noexcept {
  return boundedSearchWithBudget(regex, text, kRegexStepBudget);
}

RegexOutcome boundedMatch(const boost::regex& regex, std::string_view text, std::vector<RegexGroup>& groups) noexcept {
  groups.clear();
  return bounded(text, kRegexStepBudget, [&](CountingIterator first, CountingIterator last) {
    boost::match_results<CountingIterator> match;
    if (!boost::regex_match(first, last, match, regex)) return false;
    groups.resize(match.size());
    for (std::size_t i = 0; i < match.size(); ++i) {
      if (!match[i].matched) continue;
      groups[i].matched = true;
      groups[i].offset = static_cast<std::size_t>(match[i].first.at() - text.data());
      groups[i].length = static_cast<std::size_t>(match[i].second.at() - match[i].first.at());
    }
    return true;
  });
}

RegexOutcome boundedReplace(const boost::regex& regex, std::string_view text, std::string_view replacement,
                            std::string& out) noexcept {
  out.clear();
  return bounded(text, kRegexStepBudget, [&](CountingIterator first, CountingIterator last) {
    // What regex_replace does with format_literal, with the unmatched parts
    // copied from the text itself rather than through the counting iterator.
    const char* copied = text.data();
    bool any = false;
    for (boost::regex_iterator<CountingIterator> it(first, last, regex), end; it != end; ++it) {
      const auto& whole = (*it)[0];
      out.append(copied, whole.first.at());
      out.append(replacement);
      copied = whole.second.at();
      any = true;
    }
    out.append(copied, text.data() + text.size());
    return any;
  });
}

}  // namespace agent
}  // namespace zent
