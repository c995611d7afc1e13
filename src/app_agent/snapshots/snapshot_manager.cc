/*
 * Holds finished request segments until an upload takes them, completing their error information
 * first. addCompletedSnapshot queues a segment whose error items all have records and parks the
 * others, indexed by the items they wait for. onDiagnosticProcessed fills in answers as they come
 * and finishes a parked segment at its last one, while rotateIncompleteSnapshots ages the parked
 * ones and sends or drops those that waited too long. Segments enter the queue through
 * finishSnapshot, and moveQueuedSnapshots empties it into the upload message.
 */
#include "app_agent/snapshots/snapshot_manager.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>

#include "AppAgentConfigRequest.pb.h"
#include "AppAgentObjectsRegistration.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/agent_state.h"
#include "agent/log.h"
#include "app_agent/http/app_agent_controller_session.h"
#include "app_agent/snapshots/exit_call_properties.h"
#include "app_agent/snapshots/snapshot_payload.h"

namespace zent {
namespace agent {

namespace mi = boost::multi_index;

namespace {
const char kStackTraceNotAvailable[] = "[Stack trace not available]";
}  // namespace

// What will be written into one RSD about its errors.
struct SnapshotManager::SnapshotErrorInfo {
  // Ids and details are gathered over several calls and written only when the segment is finished,
  // because the id limit and the numbering of details need the full set. Ids keep the order in
  // which they were added.
  std::vector<std::int64_t> errorIds;
  std::unordered_map<std::string, std::vector<std::string>> errorDetails;
};

// One parked RSD and the error items it still waits for.
class SnapshotManager::IncompleteSnapshot {
 public:
  IncompleteSnapshot(std::unique_ptr<RequestSegmentData> rsd, PendingErrors pending, SnapshotErrorInfo info,
                     bool partialErrorInfo, bool controllerLimitReached, bool hasRegisteredError)
      : pending(std::move(pending)),
        info(std::move(info)),
        partialErrorInfo(partialErrorInfo),
        controllerLimitReached(controllerLimitReached),
        hasRegisteredError(hasRegisteredError),
        rsd_(std::move(rsd)) {}

  // Empty once the RSD has been finished.
  RequestSegmentData* rsd() const { return rsd_.get(); }
  // Leaves rsd_ null. The emptied shell stays in its bucket, and rotation recognises it by that
  // null.
  std::unique_ptr<RequestSegmentData> takeRsd() { return std::move(rsd_); }

  PendingErrors pending;
  SnapshotErrorInfo info;
  bool partialErrorInfo;
  bool controllerLimitReached;
  bool hasRegisteredError;

 private:
  std::unique_ptr<RequestSegmentData> rsd_;
};

// The parking place: a two-way index of (item, parked snapshot) pairs and the
// ring of buckets that own the parked snapshots, oldest bucket first.
struct SnapshotManager::Parking {
  struct Pair {
    const DiagnosticData* item;
    // Not owned. The bucket holds the snapshot through a unique_ptr, so this address stays valid
    // when the bucket grows, but the pair must be erased before the snapshot is destroyed.
    IncompleteSnapshot* snapshot;
  };
  // Neither index is unique, since one item can hold up several snapshots and one snapshot can
  // wait for several items.
  struct ByItem {};
  struct BySnapshot {};
  using Index = mi::multi_index_container<
      Pair, mi::indexed_by<
                mi::hashed_non_unique<mi::tag<ByItem>, mi::member<Pair, const DiagnosticData*, &Pair::item>>,
                mi::hashed_non_unique<mi::tag<BySnapshot>, mi::member<Pair, IncompleteSnapshot*, &Pair::snapshot>>>>;
  using Bucket = std::vector<std::unique_ptr<IncompleteSnapshot>>;

  Index incompleteIndex_;
  std::deque<Bucket> incompleteRing_;
  // Kept separately because finished shells remain in the ring, so the bucket sizes would count
  // too many.
  std::size_t parkedCount = 0;  // parked snapshots still holding their RSD

