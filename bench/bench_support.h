#pragma once

#include <string>

#include "agent/logger.h"

namespace zent {
namespace bench {

// A logger with every level off: what a production logger costs on a hot path
// whose lines are all disabled.
class SilentLogger : public agent::Logger {
 public:
  void configure(const std::string&) override {}
  bool isEnabled(const std::string&, agent::LogLevel) const override { return false; }
  void log(const std::string&, agent::LogLevel, const std::string&) override {}
  void onLoggingError(const std::string&) override {}
};

}  // namespace bench
}  // namespace zent
