// A small program over the agent library: shows the guarded log statement.
#include <iostream>

#include "agent/log.h"

namespace {
class StdoutLogger : public zent::agent::Logger {
 public:
  void configure(const std::string&) override {}
  bool isEnabled(const std::string&, zent::agent::LogLevel level) const override {
    return level >= zent::agent::LogLevel::INFO;
  }
  void log(const std::string& channel, zent::agent::LogLevel level, const std::string& message) override {
    std::cout << zent::agent::logLevelName(level) << "|" << channel << "| " << message << "\n";
  }
  void onLoggingError(const std::string& error) override { std::cerr << error << "\n"; }
};
}  // namespace

int main() {
  StdoutLogger logger;
  ZENT_LOG(logger, zent::agent::kChannelEnv, zent::agent::LogLevel::INFO, "Agent library demo, %1% channels", 5);
  return 0;
}