  void indexIncompleteSnapshot(IncompleteSnapshot& snapshot) {
    for (const auto& entry : snapshot.pending) incompleteIndex_.insert(Pair{entry.first, &snapshot});
  }
  void unindexIncompleteSnapshot(IncompleteSnapshot& snapshot) {
    // Erasing by key removes the snapshot's pairs for all items at once.
    incompleteIndex_.get<BySnapshot>().erase(&snapshot);
  }
};

SnapshotManager::SnapshotManager(AgentState& state, const http::AppAgentControllerSession& session,
                                 const ProcessInfo& processInfo)
    : Loggable(state.logger()),
      state_(state),
      session_(session),
      processInfo_(processInfo),
      minLoadPerMinute_(state.nodePropertiesManager().registerProperty(kMinLoadPerMinuteDiagnosticSessionTrigger)),
      errorIdsLimit_(state.nodePropertiesManager().registerProperty(kTxErrorDetailErrorIdsLimit)),
      parking_(std::make_unique<Parking>()),
      queueSizeLimitKb_(state.nodePropertiesManager().registerProperty(kMaxSnapshotReporterQueueSizeKb)),
      wallClock_(http::systemWallClockMillis) {}

// The parked snapshots go with the parking place without being decided on:
// the error items they name may already be gone.
SnapshotManager::~SnapshotManager() = default;

bool SnapshotManager::serializeSnapshotData(
    RequestSegmentData& rsd, const com::corvanthine::ee::dto::pb::DotnetTransactionSnapshotDataWrapper& payload) const {
  return packSnapshotPayload(logger(), rsd, payload);
}

std::size_t SnapshotManager::parkedSnapshotCount() const { return parking_->parkedCount; }

std::size_t SnapshotManager::errorIdsLimit() const {
  std::int64_t limit = errorIdsLimit_.value();
  // A negative setting means the default. Cast directly, -1 would become the largest size_t and
  // lift the limit altogether.
  if (limit < 0) limit = kTxErrorDetailErrorIdsLimit.defaultValue;
  return static_cast<std::size_t>(limit);
}

void SnapshotManager::addCompletedSnapshot(std::unique_ptr<RequestSegmentData> rsd, PendingErrors pendingErrors,
                                           bool partialErrorInfo, bool controllerLimitReached,
                                           bool hasRegisteredError) {
  if (!ZENT_CHECK(logger(), (rsd), "")) return;
  // Queued and parked segments share this limit. At the limit the new segment is discarded and the
  // older ones stay.
  if (queuedCount_ + parking_->parkedCount >= kMaxHeldSnapshots) {
    // Only the drop that finds the counter at 0 is logged, which keeps a long overload from
    // flooding the log.
    if (droppedSnapshots_++ == 0) {
      ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN,
               "%1% snapshots are waiting for the next upload; snapshot %2% and further ones beyond that are dropped",
               kMaxHeldSnapshots, rsd->requestguid());
    }
    return;
  }

  SnapshotErrorInfo info;
  // Only a size hint: ids beyond the limit are still collected, so that writeErrorIds can log the
  // ones it leaves out.
  info.errorIds.reserve(std::min(errorIdsLimit(), pendingErrors.size()));
  // Only the compressed payload is counted, not the rest of the message. It is read here because
  // both branches below move rsd away.
  if (rsd->has_snapshotdata()) {
    queuedBytes_.fetch_add(rsd->snapshotdata().compresseddata().size(), std::memory_order_relaxed);
  }

  const bool stackTraceAddsSupported = session_.supportsStackTraceAdds();
  // Items that have a record are written at once and erased; what remains in pendingErrors decides
  // whether the segment is parked. erase returns the next position, so each pass advances exactly
  // once.
  for (auto it = pendingErrors.begin(); it != pendingErrors.end();) {
    if (it->first->dto()) {
      ZENT_CHECK(logger(), (it->second.count > 0), "");
      fillErrorDetail(*rsd, *it->first, it->second, info, stackTraceAddsSupported);
      it = pendingErrors.erase(it);
    } else {
      ZENT_CHECK(logger(), (!it->first->agentLimited()), "");
      ZENT_CHECK(logger(), (!it->first->blacklisted()), "");
      ++it;
    }
  }

