#pragma once

// The guarded log statement and the "%1%"-style message formatting every
// component uses. Kept light: widely included.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "agent/logger.h"

namespace zent {
namespace agent {

// Channel names.
extern const std::string kChannelAgent;      // "agent"
extern const std::string kChannelEnv;        // "env"
extern const std::string kChannelProtobuf;   // "protobuf"
extern const std::string kChannelHttpClient; // "httpclient"
extern const std::string kChannelNodeJs;     // "NodeJSAgent"

namespace detail {
std::string formatDouble(double value);
std::string formatMessage(const char* format, const std::string* args, std::size_t count);

inline std::string toLogText(const std::string& v) { return v; }
inline std::string toLogText(const char* v) { return v ? std::string(v) : std::string(); }
inline std::string toLogText(char* v) { return v ? std::string(v) : std::string(); }
inline std::string toLogText(bool v) { return v ? "1" : "0"; }
inline std::string toLogText(char v) { return std::string(1, v); }
template <typename T>
std::enable_if_t<std::is_integral<T>::value && !std::is_same<T, bool>::value && !std::is_same<T, char>::value,
                 std::string>
toLogText(T v) {
  return std::to_string(v);
}
template <typename T>
std::enable_if_t<std::is_floating_point<T>::value, std::string> toLogText(T v) {
  return formatDouble(static_cast<double>(v));
}
template <typename T>
std::enable_if_t<std::is_enum<T>::value, std::string> toLogText(T v) {
  return std::to_string(static_cast<std::underlying_type_t<T>>(v));
}
}  // namespace detail

// Handles and object identities in logs: 16 upper-case hexadecimal digits.
std::string hexId(std::uint64_t value);
inline std::string hexId(const void* p) { return hexId(reinterpret_cast<std::uintptr_t>(p)); }

// Replaces "%1%", "%2%", ... with the arguments and "%%" with "%".
// A placeholder without an argument is left out; extra arguments are ignored.
inline std::string formatLog(const char* format) { return detail::formatMessage(format, nullptr, 0); }
template <typename... Args>
std::string formatLog(const char* format, Args&&... args) {
  const std::string texts[] = {detail::toLogText(std::forward<Args>(args))...};
  return detail::formatMessage(format, texts, sizeof...(Args));
}

// Text that came from outside the agent (a received header, a configured
// pattern) as it may appear in a log line: cut to its first
// kOutsideTextLogLimit bytes, with every control byte and every byte above
// 0x7E written as "\xNN" (two upper-case hexadecimal digits), so the line
// stays one printable ASCII line whatever was received.
constexpr std::size_t kOutsideTextLogLimit = 128;
std::string outsideText(std::string_view text);

// Reports an exception thrown while a line was built or written.
[[gnu::cold]] void reportLoggingError(Logger& logger, const std::exception* error) noexcept;

namespace detail {
// The body of a log statement whose level passed the floor: kept out of line
// and in the cold section, so that the hot code around the many statements
// that stay silent holds only the floor check.
template <typename MakeText>
[[gnu::cold, gnu::noinline]] void logPassedFloor(Logger& logger, const std::string& channel, LogLevel level,
                                                 MakeText& makeText) noexcept {
  try {
    if (logger.isEnabled(channel, level)) {
      logger.log(channel, level, makeText());
    }
  } catch (const std::exception& e) {
    reportLoggingError(logger, &e);
  } catch (...) {
    reportLoggingError(logger, nullptr);
  }
}
}  // namespace detail

// The guarded log statement: asks isEnabled first, builds the text only then,
// and hands any exception to onLoggingError. Never throws.
template <typename MakeText>
inline void logIf(Logger& logger, const std::string& channel, LogLevel level, MakeText&& makeText) noexcept {
  if (__builtin_expect(logger.mayBeEnabled(level), 0)) detail::logPassedFloor(logger, channel, level, makeText);
}

// The internal consistency report: logs "Assertion \"<cond>\" failed at
// <file>:<line>: <message>" at ERROR on channel "agent" and carries on.
[[gnu::cold]] void reportAssertion(Logger& logger, const char* condition, const char* file, int line,
                                   const std::string& message) noexcept;

}  // namespace agent
}  // namespace zent

// ZENT_LOG(logger, channel, LogLevel::X, "format %1%", args...)
#define ZENT_LOG(logger, channel, level, ...) \
  ::zent::agent::logIf((logger), (channel), (level), [&]() { return ::zent::agent::formatLog(__VA_ARGS__); })

// ZENT_CHECK(logger, condition, message): reports a failed consistency check
// and evaluates to the condition, so callers can go on as their part says.
#define ZENT_CHECK(logger, condition, message)                                                     \
  ((condition) ? true                                                                               \
               : (::zent::agent::reportAssertion((logger), #condition, __FILE__, __LINE__, (message)), \
                  false))
