// Logging from many threads at once into one file sink.

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/default_logger.h"
#include "agent/log.h"
#include "support/temp_dir.h"

// Boost.Log comes prebuilt without ThreadSanitizer instrumentation. A record
// drops its references to attribute values inside the library, so the sanitizer
// cannot see the atomic release that orders the deletion of the logger's
// previous channel value when another thread replaces it (under the logger's
// lock). Only that deletion is suppressed.
extern "C" const char* __tsan_default_suppressions() {
  return "race:boost::log::v2_mt_posix::attributes::attribute_value_impl<*>::~attribute_value_impl\n";
}

namespace zent {
namespace agent {
namespace {

TEST(DefaultLoggerThreadsTest, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  testing::TempDir tmp;
  {
    DefaultLogger logger(R"({"logfiles": [{"root_directory": ")" + tmp.path() +
                         R"(", "filename": "t.log", "include_threadid": true, "level": "DEBUG"}]})");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t] {
        const std::string channel = t % 2 ? "agent" : "httpclient";
        const std::string body(100 + t * 10, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) {
          ZENT_LOG(logger, channel, LogLevel::INFO, "thread %1% line %2% %3%", t, i, body);
          ZENT_LOG(logger, channel, LogLevel::TRACE, "never %1%", i);  // below the sink level
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  const std::regex line(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}\| INFO\|[^|]+\|(agent|httpclient)\| thread (\d) line (\d+) ([a-h]+))");
  std::map<int, int> perThread;
  std::istringstream in(testing::readFile(tmp.file("t.log")));
  int other = 0;
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (!std::regex_match(text, m, line)) {
      ++other;  // the two configuration lines
      EXPECT_NE(std::string::npos, text.find("|agent| Logging ")) << text;
      continue;
    }
    const int t = std::stoi(m[2]);
    EXPECT_EQ(std::string(100 + t * 10, static_cast<char>('a' + t)), m[4].str());
    EXPECT_EQ(t % 2 ? "agent" : "httpclient", m[1].str());
    ++perThread[t];
  }
  EXPECT_EQ(2, other);
  ASSERT_EQ(static_cast<std::size_t>(kThreads), perThread.size());
  for (const auto& entry : perThread) EXPECT_EQ(kLines, entry.second) << "thread " << entry.first;
}

}  // namespace
}  // namespace agent
}  // namespace zent