  if (!pendingErrors.empty()) {
    auto snapshot = std::make_unique<IncompleteSnapshot>(std::move(rsd), std::move(pendingErrors), std::move(info),
                                                         partialErrorInfo, controllerLimitReached, hasRegisteredError);
    // The index takes the object's address. Moving the unique_ptr into the bucket afterwards
    // transfers ownership without moving the object, so the address holds.
    parking_->indexIncompleteSnapshot(*snapshot);
    // The ring has no bucket until the first snapshot is parked or the first rotation runs.
    if (parking_->incompleteRing_.empty()) parking_->incompleteRing_.emplace_back();
    parking_->incompleteRing_.back().push_back(std::move(snapshot));
    ++parking_->parkedCount;
  } else {
    finishSnapshot(std::move(rsd), info, partialErrorInfo, controllerLimitReached);
  }
}

// Marks the segment as failed, extends its summary for items of the error type, then files the
// details by the record's id. An id of 0 or more is listed, and details go with it;
// kControllerLimitedId adds details only; another negative id adds nothing beyond the marks and
// the summary.
void SnapshotManager::fillErrorDetail(RequestSegmentData& rsd, const DiagnosticData& item,
                                      const ErrorDetailList& list, SnapshotErrorInfo& info,
                                      bool stackTraceAddsSupported) const {
  const auto* record = item.dto();
  // onDiagnosticProcessed can pass an item that was processed without getting a record; the
  // segment is then left unmarked.
  if (!record) return;
  rsd.set_erroroccured(true);
  rsd.set_userexperience("ERROR");

  if (item.type() == kDiagnosticTypeError) {
    std::string text;
    if (list.details.empty()) {
      if (!item.hasStackTraces()) text = item.summary();
    } else {
      // An item named E with message m reads "E: m" when it has stack traces and "E : m" when it
      // has none.
      const char* separator = item.hasStackTraces() ? ": " : " : ";
      for (const auto& detail : list.details) {
        if (!detail.stackText.empty()) {
          text += detail.stackText;
        } else {
          text += item.name();
          text += separator;
          text += detail.message;
        }
        text += ' ';
      }
      // Each detail appended a space, so two details read "E : a E : b" once the last space is
      // removed. The list is not empty here, so there is a character to remove.
      text.pop_back();
    }
    std::string summary = rsd.summary();
    // The separator is added only between two non-empty parts, so several errors chain up as
    // "first - second".
    if (!summary.empty() && !text.empty()) summary += " - ";
    summary += text;
    rsd.set_summary(std::move(summary));
  }

  // Groups messages under the detail's own name, or the item's when it has none. Messages that
  // share a name collect in one list, which writeErrorDetails numbers later.
  auto addOtherDetails = [&] {
    if (item.hasStackTraces()) return;
    for (const auto& detail : list.details) {
      info.errorDetails[detail.name.empty() ? item.name() : detail.name].push_back(detail.message);
    }
  };
  auto traceText = [&] { return item.stackTrace() ? item.stackTrace()->toString() : std::string(kStackTraceNotAvailable); };

  const std::int64_t id = record->id();
  if (id >= 0) {
    info.errorIds.push_back(id);
    if (item.type() == kDiagnosticTypeStackTrace) {
      for (const auto& detail : list.details) {
        // With support, the segment carries just the message and the id that refers to the trace.
        // Otherwise the trace text itself is sent as an error detail, with the message as its
        // name.
        if (stackTraceAddsSupported) {
          auto* trace = rsd.add_stacktraces();
          trace->set_exceptionmessage(detail.message);
          trace->set_applicationdiagnosticdataid(id);
        } else {
          info.errorDetails[detail.message].push_back(traceText());
        }
      }
    } else {
      addOtherDetails();
    }
  } else if (id == kControllerLimitedId) {
    if (item.type() == kDiagnosticTypeStackTrace) {
      // A stack-trace item is named after its error's key, which ends with
      // the separator.
      const std::string& name = item.name();
      // A name of "E:" would give the detail name "E", while the text below keeps the full name:
      // "E: message", then the trace on the next line. The empty test keeps size() - 1 from
      // wrapping.
      const std::string detailName = name.empty() ? name : name.substr(0, name.size() - 1);
      for (const auto& detail : list.details) {
        info.errorDetails[detailName].push_back(name + " " + detail.message + "\n" + traceText());
      }
    } else {
      addOtherDetails();
    }
  }
}

void SnapshotManager::writeErrorIds(RequestSegmentData& rsd, const SnapshotErrorInfo& info) const {
  const std::size_t limit = errorIdsLimit();
  const std::size_t n = std::min(limit, info.errorIds.size());
  // With nothing to write, ids already in the segment stay; otherwise they are replaced. With a
  // limit of 2 and ids 7, 8 and 9, the segment gets 7 and 8 and the log names 9.
  if (n == 0) return;
  rsd.clear_errorids();
  for (std::size_t i = 0; i < n; ++i) rsd.add_errorids(info.errorIds[i]);
  if (n < info.errorIds.size()) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Per-RSD error IDs limit %1% exceeded. Omitted IDs %2%", limit,
             [&] {
               std::string omitted = std::to_string(info.errorIds[n]);
               for (std::size_t i = n + 1; i < info.errorIds.size(); ++i) {
                 omitted += ", " + std::to_string(info.errorIds[i]);
               }
               return omitted;
             }());
  }
}

