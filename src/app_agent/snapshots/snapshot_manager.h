#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <forward_list>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "agent/http/agent_controller_session.h"
#include "agent/logger.h"
#include "agent/node_properties_manager.h"
#include "app_agent/diagnostics/diagnostic_data.h"

namespace google {
namespace protobuf {
template <typename Element>
class RepeatedPtrField;
}  // namespace protobuf
}  // namespace google

namespace com {
namespace corvanthine {
namespace ee {
namespace dto {
namespace pb {
class RequestSegmentData;
class DotnetTransactionSnapshotDataWrapper;
class ProcessSnapshotData;
}  // namespace pb
}  // namespace dto
}  // namespace ee
}  // namespace corvanthine
}  // namespace com

namespace zentrovalis {
namespace pb {
namespace Agent {
class AgentConfigResponse;
class ProcessSnapshotRequest;
}  // namespace Agent
}  // namespace pb
}  // namespace zentrovalis

namespace zent {
namespace agent {

class AgentState;
class ProcessInfo;

namespace http {
struct AppAgentControllerSession;
}  // namespace http

using RequestSegmentData = com::corvanthine::ee::dto::pb::RequestSegmentData;
using ProcessSnapshotData = com::corvanthine::ee::dto::pb::ProcessSnapshotData;

// Most transaction snapshots held between two uploads, queued and parked
// together; a new one beyond is dropped.
constexpr std::size_t kMaxHeldSnapshots = 1000;
// Most process snapshots held between two uploads; a new one beyond is dropped.
constexpr std::size_t kMaxHeldProcessSnapshots = 20;
// Most pending process-snapshot requests; the oldest makes room for a new one.
constexpr std::size_t kMaxProcessSnapshotRequests = 100;
// Rotations a parked snapshot waits for its errors' registration.
constexpr std::size_t kIncompleteSnapshotRotations = 6;

// Collects the finished transaction snapshots (RSDs) and process snapshots of
// one agent state until the next snapshot-data upload takes them. An RSD
// whose error items still wait for the controller's registration is parked
// until the last of them has an outcome, or until it has waited through six
// rotations of the parking ring. Also holds the controller's pending
// process-snapshot requests and the values automatic diagnostic sessions read.
//
// Owns every RSD, process snapshot and request it holds. Error items are the
// diagnostic registry's; parked snapshots refer to them by address only and
// never touch them after the registry is gone (destroying the manager decides
// nothing about what it parked).
//
// Everything runs on the JavaScript thread and takes no lock, except
// isQueueFull, which the slow-request timer also calls from the scheduler
// thread: it reads only atomics (the byte count and the live property).
class SnapshotManager : public Loggable {
 public:
  // The error items a finished transaction produced, each with the distinct
  // details the transaction saw; only items neither agent-limited nor
  // blacklisted. The manager takes the map over.
  using PendingErrors = std::unordered_map<const DiagnosticData*, ErrorDetailList>;

  // Registers "min-load-per-minute-diagnostic-session-trigger",
  // "Tx-ErrorDetail-errorIds-limit" and "max-snapshot-reporter-queue-size-kb",
  // in that order, with the state's node properties.
  SnapshotManager(AgentState& state, const http::AppAgentControllerSession& session, const ProcessInfo& processInfo);
  SnapshotManager(const SnapshotManager&) = delete;
  SnapshotManager& operator=(const SnapshotManager&) = delete;
  // Discards everything held; nothing is sent and no parked snapshot is
  // decided on.
  ~SnapshotManager();

  // Packs the call-graph payload into the RSD's snapshotData (see
  // packSnapshotPayload). Returns whether it packed; only then may the caller
  // mark the RSD as carrying deep-dive data.
  bool serializeSnapshotData(RequestSegmentData& rsd,
                             const com::corvanthine::ee::dto::pb::DotnetTransactionSnapshotDataWrapper& payload) const;

  // Takes over a finished RSD and the error items its transaction produced.
  // Its compressed size counts against the queue budget at once. Items that
  // already have the controller's answer are written into it; if items remain
  // unanswered the RSD is parked, otherwise it is queued.
  void addCompletedSnapshot(std::unique_ptr<RequestSegmentData> rsd, PendingErrors pendingErrors,
                            bool partialErrorInfo, bool controllerLimitReached, bool hasRegisteredError);

  // The outcome of an error item became known: every parked RSD waiting for it
  // gets what can be written, and those waiting for nothing else are queued.
  void onDiagnosticProcessed(const DiagnosticData& diagnosticData, bool errorTypeAgentLimited);

  // Starts a new parking bucket; at six buckets the oldest leaves, and each
  // RSD still parked in it is sent with what is known (deep-dive data or a
  // registered error) or dropped.
  void rotateIncompleteSnapshots();

