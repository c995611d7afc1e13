// The process-snapshot side of the snapshot manager: the controller's pending
// requests and the finished process snapshots waiting for the next upload.

#include <cstdio>
#include <ctime>
#include <utility>

#include "AppAgentConfigRequest.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/agent_state.h"
#include "agent/log.h"
#include "agent/node_identity.h"
#include "agent/process_info.h"
#include "agent/protobuf_util.h"
#include "app_agent/http/app_agent_controller_session.h"
#include "app_agent/snapshots/snapshot_manager.h"

namespace zent {
namespace agent {

namespace {
// Fixed English abbreviations, indexed by tm_mon (0 to 11), so the text does not depend on the
// process locale.
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

// Queues a copy of each request, because the answer stays with the caller;
// popProcessSnapshotRequest takes them from the other end, oldest first.
void SnapshotManager::addProcessSnapshotRequests(const zentrovalis::pb::Agent::AgentConfigResponse& answer) {
  for (const auto& request : answer.processsnapshotrequests()) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "process snapshot request %1%",
             renderMessageSingleLine(request));
    // Making room before the push keeps the queue within its limit. The warning appears only while
    // the drop counter is zero, so a run of drops does not flood the log.
    if (processSnapshotRequests_.size() >= kMaxProcessSnapshotRequests) {
      if (droppedProcessSnapshotRequests_ == 0) {
        ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN,
                 "%1% process snapshot requests are pending; the oldest ones are dropped for new ones",
                 kMaxProcessSnapshotRequests);
      }
      ++droppedProcessSnapshotRequests_;
      processSnapshotRequests_.pop_front();
    }
    processSnapshotRequests_.push_back(std::make_unique<zentrovalis::pb::Agent::ProcessSnapshotRequest>(request));
  }
}

// With no request pending, both output arguments keep their previous values.
bool SnapshotManager::popProcessSnapshotRequest(std::int32_t& id, std::int32_t& captureTimeInSeconds) {
  if (processSnapshotRequests_.empty()) return false;
  // This reference points into the queue's front element, so both fields must be read before
  // pop_front destroys it.
  const auto& request = *processSnapshotRequests_.front();
  // Keeps the low 32 bits of a wider id: 4294967301 becomes 5.
  id = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(request.id())));
  captureTimeInSeconds = request.capturetimeinseconds();
  processSnapshotRequests_.pop_front();
  return true;
}

// Takes ownership. At the limit the new snapshot is discarded and the held ones stay, the reverse
// of the request queue.
void SnapshotManager::addProcessSnapshot(std::unique_ptr<ProcessSnapshotData> psd) {
  if (!ZENT_CHECK(logger(), (psd), "")) return;
  if (processSnapshotCount_ >= kMaxHeldProcessSnapshots) {
    if (droppedProcessSnapshots_++ == 0) {
      ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN,
               "%1% process snapshots are waiting for the next upload; further ones are dropped",
               kMaxHeldProcessSnapshots);
    }
    return;
  }
  processSnapshots_.push_front(std::move(psd));
  ++processSnapshotCount_;
  // psd is empty after the move, so the summary is completed through the list's front element.
  completeProcessSnapshotSummary(*processSnapshots_.front());
}

std::string SnapshotManager::localTimeText() const {
  const std::time_t seconds = static_cast<std::time_t>(wallClock_() / 1000);
  std::tm local{};
  if (!localtime_r(&seconds, &local)) return std::string();
  char text[32];
  // A usual text is 20 characters, and snprintf cuts a longer one at the buffer size. The double
  // modulo keeps the month index within 0 to 11 even for a negative tm_mon: -1 selects Dec.
  std::snprintf(text, sizeof text, "%04d-%s-%02d %02d:%02d:%02d", local.tm_year + 1900,
                kMonths[(local.tm_mon % 12 + 12) % 12], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

void SnapshotManager::completeProcessSnapshotSummary(ProcessSnapshotData& psd) const {
  auto* summary = psd.mutable_processsnapshotdatasummary();
  // Must be read before the id is overwritten with -1 below, or every snapshot would be described
  // as automatic. An id of 0 counts as a request.
  const char* trigger = summary->snapshotrequestid() < 0 ? "Triggered automatically by BT snapshot at: "
                                                         : "Triggered by snapshot request at: ";
  summary->set_summary(trigger + localTimeText());
  const NodeIdentity& identity = state_.nodeIdentity();
  summary->set_applicationid(identity.applicationId);
  summary->set_applicationcomponentid(identity.componentId);
  summary->set_applicationcomponentnodeid(identity.componentNodeId);
  summary->set_snapshotrequestid(-1);
  // Compressed data counts as deep-dive data even without a call graph field; when neither is
  // present the flag is left as it was.
  if (psd.has_snapshotdata() && (psd.snapshotdata().compressed() || psd.snapshotdata().has_callgraph())) {
    summary->set_hasdeepdivedata(true);
  }
  if (psd.has_allocationdata() && (psd.allocationdata().compressed() || psd.allocationdata().has_allocationgraph())) {
    summary->set_hasdeepdiveallocationdata(true);
  }
  // Shifts the local start by the session's skew: 1000 with a skew of -40 gives 960.
  summary->set_serverstarttime(summary->localstarttime() + session_.timeSkew);
  auto* property = psd.add_transactionproperties();
  property->set_name("ProcessID");
  property->set_value(processInfo_.processId());
}

// Hands over ownership, newest snapshot first. release leaves null pointers behind, so the list is
// cleared at once, and the count must return to zero with it or addProcessSnapshot would go on
// refusing snapshots.
void SnapshotManager::movePendingProcessSnapshots(google::protobuf::RepeatedPtrField<ProcessSnapshotData>& psds) {
  for (auto& psd : processSnapshots_) psds.AddAllocated(psd.release());
  processSnapshots_.clear();
  processSnapshotCount_ = 0;
}

}  // namespace agent
}  // namespace zent
