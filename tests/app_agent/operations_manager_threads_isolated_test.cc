// The archive build thread against the calling thread: operations arriving,
// statuses reported and the manager destroyed while builds run.

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "AppAgentConfigRequest.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "DtoBase.pb.h"
#include "app_agent/operations_manager.h"
#include "support/capturing_logger.h"
#include "support/temp_dir.h"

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

}  // namespace
}  // namespace agent
}  // namespace zent
