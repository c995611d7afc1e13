/*
 * Decides, without locks, whether one occurrence of a repeated log line is written: a one-time
 * allowance is spent first, then a smaller one that reopens when the minute changes, while
 * refusals are counted until an admitted line collects them.
 */
#include "agent/log_rate_limit.h"

#include <chrono>

namespace zent {
namespace agent {

namespace {

constexpr std::int64_t kMinuteMillis = 60 * 1000;
constexpr auto kRelaxed = std::memory_order_relaxed;

std::int64_t steadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::atomic<LogRateClock> rateClock{&steadyMillis};

}  // namespace

void setLogRateClock(LogRateClock clock) noexcept { rateClock.store(clock != nullptr ? clock : &steadyMillis); }

bool LogRateLimit::admit(std::uint64_t& suppressed) noexcept {
  // The plain load comes first so that, once the allowance is spent, later calls skip the
  // increment and seen_ stops growing.
  if (seen_.load(kRelaxed) < kFirstLines && seen_.fetch_add(1, kRelaxed) < kFirstLines) return true;
  const std::int64_t minute = rateClock.load(kRelaxed)() / kMinuteMillis;
  std::int64_t current = minute_.load(kRelaxed);
  // The first caller in a new minute opens it; a clock that went back keeps
  // the minute it had.
  if (minute > current && minute_.compare_exchange_strong(current, minute, kRelaxed)) inMinute_.store(0, kRelaxed);
  // Of two callers that both load 2, one gets 2 back from fetch_add and passes; the other gets 3
  // and is counted as held back.
  if (inMinute_.load(kRelaxed) < kLinesPerMinute && inMinute_.fetch_add(1, kRelaxed) < kLinesPerMinute) {
    suppressed = suppressed_.exchange(0, kRelaxed);
    return true;
  }
  suppressed_.fetch_add(1, kRelaxed);
  return false;
}

namespace detail {

void logSuppressed(Logger& logger, const std::string& channel, LogLevel level, const char* format,
                   std::uint64_t suppressed) noexcept {
  logIf(logger, channel, level,
        [&]() { return formatLog("%1% more lines like \"%2%\" were not written", suppressed, format); });
}

}  // namespace detail

}  // namespace agent
}  // namespace zent
