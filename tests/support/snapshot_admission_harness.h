#pragma once

#include "agent/logger.h"
#include "agent/process_info.h"
#include "app_agent/http/app_agent_controller_session.h"
#include "app_agent/snapshots/snapshot_manager.h"
#include "app_agent/snapshots/snapshot_overflow_handler.h"
#include "support/test_agent_state.h"

namespace zent {
namespace testing {

// Snapshot admission on real parts: a test agent state (settable clock), an
// application controller session, the process information, the snapshot
// manager whose queue test admission reads, and the overflow handler.
struct SnapshotAdmissionHarness {
  explicit SnapshotAdmissionHarness(agent::Logger& logger)
      : state(logger),
        session(logger),
        processInfo(agent::ProcessInfo::collect(logger)),
        manager(state, session, processInfo),
        handler(state, manager) {
    state.setInitialConfigUpdateReceived(true);
  }

  void setProperty(const std::string& name, const std::string& value) {
    state.nodePropertiesManager().updateProperty(name, value);
  }

  TestAgentState state;
  agent::http::AppAgentControllerSession session;
  agent::ProcessInfo processInfo;
  agent::SnapshotManager manager;
  agent::SnapshotOverflowHandler handler;
};

}  // namespace testing
}  // namespace zent
