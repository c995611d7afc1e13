/*
 * Converts between log levels and their names through one table indexed by the enum value, so the
 * order of the names must follow the enum.
 */
#include "agent/logger.h"

#include "agent/ascii.h"

namespace zent {
namespace agent {

const char* const kLogLevelNames[kNumLogLevels] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

LogLevel parseLogLevel(const std::string& text) {
  std::string upper(text);
  for (char& c : upper) c = upperAscii(c);
  for (int i = 0; i < kNumLogLevels; ++i) {
    if (upper == kLogLevelNames[i]) return static_cast<LogLevel>(i);
  }
  return LogLevel::INFO;
}

const char* logLevelName(LogLevel level) {
  const int i = static_cast<int>(level);
  // The range check keeps a level cast from an arbitrary int from indexing outside the table.
  return (i >= 0 && i < kNumLogLevels) ? kLogLevelNames[i] : "INFO";
}

}  // namespace agent
}  // namespace zent