  // Whether the compressed bytes handed over since the last upload reached
  // "max-snapshot-reporter-queue-size-kb" KiB. Logs at INFO when full.
  // Safe from the scheduler thread.
  bool isQueueFull() const;

  // Moves every queued RSD, newest first, into the upload's rsds field,
  // pruning placeholder exit calls, and resets the byte count.
  void moveQueuedSnapshots(google::protobuf::RepeatedPtrField<RequestSegmentData>& rsds);

  std::size_t queuedSnapshotCount() const { return queuedCount_; }
  std::size_t processSnapshotCount() const { return processSnapshotCount_; }
  std::size_t parkedSnapshotCount() const;
  std::uint64_t queuedBytes() const { return queuedBytes_.load(std::memory_order_relaxed); }

  std::int64_t minLoadPerMinute() const { return minLoadPerMinute_.value(); }
  std::int32_t automaticSessionQuietMinutes() const { return quietMinutes_; }
  // Each dispatched configuration answer sets its slaQuietTimeMinutes (0 when
  // the answer lacks it).
  void setAutomaticSessionQuietMinutes(std::int32_t minutes) { quietMinutes_ = minutes; }

  // Process snapshots.
  // Appends a copy of every request of the answer, in order.
  void addProcessSnapshotRequests(const zentrovalis::pb::Agent::AgentConfigResponse& answer);
  // Takes the oldest request: its id narrowed to its low 32 bits and its
  // capture time. False, outputs untouched, when there is none.
  bool popProcessSnapshotRequest(std::int32_t& id, std::int32_t& captureTimeInSeconds);
  // Takes a finished process snapshot and completes its summary.
  void addProcessSnapshot(std::unique_ptr<ProcessSnapshotData> psd);
  // Moves the process snapshots, newest first, into the upload's psds field.
  void movePendingProcessSnapshots(google::protobuf::RepeatedPtrField<ProcessSnapshotData>& psds);
  std::size_t processSnapshotRequestCount() const { return processSnapshotRequests_.size(); }

  // The wall clock (ms since the epoch) whose local time labels process
  // snapshots; the system clock unless a test sets another.
  void setWallClock(http::WallClock clock) { wallClock_ = std::move(clock); }

  // What the caps dropped since the manager was built.
  std::uint64_t droppedSnapshots() const { return droppedSnapshots_; }
  std::uint64_t droppedProcessSnapshots() const { return droppedProcessSnapshots_; }
  std::uint64_t droppedProcessSnapshotRequests() const { return droppedProcessSnapshotRequests_; }

  // Set by the facade while a process snapshot is being taken; business
  // transactions then count their calls for it.
  bool processSnapshotInProgress_ = false;

 private:
  struct SnapshotErrorInfo;
  class IncompleteSnapshot;
  struct Parking;

  std::size_t errorIdsLimit() const;
  void fillErrorDetail(RequestSegmentData& rsd, const DiagnosticData& item, const ErrorDetailList& list,
                       SnapshotErrorInfo& info, bool stackTraceAddsSupported) const;
  void finishSnapshot(std::unique_ptr<RequestSegmentData> rsd, const SnapshotErrorInfo& info, bool partialErrorInfo,
                      bool controllerLimitReached);
  void writeErrorIds(RequestSegmentData& rsd, const SnapshotErrorInfo& info) const;
  void writeErrorDetails(RequestSegmentData& rsd, const SnapshotErrorInfo& info) const;
  bool onIncompleteSnapshotExpired(IncompleteSnapshot& incompleteSnapshot);
  void completeProcessSnapshotSummary(ProcessSnapshotData& psd) const;
  std::string localTimeText() const;

  AgentState& state_;
  const http::AppAgentControllerSession& session_;
  const ProcessInfo& processInfo_;
  std::forward_list<std::unique_ptr<RequestSegmentData>> queuedSnapshots_;
  std::size_t queuedCount_ = 0;
  std::forward_list<std::unique_ptr<ProcessSnapshotData>> processSnapshots_;
  std::size_t processSnapshotCount_ = 0;
  NodePropertyHandle minLoadPerMinute_;
  NodePropertyHandle errorIdsLimit_;
  std::unique_ptr<Parking> parking_;  // incompleteIndex_ and incompleteRing_
  std::deque<std::unique_ptr<zentrovalis::pb::Agent::ProcessSnapshotRequest>> processSnapshotRequests_;
  NodePropertyHandle queueSizeLimitKb_;
  std::atomic<std::uint64_t> queuedBytes_{0};
  std::int32_t quietMinutes_ = 30;
  std::unordered_map<std::string, std::unordered_set<std::string>> exitSequencesByGuid_;
  http::WallClock wallClock_;
  std::uint64_t droppedSnapshots_ = 0;
  std::uint64_t droppedProcessSnapshots_ = 0;
  std::uint64_t droppedProcessSnapshotRequests_ = 0;
};

}  // namespace agent
}  // namespace zent