void SnapshotManager::writeErrorDetails(RequestSegmentData& rsd, const SnapshotErrorInfo& info) const {
  for (const auto& entry : info.errorDetails) {
    const auto& errorDetailMessages = entry.second;
    if (!ZENT_CHECK(logger(), (!errorDetailMessages.empty()), "")) continue;
    // A single message keeps the plain name. Two messages under E become "1. E" and "2. E", so the
    // pairs stay distinguishable.
    if (errorDetailMessages.size() == 1) {
      auto* pair = rsd.add_errordetails();
      pair->set_name(entry.first);
      pair->set_value(errorDetailMessages.front());
      continue;
    }
    for (std::size_t i = 0; i < errorDetailMessages.size(); ++i) {
      auto* pair = rsd.add_errordetails();
      pair->set_name(formatLog("%1%. %2%", i + 1, entry.first));
      pair->set_value(errorDetailMessages[i]);
    }
  }
}

void SnapshotManager::finishSnapshot(std::unique_ptr<RequestSegmentData> rsd, const SnapshotErrorInfo& info,
                                     bool partialErrorInfo, bool controllerLimitReached) {
  writeErrorIds(*rsd, info);
  writeErrorDetails(*rsd, info);
  if (partialErrorInfo) {
    auto* property = rsd->add_transactionproperties();
    property->set_name("Additional Error Info");
    property->set_value("Error ADD registration limit exceeded. Some error information may be omitted.");
  }
  if (controllerLimitReached) rsd->mutable_summary()->append("\n[Controller Error Limit Reached]");
  // Remembers the exit sequence of a segment whose call chain contains "Th:" when none of its exit
  // calls carries the async end property. moveQueuedSnapshots then keeps placeholder exit calls
  // with that sequence in segments of the same request GUID.
  if (rsd->has_snapshotexitsequence() && rsd->callchain().find("Th:") != std::string::npos) {
    bool asyncEnd = false;
    for (const auto& exitCall : rsd->snapshotexitcalls()) {
      if (hasAsyncEndProperty(exitCall.properties())) {
        asyncEnd = true;
        break;
      }
    }
    if (!asyncEnd) exitSequencesByGuid_[rsd->requestguid()].insert(rsd->snapshotexitsequence());
  }
  // Newest first, which is also the order of the upload. queuedCount_ has to change along with the
  // list, since the limit in addCompletedSnapshot relies on it.
  queuedSnapshots_.push_front(std::move(rsd));
  ++queuedCount_;
}

