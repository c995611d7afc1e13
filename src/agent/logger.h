#pragma once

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

  // Root directories of the file sinks, as written in the configuration; the
  // log-file archive operation packs these.
  const std::set<std::string>& logDirectories() const { return logDirectories_; }

 protected:
  std::set<std::string> logDirectories_;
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
