// The archive build thread against the calling thread: operations arriving,
// statuses reported and the manager destroyed while builds run; a log file
// swapped for something else between the walk and the write.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "AppAgentConfigRequest.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "DtoBase.pb.h"
#include "app_agent/operations_manager.h"
#include "support/capturing_logger.h"
#include "support/temp_dir.h"
#include "support/walk_hooked_operations_manager.h"

namespace zent {
namespace agent {
namespace {

namespace fs = boost::filesystem;

TEST(OperationsManagerThreadsTest, BuildsMeetOperationsReportsAndDestruction) {
  testing::TempDir logs;
  testing::TempDir tempRoot;
  fs::create_directories(logs.file("zent"));
  for (int i = 0; i < 20; ++i) {
    std::ofstream out(logs.file("zent") + "/f" + std::to_string(i) + ".log");
    out << std::string(20000, static_cast<char>('a' + i));
  }
  testing::CapturingLogger logger;
  logger.setMinLevel(LogLevel::INFO);
  logger.addLogDirectory(logs.file("zent"));

  std::int64_t id = 0;
  for (int round = 0; round < 20; ++round) {
    auto manager = std::make_unique<OperationsManager>(logger, tempRoot.path(), 200000);
    com::corvanthine::ee::dto::pb::AppAgentOperation operation;
    operation.set_operationname("OPERATION_APP_AGENT_LOGS");
    for (int step = 0; step < round % 4; ++step) {
      operation.mutable_parent()->set_id(++id);
      manager->handleOperation(operation);
      zentrovalis::pb::Agent::AgentConfigRequest request;
      manager->reportOperationStatuses(request);
      manager->archiveReady();
    }
    // Every other round waits for the build; the rest destroy it midway.
    if (round % 2 == 0 && manager->currentOperationId() != -1) {
      EXPECT_TRUE(manager->awaitArchive(std::chrono::seconds(60)));
    }
    manager.reset();
    EXPECT_TRUE(fs::is_empty(tempRoot.path())) << "round " << round;
  }
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// A writer on the FIFO at `path` once something reads it (a reader blocked
// in open() goes on then, and blocks in read() while the writer stays open
// and silent); -1 while nothing reads it or `path` is no FIFO.
int writerOnceRead(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode)) return fd;
  ::close(fd);
  return -1;
}

// The file a.log is swapped between the walk and the write for something that
// is not the file the walk saw. Nothing of it may reach the archive, the build
// must not block on it, and the manager (as a re-registration or a worker's
// termination destroys it) must go without waiting on the build.
TEST(OperationsManagerThreadsTest, AFileSwappedBetweenWalkAndWriteIsNotArchivedAndHoldsNothingUp) {
  struct Swap {
    const char* what;
    bool fifo;
    std::function<void(const std::string& file, const std::string& outside)> apply;
  };
  const Swap swaps[] = {
      {"a link to a file outside the log directory", false,
       [](const std::string& file, const std::string& outside) {
         fs::remove(file);
         fs::create_symlink(outside, file);
       }},
      {"a FIFO", true,
       [](const std::string& file, const std::string&) {
         fs::remove(file);
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       }},
      {"another file renamed over it", false,
       [](const std::string& file, const std::string&) {
         writeFile(file + ".new", "rotated-in content");
         fs::rename(file + ".new", file);
       }},
  };
  // Far longer than a build of two small files takes under the sanitizers;
  // only a destructor that waits on a blocked build runs into it.
  constexpr std::chrono::seconds kHang(10);

  for (const Swap& swap : swaps) {
    SCOPED_TRACE(swap.what);
    testing::TempDir logs;
    testing::TempDir tempRoot;
    testing::TempDir outside;
    const std::string secret = outside.file("secret");
    writeFile(secret, "SECRET-0123456789-SECRET");
    fs::create_directories(logs.file("zent"));
    const std::string file = logs.file("zent") + "/a.log";
    writeFile(file, "alpha\n");
    writeFile(logs.file("zent") + "/b.log", "beta\n");
    testing::CapturingLogger logger;
    logger.addLogDirectory(logs.file("zent"));
    auto manager = std::make_unique<testing::WalkHookedOperationsManager>(
        logger, tempRoot.path(), [&] { swap.apply(file, secret); });

    com::corvanthine::ee::dto::pb::AppAgentOperation operation;
    operation.set_operationname("OPERATION_APP_AGENT_LOGS");
    operation.mutable_parent()->set_id(1);
    ASSERT_TRUE(manager->handleOperation(operation));
    // Until the build has ended, or holds the FIFO open for reading.
    int writer = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!manager->awaitArchive(std::chrono::milliseconds(10)) && manager->currentOperationId() != -1 &&
           std::chrono::steady_clock::now() < deadline) {
      if (swap.fifo && (writer = writerOnceRead(file)) >= 0) break;
    }

    EXPECT_EQ(manager->currentOperationId(), -1) << "no archive waits";
    EXPECT_TRUE(fs::is_empty(tempRoot.path()));
    EXPECT_TRUE(logger.contains("Failed to add file " + file + " to log file archive: "));
    EXPECT_TRUE(logger.contains("Failed to write log file archive: "));
    zentrovalis::pb::Agent::AgentConfigRequest request;
    manager->reportOperationStatuses(request);
    EXPECT_EQ(request.appagentoperationstatus_size(), 1);
    if (request.appagentoperationstatus_size() > 0)
      EXPECT_EQ(request.appagentoperationstatus(0).value(), "FAILED");

    auto destroyed = std::async(std::launch::async, [&manager] { manager.reset(); });
    EXPECT_EQ(destroyed.wait_for(kHang), std::future_status::ready) << "the destructor waits on the build";
    // Releases a build blocked on the FIFO, so that the test can end.
    if (writer >= 0) ::close(writer);
    if (swap.fifo && (writer = writerOnceRead(file)) >= 0) ::close(writer);
    destroyed.get();
  }
}

}  // namespace
}  // namespace agent
}  // namespace zent