void SnapshotManager::onDiagnosticProcessed(const DiagnosticData& diagnosticData, bool errorTypeAgentLimited) {
  ZENT_CHECK(logger(), (diagnosticData.isProcessed()), "");
  auto& byItem = parking_->incompleteIndex_.get<Parking::ByItem>();
  const auto range = byItem.equal_range(&diagnosticData);
  const bool stackTraceAddsSupported = session_.supportsStackTraceAdds();
  for (auto it = range.first; it != range.second; ++it) {
    if (!ZENT_CHECK(logger(), (it->item == &diagnosticData), "")) continue;
    IncompleteSnapshot& snapshot = *it->snapshot;
    const auto entry = snapshot.pending.find(&diagnosticData);
    // Skips a snapshot that no longer waits for this item or whose segment has already been handed
    // on.
    if (entry == snapshot.pending.end() || !snapshot.rsd()) continue;
    // Must come before the erase below, because the details passed here belong to the entry.
    fillErrorDetail(*snapshot.rsd(), diagnosticData, entry->second, snapshot.info, stackTraceAddsSupported);
    snapshot.pending.erase(entry);

    // Registered means answered with an id of 0 or more: the registry marks
    // the item registered only after it has told the manager.
    const bool registered = diagnosticData.dto() && diagnosticData.controllerId() >= 0;
    // This flag decides later whether the segment is sent if it expires with other items
    // unanswered. Items with stack traces do not set it.
    if ((registered || diagnosticData.controllerLimited()) && !diagnosticData.hasStackTraces()) {
      snapshot.hasRegisteredError = true;
    }
    if (((diagnosticData.agentLimited() && errorTypeAgentLimited) || diagnosticData.controllerLimited()) &&
        !snapshot.partialErrorInfo) {
      ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Setting 'partial error info' flag on incomplete snapshot.");
      snapshot.partialErrorInfo = true;
    }
    if (diagnosticData.controllerLimited() && !snapshot.controllerLimitReached) {
      ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG,
               "Setting 'controller limit reached' flag on incomplete snapshot.");
      snapshot.controllerLimitReached = true;
    }
    // The last answer finishes the segment at once instead of waiting for a rotation. The shell
    // stays in its bucket and the index is untouched, so the iterators of this loop remain valid.
    if (snapshot.pending.empty()) {
      finishSnapshot(snapshot.takeRsd(), snapshot.info, snapshot.partialErrorInfo, snapshot.controllerLimitReached);
      --parking_->parkedCount;
    }
  }
  // Done after the loop, as erasing inside it would invalidate the current iterator. Afterwards
  // the index no longer refers to the item's address.
  byItem.erase(&diagnosticData);
}

// Returns true when the segment was sent, and its RSD is then gone from the snapshot. Deep dive
// data or one registered error is enough to send it incomplete; items still pending are simply
// left out.
bool SnapshotManager::onIncompleteSnapshotExpired(IncompleteSnapshot& incompleteSnapshot) {
  bool send = false;
  if (ZENT_CHECK(logger(), (incompleteSnapshot.rsd()), "")) {
    const auto& rsd = *incompleteSnapshot.rsd();
    if (rsd.hasdeepdivedata()) {
      ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG,
               "Sending RSD [%1%] despite not having all errors registered because it has deep dive data.",
               rsd.requestguid());
      send = true;
    } else if (incompleteSnapshot.hasRegisteredError) {
      ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG,
               "Sending snapshot RSD [%1%] despite not having all errors registered because it has at least one "
               "registered error.",
               rsd.requestguid());
      send = true;
    } else {
      ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Cleaning up experired incomplete snapshot %1%",
               rsd.requestguid());
    }
    if (send) {
      finishSnapshot(incompleteSnapshot.takeRsd(), incompleteSnapshot.info, incompleteSnapshot.partialErrorInfo,
                     incompleteSnapshot.controllerLimitReached);
    }
  }
  // Needed for sent and dropped snapshots alike: the caller destroys the bucket next, and a later
  // answer would otherwise follow a dangling pointer from the index.
  parking_->unindexIncompleteSnapshot(incompleteSnapshot);
  return send;
}

