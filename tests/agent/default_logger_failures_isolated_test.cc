// Failures of one logger: a configuration that does not apply, a sink that
// cannot write. Each turns off only what failed; the other loggers of the
// process, made before or after, go on writing. Each case runs in a forked
// child (a regression that switched off the process-wide logging core would
// take only the child's logging with it), and the parent checks what it
// printed and wrote.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include <boost/filesystem.hpp>

#include "agent/default_logger.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace zent {
namespace agent {
namespace {

using testing::ChildResult;
using testing::readFile;
using testing::runInChild;
using testing::TempDir;
namespace fs = boost::filesystem;

const std::string kInitPrefix = "Zentrovalis: Error initializing Logging. Disabling logging";

std::string sinkIn(const std::string& dir, const std::string& extra = "") {
  return R"({"logfiles": [{"root_directory": ")" + dir + R"(", "filename": "test.log")" +
         (extra.empty() ? "" : ", " + extra) + "}]}";
}

bool isEmptyDir(const std::string& dir) { return fs::is_empty(dir); }

bool wrote(const std::string& dir, const std::string& text) {
  return readFile(dir + "/test.log").find(text) != std::string::npos;
}

const char kOthersLine[] = "another logger after the failure";

// The other loggers of the process write once the failure happened: one made
// before it, one made after it.
void othersWrite(DefaultLogger& earlier, const std::string& laterDir) {
  earlier.log("agent", LogLevel::FATAL, kOthersLine);
  DefaultLogger later(sinkIn(laterDir));
  later.log("agent", LogLevel::FATAL, kOthersLine);
}

void expectOthersWrote(const std::string& earlierDir, const std::string& laterDir) {
  EXPECT_TRUE(wrote(earlierDir, kOthersLine)) << "the logger made before the failure";
  EXPECT_TRUE(wrote(laterDir, kOthersLine)) << "a logger made after the failure";
}

TEST(DefaultLoggerFailureTest, InvalidJsonTurnsOffOnlyItsOwnLogger) {
  const struct {
    const char* what;
    std::string configuration;
    std::string detail;  // start of the text after the prefix
  } cases[] = {
      {"truncated", "{\"logfiles\": [", "<unspecified file>(1): "},
      // Refused before the recursive reader could run out of stack.
      {"nested too deep", "{\"logfiles\": [" + std::string(100000, '['),
       "<unspecified file>: nesting deeper than 64 levels\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp, earlierDir, laterDir;
    const ChildResult r = runInChild([&] {
      DefaultLogger earlier(sinkIn(earlierDir.path()));
      DefaultLogger logger(c.configuration, tmp.path());
      if (!logger.logDirectories().empty()) return 1;
      if (logger.isEnabled("agent", LogLevel::FATAL)) return 2;
      logger.log("agent", LogLevel::FATAL, "from the failed logger");
      othersWrite(earlier, laterDir.path());
      return 0;
    });
    EXPECT_EQ(0, r.exitCode);
    ASSERT_EQ(0u, r.stdErr.rfind(kInitPrefix + ": " + c.detail, 0)) << r.stdErr;
    EXPECT_EQ(r.stdErr.size() - 1, r.stdErr.find('\n')) << "one line: " << r.stdErr;
    EXPECT_TRUE(isEmptyDir(tmp.path()));
    expectOthersWrote(earlierDir.path(), laterDir.path());
  }
}

TEST(DefaultLoggerFailureTest, UnsafeOrUnusableRootDirectoryTurnsOffOnlyItsOwnLogger) {
  TempDir tmp;
  const std::string real = tmp.file("real");
  ASSERT_TRUE(fs::create_directory(real));
  fs::create_directory_symlink(real, tmp.file("link"));
  ASSERT_EQ(0, ::close(::creat(tmp.file("plain").c_str(), 0600)));
  std::string foreign = "/";
  if (::geteuid() == 0) {
    foreign = tmp.file("foreign");
    ASSERT_TRUE(fs::create_directory(foreign));
    ASSERT_EQ(0, ::chown(foreign.c_str(), 65534, 65534));
  }
  struct Case {
    std::string root;
    const char* reason;
  };
  const Case cases[] = {
      {tmp.file("link"), "is a symbolic link"},
      {foreign, "is owned by another user"},
      {tmp.file("plain"), "is not a directory"},
      {tmp.file("plain/logs"), "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    TempDir earlierDir, laterDir;
    const ChildResult r = runInChild([&] {
      DefaultLogger earlier(sinkIn(earlierDir.path()));
      DefaultLogger logger(sinkIn(c.root));
      if (logger.isEnabled("agent", LogLevel::FATAL)) return 2;
      logger.log("agent", LogLevel::FATAL, "from the failed logger");
      othersWrite(earlier, laterDir.path());
      return 0;
    });
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ(0u, r.stdErr.rfind(kInitPrefix + ": ", 0)) << r.stdErr;
    EXPECT_NE(std::string::npos, r.stdErr.find(c.reason)) << r.stdErr;
    expectOthersWrote(earlierDir.path(), laterDir.path());
  }
  EXPECT_TRUE(isEmptyDir(real));
  if (foreign != "/") {
    EXPECT_TRUE(isEmptyDir(foreign));
  }
}

TEST(DefaultLoggerFailureTest, OtherConfigurationErrorsPrintTheShortMessage) {
  const char* cases[] = {R"("channel": "(")", R"("filter_channels": "[a-")"};
  for (const char* keys : cases) {
    SCOPED_TRACE(keys);
    TempDir first, second, earlierDir, laterDir, again;
    const ChildResult r = runInChild([&] {
      DefaultLogger earlier(sinkIn(earlierDir.path()));
      // The first sink is made before the failure, and goes with it.
      const std::string config = R"({"logfiles": [{"root_directory": ")" + first.path() +
                                 R"(", "filename": "test.log"}, {"root_directory": ")" + second.path() +
                                 R"(", "filename": "test.log", )" + keys + "}]}";
      DefaultLogger logger(config);
      logger.log("agent", LogLevel::FATAL, "into the first sink");
      othersWrite(earlier, laterDir.path());
      // A configuration that applies turns the logger on again.
      logger.configure(sinkIn(again.path()));
      logger.log("agent", LogLevel::FATAL, "configured again");
      return 0;
    });
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ(kInitPrefix + ".\n", r.stdErr);
    EXPECT_FALSE(wrote(first.path(), "into the first sink"));
    EXPECT_TRUE(isEmptyDir(second.path()));
    expectOthersWrote(earlierDir.path(), laterDir.path());
    EXPECT_TRUE(wrote(again.path(), "configured again"));
  }
}

// Without sinks of its own the logging core would print every record on
// the standard output through the library's default sink.
TEST(DefaultLoggerFailureTest, AnEmptySinkListPrintsNothing) {
  TempDir tmp;
  const ChildResult r = runInChild([&] {
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    DefaultLogger logger(R"({"logfiles": []})", tmp.path());
    logger.log("agent", LogLevel::FATAL, "nowhere");
    logger.configure(R"({"logfiles": []})");
    logger.log("agent", LogLevel::FATAL, "still nowhere");
    std::fflush(stdout);
    return 0;
  });
  EXPECT_EQ(0, r.exitCode);
  EXPECT_EQ("", r.stdErr);
  EXPECT_TRUE(isEmptyDir(tmp.path()));
}

TEST(DefaultLoggerFailureTest, ErrorWhileWritingARecordTurnsOffOnlyThatSink) {
  TempDir tmp, other, earlierDir, laterDir;
  const std::string root = tmp.file("logs");
  const ChildResult r = runInChild([&] {
    DefaultLogger earlier(sinkIn(earlierDir.path()));
    // The first sink takes only "app", so nothing is written there while
    // configuring and its file is opened with the first record, after its
    // directory has been replaced by a plain file. The second sink is the
    // logger's other one.
    DefaultLogger logger(R"({"logfiles": [{"root_directory": ")" + root +
                         R"(", "filename": "test.log", "channel": "app"}, {"root_directory": ")" + other.path() +
                         R"(", "filename": "test.log", "channel": "app"}]})");
    fs::remove_all(root);
    ::close(::creat(root.c_str(), 0600));
    logger.log("app", LogLevel::INFO, "first");
    logger.log("app", LogLevel::INFO, "second");
    othersWrite(earlier, laterDir.path());
    return 0;
  });
  EXPECT_EQ(0, r.exitCode);
  const std::string prefix = "Zentrovalis: Severe error encountered in logging- ";
  const std::string suffix = ". Logging is now disabled\n";
  ASSERT_EQ(0u, r.stdErr.rfind(prefix, 0)) << r.stdErr;
  ASSERT_GT(r.stdErr.size(), prefix.size() + suffix.size());
  EXPECT_EQ(suffix, r.stdErr.substr(r.stdErr.size() - suffix.size())) << "printed once: " << r.stdErr;
  EXPECT_EQ(r.stdErr.find('\n'), r.stdErr.size() - 1) << r.stdErr;
  EXPECT_TRUE(wrote(other.path(), "first"));
  EXPECT_TRUE(wrote(other.path(), "second"));
  expectOthersWrote(earlierDir.path(), laterDir.path());
}

}  // namespace
}  // namespace agent
}  // namespace zent
