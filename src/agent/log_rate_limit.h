#pragma once

// Rate limits for log lines that outside input can repeat without end (a
// new transaction name past the limit, a refused metric): the first few are
// written, then a few a minute, and the next line written after lines were
// held back is preceded by one that gives their count. Kept light: included
// where such lines are written.

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "agent/log.h"

namespace zent {
namespace agent {

// The limit of one log line (one statement), kept beside the code that
// writes it. Lock-free; admit allocates nothing.
class LogRateLimit {
 public:
  // Written before any limit applies.
  static constexpr std::uint64_t kFirstLines = 10;
  // Written a minute after that (minutes of the limit clock).
  static constexpr std::uint32_t kLinesPerMinute = 3;

  // Whether this occurrence is written. When it is, suppressed is set to the
  // number of occurrences held back since the last one written (else left
  // as it is). Concurrent callers may see a line or two more than the limit
  // at the turn of a minute.
  bool admit(std::uint64_t& suppressed) noexcept;

 private:
  std::atomic<std::uint64_t> seen_{0};
  std::atomic<std::int64_t> minute_{-1};
  std::atomic<std::uint32_t> inMinute_{0};
  std::atomic<std::uint64_t> suppressed_{0};
};

// The clock the limits read, in milliseconds; a steady clock unless a test
// sets another. nullptr sets the steady clock again.
using LogRateClock = std::int64_t (*)();
void setLogRateClock(LogRateClock clock) noexcept;

namespace detail {
inline const char* formatOf(const char* format) { return format; }
template <typename... Args>
const char* formatOf(const char* format, Args&&...) {
  return format;
}
void logSuppressed(Logger& logger, const std::string& channel, LogLevel level, const char* format,
                   std::uint64_t suppressed) noexcept;
}  // namespace detail

// logIf under a limit: a line the logger would not write is not counted.
template <typename MakeText>
void logLimited(LogRateLimit& limit, Logger& logger, const std::string& channel, LogLevel level, const char* format,
                MakeText&& makeText) noexcept {
  try {
    if (!logger.isEnabled(channel, level)) return;
  } catch (...) {
    return;
  }
  std::uint64_t suppressed = 0;
  if (!limit.admit(suppressed)) return;
  if (suppressed != 0) detail::logSuppressed(logger, channel, level, format, suppressed);
  logIf(logger, channel, level, std::forward<MakeText>(makeText));
}

}  // namespace agent
}  // namespace zent

// ZENT_LOG_LIMITED(limit, logger, channel, LogLevel::X, "format %1%", args...)
// with limit a LogRateLimit that belongs to this one statement.
#define ZENT_LOG_LIMITED(limit, logger, channel, level, ...)                                           \
  ::zent::agent::logLimited((limit), (logger), (channel), (level), ::zent::agent::detail::formatOf(__VA_ARGS__), \
                            [&]() { return ::zent::agent::formatLog(__VA_ARGS__); })
