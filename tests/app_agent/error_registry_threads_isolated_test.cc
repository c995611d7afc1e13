// Readers on several threads while the configuration is replaced over and
// over: each test sees one whole configuration, never a mix or a freed one.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ErrorMonitor.pb.h"
#include "TransactionMonitor.pb.h"
#include "app_agent/error_registry.h"
#include "support/capturing_logger.h"

namespace zent {
namespace agent {
namespace {

ErrorConfiguration makeConfig(const std::string& name, const std::string& pattern) {
  ErrorConfiguration config;
  auto* code = config.add_httperrorreturncodes();
  code->set_name(name);
  code->set_lowerbound(400);
  code->set_upperbound(499);
  auto* match = config.add_ignoreexceptionmsgpatterns();
  // Not a regular expression: Boost.Regex's shared block cache lives in the
  // uninstrumented library, where ThreadSanitizer cannot see its atomics.
  match->set_matchtype("STARTSWITH");
  match->set_matchpattern(pattern);
  config.set_captureloggererrorandfatalmessages(true);
  return config;
}

TEST(ErrorRegistryThreadsTest, ReadersKeepAWholeConfigurationWhileItIsReplaced) {
  testing::CapturingLogger logger;
  logger.setMinLevel(LogLevel::INFO);
  ErrorRegistry registry(logger);
  const ErrorConfiguration configs[] = {makeConfig("A", "alpha"), makeConfig("B", "beta")};
  registry.setConfig(configs[0]);

  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::string name = "E";
        if (!registry.matchHttpCode(404, "E", name, true) || (name != "A : 404" && name != "B : 404")) ++mixed;
        const auto config = registry.config();
        const bool alpha = config->ignorePatterns()[0].matches("alpha");
        const bool beta = config->ignorePatterns()[0].matches("beta");
        const std::string& ruleName = config->message().httperrorreturncodes(0).name();
        if (alpha == beta || alpha != (ruleName == "A")) ++mixed;
        if (registry.loggerErrorMode() != 2) ++mixed;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) registry.setConfig(configs[i % 2]);
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
}  // namespace agent
}  // namespace zent
