#pragma once

#include <atomic>
#include <set>
#include <string>

namespace zent {
namespace agent {

enum class LogLevel : int { TRACE = 0, DEBUG = 1, INFO = 2, WARN = 3, ERROR = 4, FATAL = 5 };

constexpr int kNumLogLevels = 6;

// "TRACE" ... "FATAL", indexed by the level's value.
extern const char* const kLogLevelNames[kNumLogLevels];

// Upper-cases the text and matches it against the level names; anything else
// (including texts with surrounding blanks) is INFO.
LogLevel parseLogLevel(const std::string& text);

// The name of a level, for example "WARN"; "INFO" for an out-of-range value.
const char* logLevelName(LogLevel level);

// The logging interface every component holds. Not copyable.
class Logger {
 public:
  Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  virtual ~Logger() = default;

  virtual void configure(const std::string& configuration) = 0;
  virtual bool isEnabled(const std::string& channel, LogLevel level) const = 0;
  virtual void log(const std::string& channel, LogLevel level, const std::string& message) = 0;
  virtual void onLoggingError(const std::string& error) = 0;

  // False when the level is off on every channel, so the guarded log
  // statement need not ask isEnabled. A logger that never raises the floor
  // is asked every time.
  bool mayBeEnabled(LogLevel level) const {
    return static_cast<int>(level) >= levelFloor_.load(std::memory_order_relaxed);
  }
  // isEnabled, asked only when the floor lets the level through: the check
  // for hot paths.
  bool wouldLog(const std::string& channel, LogLevel level) const {
    return mayBeEnabled(level) && isEnabled(channel, level);
  }

  // Root directories of the file sinks, as written in the configuration; the
  // log-file archive operation packs these.
  const std::set<std::string>& logDirectories() const { return logDirectories_; }

 protected:
  // Every level below the floor must be off on every channel (isEnabled
  // false for it).
  void setLevelFloor(LogLevel level) { levelFloor_.store(static_cast<int>(level), std::memory_order_relaxed); }
  LogLevel levelFloor() const { return static_cast<LogLevel>(levelFloor_.load(std::memory_order_relaxed)); }

  std::set<std::string> logDirectories_;

 private:
  std::atomic<int> levelFloor_{static_cast<int>(LogLevel::TRACE)};
};

// Base of the classes that log through the logger handed down by their owner.
class Loggable {
 public:
  explicit Loggable(Logger& logger) : logger_(&logger) {}
  Logger& logger() const { return *logger_; }

 protected:
  Logger* logger_;
};

}  // namespace agent
}  // namespace zent
