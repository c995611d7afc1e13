// Logging from many threads at once into one file sink.

#include <gtest/gtest.h>

#include <atomic>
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
//
// For the same reason it cannot see the release that orders the deletion of
// a sink (and of its reference count) that configure removed from the core
// while a record on another thread still held it: the record drops the last
// reference inside the library. Only that deletion is suppressed.
extern "C" const char* __tsan_default_suppressions() {
  return "race:boost::log::v2_mt_posix::attributes::attribute_value_impl<*>::~attribute_value_impl\n"
         "race:boost::detail::sp_counted_impl_pd<boost::log::v2_mt_posix::sinks::synchronous_sink<*\n";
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

// Configurations applied one after the other while threads log: each adds
// channel expressions, so the level table grows (and would rehash) under
// the threads' isEnabled calls.
TEST(DefaultLoggerThreadsTest, ReconfiguringWhileThreadsLog) {
  constexpr int kThreads = 4;
  constexpr int kConfigurations = 150;
  constexpr int kChannelsPerConfiguration = 6;
  testing::TempDir tmp;
  auto configuration = [&tmp](int round) {
    std::string sinks = R"({"root_directory": ")" + tmp.path() + R"(", "filename": "t.log", "level": "INFO"})";
    for (int c = 0; c < kChannelsPerConfiguration; ++c) {
      // Console sinks at FATAL on channels nobody logs at that level: they
      // only add levels to the table.
      sinks += R"(, {"outputType": "console", "level": "FATAL", "channel": "ch)" + std::to_string(round) + "_" +
               std::to_string(c) + R"("})";
    }
    return R"({"logfiles": [)" + sinks + "]}";
  };
  DefaultLogger logger(configuration(0));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        const std::string channel = "ch" + std::to_string(i % kConfigurations) + "_" + std::to_string(t);
        ZENT_LOG(logger, channel, LogLevel::INFO, "channel line %1%", i);  // FATAL once configured
        ZENT_LOG(logger, "agent", LogLevel::INFO, "thread %1% line %2%", t, i);
      }
    });
  }
  for (int round = 1; round < kConfigurations; ++round) logger.configure(configuration(round));
  stop = true;
  for (auto& th : threads) th.join();

  // Every expression added on the way keeps its level; others take the
  // default sink's.
  EXPECT_FALSE(logger.isEnabled("ch3_2", LogLevel::ERROR));
  EXPECT_TRUE(logger.isEnabled("ch3_2", LogLevel::FATAL));
  EXPECT_TRUE(logger.isEnabled("agent", LogLevel::INFO));
  EXPECT_FALSE(logger.isEnabled("agent", LogLevel::DEBUG));
  EXPECT_NE(std::string::npos, testing::readFile(tmp.file("t.log")).find("|agent| thread "));
}

}  // namespace
}  // namespace agent
}  // namespace zent
