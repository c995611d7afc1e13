#pragma once

// A real agent state, application controller session and process information
// around a snapshot manager, with helpers to make diagnostic items in a given
// registration state and to read what an upload would carry.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppAgentConfigRequest.pb.h"
#include "AppAgentObjectsRegistration.pb.h"
#include "AppAgentSnapshotData.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/process_info.h"
#include "app_agent/diagnostics/diagnostic_data.h"
#include "app_agent/http/app_agent_controller_session.h"
#include "app_agent/snapshots/snapshot_manager.h"
#include "support/capturing_logger.h"
#include "support/test_agent_state.h"

namespace zent {
namespace agent {

namespace dtopb = com::corvanthine::ee::dto::pb;

class SnapshotManagerFixture : public ::testing::Test {
 protected:
  SnapshotManagerFixture()
      : state_(logger_),
        session_(logger_),
        processInfo_(ProcessInfo::collect(logger_)),
        manager_(std::make_unique<SnapshotManager>(state_, session_, processInfo_)) {}

  SnapshotManager& manager() { return *manager_; }

  void setProperty(const std::string& name, const std::string& value) {
    state_.nodePropertiesManager().updateProperty(name, value);
  }

  // A controller of a version that takes stack traces as items of their own.
  void supportStackTraceAdds() {
    zentrovalis::pb::Agent::AgentConfigResponse answer;
    answer.set_controllerversion("4-5-0");
    session_.processRegistration(answer, "NODEJS_APP_AGENT");
    ASSERT_TRUE(session_.supportsStackTraceAdds());
  }

  DiagnosticData& item(const std::string& key, std::int32_t type = kDiagnosticTypeError, bool hasStackTraces = false,
                       const std::string& name = "", const std::string& summary = "",
                       std::unique_ptr<StackTrace> trace = nullptr) {
    items_.push_back(std::make_unique<DiagnosticData>(state_.metricRegistry(), key, name.empty() ? key : name,
                                                      summary, std::move(trace), type, hasStackTraces));
    return *items_.back();
  }

  // Queued and sent, then answered with the id (registered when id >= 0).
  static void answer(DiagnosticData& item, std::int64_t id) {
    if (item.unregistered()) item.markQueuedForRegistration();
    item.markSentToController();
    auto record = std::make_unique<RegisteredDiagnostic>();
    record->set_id(id);
    record->set_name(item.key());
    item.setDto(std::move(record));
    if (id >= 0) item.markRegistered();
  }

  static std::unique_ptr<RequestSegmentData> rsd(const std::string& guid, std::size_t compressedBytes = 0) {
    auto result = std::make_unique<RequestSegmentData>();
    result->set_requestguid(guid);
    if (compressedBytes > 0) result->mutable_snapshotdata()->set_compresseddata(std::string(compressedBytes, 'z'));
    return result;
  }

  static SnapshotManager::PendingErrors errors(
      std::initializer_list<std::pair<const DiagnosticData*, std::vector<ErrorDetailList::Detail>>> entries) {
    SnapshotManager::PendingErrors map;
    for (const auto& entry : entries) {
      auto& list = map[entry.first];
      for (const auto& d : entry.second) list.add(d.name, d.message, d.stackText);
      if (entry.second.empty()) list.count = 1;
    }
    return map;
  }

  // What an upload would carry now, as the snapshot-data request moves it.
  zentrovalis::pb::Agent::SnapshotDataRequest upload() {
    zentrovalis::pb::Agent::SnapshotDataRequest request;
    manager().moveQueuedSnapshots(*request.mutable_rsds());
    manager().movePendingProcessSnapshots(*request.mutable_psds());
    return request;
  }

  testing::CapturingLogger logger_;
  testing::TestAgentState state_;
  http::AppAgentControllerSession session_;
  ProcessInfo processInfo_;
  std::vector<std::unique_ptr<DiagnosticData>> items_;
  std::unique_ptr<SnapshotManager> manager_;
};

}  // namespace agent
}  // namespace zent