void SnapshotManager::rotateIncompleteSnapshots() {
  auto& ring = parking_->incompleteRing_;
  // A snapshot expires at the rotation whose number after parking equals
  // kIncompleteSnapshotRotations. If that were 3, it would survive two rotations and expire at the
  // third.
  if (ring.size() >= kIncompleteSnapshotRotations) {
    Parking::Bucket expired = std::move(ring.front());
    ring.pop_front();
    for (auto& snapshot : expired) {
      if (!snapshot->rsd()) continue;  // finished while parked
      --parking_->parkedCount;
      if (!onIncompleteSnapshotExpired(*snapshot)) {
        // A false result means the RSD was not taken, so its GUID can still be read.
        ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "Dropping expired incomplete snapshot with guid %1%",
                 snapshot->rsd()->requestguid());
      }
    }
  }
  // Added even when nothing expired, so that snapshots parked between two rotations share one
  // bucket and one age.
  ring.emplace_back();
}

bool SnapshotManager::isQueueFull() const {
  std::int64_t kib = queueSizeLimitKb_.value();
  if (kib < 0) kib = kMaxSnapshotReporterQueueSizeKb.defaultValue;
  const std::uint64_t limitKib = static_cast<std::uint64_t>(kib);
  // Multiplying by 1024 could overflow for a huge setting, so the limit then becomes the largest
  // value. A setting of 2 gives 2048 bytes, and the queue is full as soon as the total reaches it;
  // 0 makes it full at once.
  const std::uint64_t limit =
      limitKib > std::numeric_limits<std::uint64_t>::max() / 1024 ? std::numeric_limits<std::uint64_t>::max()
                                                                   : limitKib * 1024;
  const bool full = queuedBytes_.load(std::memory_order_relaxed) >= limit;
  if (full) ZENT_LOG(logger(), kChannelAgent, LogLevel::INFO, "Snapshot queue size limit reached");
  return full;
}

void SnapshotManager::moveQueuedSnapshots(google::protobuf::RepeatedPtrField<RequestSegmentData>& rsds) {
  // Gives the reference below something lasting to bind to when a GUID has no recorded sequences.
  static const std::unordered_set<std::string> kNoSequences;
  for (auto& rsd : queuedSnapshots_) {
    const auto found = exitSequencesByGuid_.find(rsd->requestguid());
    const auto& sequences = found == exitSequencesByGuid_.end() ? kNoSequences : found->second;
    auto* exitCalls = rsd->mutable_snapshotexitcalls();
    int kept = 0;
    for (int i = 0; i < exitCalls->size(); ++i) {
      const auto& exitCall = exitCalls->Get(i);
      // An exit call with neither type nor exit point name is kept only when finishSnapshot
      // recorded its sequence for this request GUID.
      const bool placeholder = !exitCall.has_type() && !exitCall.has_exitpointname();
      if (placeholder && sequences.count(exitCall.snapshotsequencecounter()) == 0) continue;
      // Compacts in place and keeps the order of the survivors. For calls A, P, B with P unwanted,
      // B is swapped into position 1 with kept = 1, and the one element left at the end is deleted
      // below.
      if (kept != i) exitCalls->SwapElements(kept, i);
      ++kept;
    }
    if (kept < exitCalls->size()) exitCalls->DeleteSubrange(kept, exitCalls->size() - kept);
    // The message takes ownership and the list is left with null pointers, so it must be cleared
    // before anything walks it again.
    rsds.AddAllocated(rsd.release());
  }
  queuedSnapshots_.clear();
  queuedCount_ = 0;
  // Cleared only after the loop, because a sequence recorded by one segment can apply to others
  // with the same GUID.
  exitSequencesByGuid_.clear();
  queuedBytes_.store(0, std::memory_order_relaxed);
}

}  // namespace agent
}  // namespace zent
