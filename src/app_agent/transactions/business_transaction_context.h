#pragma once

// One transaction in flight, from its start until its stop: the incoming
// correlation header, the business transaction it is bound to, its request
// GUID, its start time and time taken (measured on the controller session's
// wall clock, or set by the caller), the registry's view of its caller and the
// snapshot record it collects when a snapshot is wanted.
//
// Ownership: always held by shared pointers (the facade's handle map until the
// stop completes; the context store and the slow-request timer hold weak
// ones). The context owns its header and its snapshot record, and shares its
// transaction and the agent state. Only the transaction factory makes one.
// The state a context was made under outlives everything else the context
// holds: the context can be its last owner once a re-registration replaced
// it (see appAgentState_).
//
// Threads: everything runs on the JavaScript thread except the slow-request
// timer's requestSlowSnapshot, slowThreshold, getStartTime and logIdentity,
// which run on the scheduler thread. The snapshot record, its admission kind,
// its trigger and the header's "snapenable" are guarded by one small
// per-context mutex; the state, start time and slow threshold the timer reads
// are atomics, and the transaction is bound before the context is started.
// The slow hook acts only on a STARTED context. The last reference is let go
// on the JavaScript thread (the timer hands its references back there).
//
// The context owns every exit call made for it, newest first, and is their
// owner as they see it (their errors and outgoing headers), and the call
// graph's owner. The first node of the exit-call list sits in the context
// (exitCallRoom_, declared before the list so that the list dies first).
// The context is made in per-thread kept memory (business_transaction_factory.h)
// and its exit calls in theirs (exit_call.h); each is constructed anew there.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/guid.h"
#include "agent/kept_memory.h"
#include "agent/logger.h"
#include "analytics/analytics_records.h"
#include "app_agent/object_serial.h"
#include "app_agent/diagnostics/diagnostic_data.h"
#include "app_agent/exit_calls/exit_call_owner.h"
#include "app_agent/request_data_accessor.h"
#include "app_agent/snapshots/call_graph_owner.h"
#include "app_agent/metrics/bt_metrics.h"
#include "app_agent/snapshots/slow_request_target.h"
#include "app_agent/snapshots/snapshot_kind.h"
#include "app_agent/transactions/correlation_header.h"
#include "app_agent/transactions/transaction_error_record.h"

namespace com {
namespace corvanthine {
namespace ee {
namespace dto {
namespace pb {
class DotnetTransactionSnapshotDataWrapper;
class RequestSegmentData;
}  // namespace pb
}  // namespace dto
}  // namespace ee
}  // namespace corvanthine
}  // namespace com

namespace zent {
namespace agent {

class AppAgentStateServices;
class BusinessTransaction;
class CallGraph;
class CallGraphElement;
class CorrelationHeader;
class ExitCall;
struct UpstreamIdentity;

enum class ContextState : std::int32_t { CREATED = 0, STARTED = 1, WAITING_FOR_EXIT_CALLS = 2, STOPPED = 3 };

// Why a context carries a snapshot; 1 to 6 name the snapshot's policy label.
enum class SnapshotTrigger : std::int32_t {
  NONE = 0,
  DIAGNOSTIC_SESSION = 1,
  TIME_SAMPLING = 2,
  OCCURENCE_SAMPLING = 3,
  ON_DEMAND = 4,
  INFLIGHT_SLOW_SESSION = 5,
  ERROR_SAMPLING = 6,
};

// The kinds of name/value items a snapshot collects.
enum class SnapshotDataType : std::int32_t {
  USER_DATA = 1,
  COOKIE = 2,
  HTTP_PARAMETER = 3,
  HTTP_HEADER = 4,
  SESSION_KEY = 5,
  RESPONSE_HEADER = 6,
};

// The call-graph size limit of a context without a transaction.
constexpr std::int64_t kDefaultMaxCallGraphSize = 5000;

// Room in a context for the first node of its exit-call list, which most
// transactions fill and few pass. Its bytes are poisoned while no node is
// in them (agent/kept_memory.h).
struct ExitCallNodeRoom {
  ExitCallNodeRoom() noexcept { poisonKeptMemory(bytes, sizeof bytes); }
  ExitCallNodeRoom(const ExitCallNodeRoom&) = delete;
  ExitCallNodeRoom& operator=(const ExitCallNodeRoom&) = delete;
  ~ExitCallNodeRoom() { unpoisonKeptMemory(bytes, sizeof bytes); }

  alignas(std::max_align_t) unsigned char bytes[2 * sizeof(void*)];
  bool used = false;
};

// The allocator of a context's exit-call list: the first node it needs at a
// time goes into the context's room, others to the allocator.
template <typename T>
class ExitCallNodeAllocator {
 public:
  using value_type = T;
  explicit ExitCallNodeAllocator(ExitCallNodeRoom& room) noexcept : room_(&room) {}
  template <typename U>
  ExitCallNodeAllocator(const ExitCallNodeAllocator<U>& other) noexcept : room_(other.room_) {}

  T* allocate(std::size_t n) {
    if (fitsRoom(n) && !room_->used) {
      room_->used = true;
      unpoisonKeptMemory(room_->bytes, sizeof room_->bytes);
      return reinterpret_cast<T*>(room_->bytes);
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* node, std::size_t n) noexcept {
    if (fitsRoom(n) && reinterpret_cast<unsigned char*>(node) == room_->bytes) {
      room_->used = false;
      poisonKeptMemory(room_->bytes, sizeof room_->bytes);
      return;
    }
    ::operator delete(node);
  }
  template <typename U>
  bool operator==(const ExitCallNodeAllocator<U>& other) const noexcept {
    return room_ == other.room_;
  }
  template <typename U>
  bool operator!=(const ExitCallNodeAllocator<U>& other) const noexcept {
    return room_ != other.room_;
  }

 private:
  template <typename U>
  friend class ExitCallNodeAllocator;
  static constexpr bool fitsRoom(std::size_t n) {
    return n == 1 && sizeof(T) <= sizeof(ExitCallNodeRoom::bytes) && alignof(T) <= alignof(std::max_align_t);
  }

  ExitCallNodeRoom* room_;
};

// A context's exit calls, newest first.
using ExitCallList = std::forward_list<std::unique_ptr<ExitCall>, ExitCallNodeAllocator<std::unique_ptr<ExitCall>>>;

class BusinessTransactionContext : public SlowRequestTarget,
                                   public ExitCallOwner,
                                   public CallGraphOwner,
                                   public Loggable {
 public:
  friend class BusinessTransactionFactory;
  using RequestSegmentData = com::corvanthine::ee::dto::pb::RequestSegmentData;
  using CallGraphData = com::corvanthine::ee::dto::pb::DotnetTransactionSnapshotDataWrapper;

  BusinessTransactionContext(const BusinessTransactionContext&) = delete;
  BusinessTransactionContext& operator=(const BusinessTransactionContext&) = delete;
  // Returns the snapshot admission the context was granted, when it is bound.
  ~BusinessTransactionContext() override;

  // Binds the transaction: copies its slow threshold (later changes do not
  // reach this context) and the incoming chain, decides the snapshot and
  // refreshes the header with this tier's values. A second bind logs a WARN
  // and changes nothing.
  void setBusinessTransaction(std::shared_ptr<BusinessTransaction> transaction,
                              const std::vector<metrics::MetricPathHop>& chain);

  // The registry's view of the caller.
  void setUpstream(std::int64_t upstreamAppId, bool correlated, bool crossApp, bool federated);
  UpstreamIdentity upstreamIdentity() const;

  // Measures the start time and moves to STARTED (a second start restarts
  // the clock).
  void start();
  // Reads the clock once for the bind and the start that follow at once (the
  // registry's new context): the header's "ts" and the start time both take
  // this reading, which the start then forgets.
  void takeClockReading() { clockReading_ = nowMillis(); }
  // The reading taken for the bind, else the clock now.
  std::int64_t clockReadingOrNow() const { return clockReading_ != 0 ? clockReading_ : nowMillis(); }
  // Stops the context: measures the time taken on the first stop of a
  // STARTED context; while an exit call still runs, waits
  // (WAITING_FOR_EXIT_CALLS) for the caller to stop it again; otherwise
  // reports the exit calls, fills the snapshot's exit-call list within the
  // snapshot limits, records the transaction's metrics and moves to STOPPED.
  // Without a bound transaction or before start nothing changes.
  void stop();

  // The caller-set times take precedence over the measured ones.
  std::int64_t getStartTime() const override;
  std::int64_t getTimeTaken() const;
  void setStartTime(std::int64_t millis);
  void setTimeTaken(std::int64_t millis);

  // SlowRequestTarget
  std::int64_t slowThreshold() const override { return slowThreshold_.load(std::memory_order_acquire); }
  std::string logIdentity() const override;
  // Scheduler thread: starts an in-flight slow snapshot on a STARTED, bound
  // context that collects none yet.
  bool requestSlowSnapshot() override;
  BusinessTransactionContext* businessTransactionContext() override { return this; }

  // Exit calls. Created: the context takes the call, newest first. Started:
  // a call with a backend that is not invalid is recorded on the bound
  // transaction's exit-call records. Callback started: on the callback's
  // context, a complete call is added to the snapshot being collected.
  void exitCallCreated(std::unique_ptr<ExitCall> exitCall);
  void exitCallStarted(ExitCall& exitCall);
  void asyncCallbackStarted(const ExitCall& exitCall, bool asyncEnd);
  // Whether any exit call of the context has not stopped yet.
  bool hasRunningExitCalls() const;

  // ExitCallOwner (reportError and specialiseHeader below)
  Logger& logger() const override { return Loggable::logger(); }
  // The header as the JavaScript thread reads it; the slow-request hook may
  // add "snapenable" from the scheduler thread under snapshotMutex_, so a
  // copy is taken under that mutex.
  const CorrelationHeader& correlationHeader() const { return correlationHeader_; }
  CorrelationHeader copyCorrelationHeader() const override;
  std::int32_t exitCallCount() const override { return exitCallCount_; }
  CallingTransaction* callingTransaction() const override;
  const std::vector<metrics::MetricPathHop>& incomingChain() const override { return upstreamChain_; }
  const DataFilterSet& dataFilters() const override;
  const TransactionLimits& transactionLimits() const override;
  const NodeIdentity& nodeIdentity() const override;
  ExitCall* findExitCall(std::int32_t sequenceNumber) const override;

  // After setTimeTaken: starts an in-flight slow snapshot when the time taken
  // is no longer NORMAL for the transaction.
  bool checkSlowAfterTimeTaken();

  // Creates the snapshot record and marks the header snapshot-enabled, once.
  void createSnapshot();
  bool hasSnapshot() const;
  SnapshotKind snapshotKind() const;
  SnapshotTrigger snapshotTrigger() const;

  // The identity text: " id: " and the address, then " (bt=<type>:<name>)"
  // or " (No assigned BT)".
  std::string identityText() const;

  bool hasBusinessTransaction() const { return businessTransaction_ != nullptr; }
  // Requires a bound transaction.
  BusinessTransaction& businessTransaction() const { return *businessTransaction_; }
  // Set at construction and never replaced: a caller that only uses the
  // state while it holds the context needs no share of its own.
  const std::shared_ptr<AppAgentStateServices>& appAgentState() const { return appAgentState_; }
  const std::string& requestGuid() const { return requestGuid_; }
  bool isOriginating() const { return originating_; }
  std::int64_t upstreamAppId() const { return upstreamAppId_; }
  bool isCorrelated() const { return correlated_; }
  bool isCrossApp() const { return crossApp_; }
  bool isFederated() const { return federated_; }
  const std::vector<metrics::MetricPathHop>& upstreamChain() const { return upstreamChain_; }
  ContextState state() const { return state_.load(std::memory_order_acquire); }
  const std::string& threadName() const { return threadName_; }
  // Never reused in this process (see object_serial.h).
  std::uint64_t serial() const { return serial_; }
  void setEumEnabled(bool enabled) { eumEnabled_ = enabled; }
  bool isEumEnabled() const { return eumEnabled_; }

  // --- Snapshot decision and outgoing header
  // (business_transaction_context_decision.cc).
  // Makes the context collect a snapshot without any admission; once.
  void setSnapshotRequired();
  // Development mode as decided when the transaction was bound.
  bool isDevMode() const { return devMode_; }
  // A fresh copy of the context's header, specialised for the exit call
  // (its hop, unless it is in process), and its outgoing text. A call that
  // is not in process and has no backend, or an invalid one, gets the copy
  // and an empty text.
  std::string specialiseHeader(CorrelationHeader& header, const ExitCall& exitCall) override;
  std::string writeOutgoingHeader(const ExitCall& exitCall, std::string& exitGuid) override;
  // The client request GUID the EUM fields handed out for this context.
  void setClientRequestGuid(std::string guid) { eumRequestGuid_ = std::move(guid); }

  // --- What a finished transaction tells analytics and the error reports.
  // All on the JavaScript thread.

  // Keeps the HTTP data in place of any earlier one, its URL passed through
  // the URL filters and each cookie, header and parameter value through the
  // filter of its category.
  void addAnalyticsHttpData(AnalyticsHttpData data);
  // addAnalyticsHttpData of empty data, without making it: the URL filters
  // may still make something of the empty URL.
  void clearAnalyticsHttpData();
  // Keeps the value under the name (a later value replaces an earlier one)
  // unless the user-data filters hide the name.
  void addAnalyticsUserData(const std::string& name, AnalyticsUserDataValue value);
  const AnalyticsHttpData& analyticsHttpData() const { return analyticsHttpData_; }
  const AnalyticsUserData& analyticsUserData() const { return analyticsUserData_; }

  // The end-user-monitoring client request GUID; empty unless set.
  const std::string& clientRequestGuid() const { return eumRequestGuid_; }
  // The incoming correlation header carried no values: this tier is the
  // transaction's entry point.
  bool isEntryPoint() const { return originating_; }

  // The errors reported on the transaction, newest first; each message has
  // passed the filter for thrown errors.
  const std::forward_list<TransactionErrorRecord>& errors() const { return errors_; }
  std::size_t errorCount() const { return errorCount_; }
  bool hasErrors() const { return errorCount_ != 0; }

  // The exit calls of the transaction, newest first.
  const ExitCallList& exitCalls() const { return exitCalls_; }

  // --- Errors (business_transaction_context_errors.cc).

  // Records an error on the transaction, unless it has no name, has a key
  // prefix without summary or its message matches an ignore rule. An error
  // that counts may start an error snapshot on a bound context within the
  // transaction's and the agent's limits; any error relabels the snapshot
  // being collected as error sampling. The message is kept filtered.
  void reportError(const std::string& keyPrefix, const std::string& name, const std::string& summary,
                   const std::string& message, const std::string& detailName, const std::string& detailText,
                   const std::vector<StackFrame>& frames, std::int32_t httpStatusCode, bool countsAsError,
                   bool nameAsSummary) override;

  // What the error records become at the stop: the error items with their
  // details, the transaction's error and HTTP-error counts, and the flags
  // that travel with the snapshot.
  struct ErrorDiagnostics {
    std::unordered_map<const DiagnosticData*, ErrorDetailList> details;
    std::int64_t errors = 0;
    std::int64_t httpErrors = 0;
    bool partialErrorInfo = false;
    bool controllerLimitReached = false;
    bool hasRegisteredError = false;
  };
  // Registers each record's diagnostics, newest first, leaves out what the
  // registration limits exclude and counts the rest.
  void filterErrorDiagnostics(ErrorDiagnostics& out) const;
  // Whether an exit call of the context holds an error message.
  bool hasExitCallText() const;

  // --- Snapshot data (business_transaction_context_snapshot.cc). JavaScript
  // thread. Every collected value passes the filter of its kind.

  // Adds a name/value item of that kind (SnapshotDataType) to the snapshot
  // being collected; refused with a WARN without one.
  void addData(std::int32_t type, const std::string& name, const std::string& value);
  // Collects the URL, parameters, cookies and headers the transaction's APM
  // data gatherers name.
  void addHttpData(const RequestDataAccessor& accessor);
  // Keeps the filtered URL for the snapshot when a data gatherer of the
  // transaction gathers URLs.
  void setSnapshotUrl(const std::string& url);
  void setHttpParams(const std::string& url, const std::string& method, std::int32_t statusCode);
  // The host's call-graph data, replacing earlier data.
  void addCallGraphData(std::unique_ptr<CallGraphData> data);
  // Call-graph frames, only while a snapshot is collected; the graph is made
  // on the first frame within the transaction's call-element limit. Null
  // when refused.
  CallGraphElement* beginFrame(std::int32_t frameType, const char* className, const char* methodName,
                               const char* fileName, std::int32_t lineNumber);
  bool endFrame(const CallGraphElement* frame, std::int32_t timeTakenMs);
  // Whether the frame is open in this context's call graph (by address).
  bool holdsOpenFrame(const CallGraphElement* frame) const;
  // Refers the call graph's top frame to an exit call of this context.
  bool addExitCallToTopFrame(const ExitCall* exitCall, std::int32_t position);
  // Completes the snapshot record being collected: labels by trigger,
  // identity, chain, times, properties, call-graph payload, URL and HTTP
  // parameters. The stop does this for a bound transaction with an id.
  void buildSnapshot(std::int32_t timeTakenMs);
  // The request GUID written into the snapshot record; empty when there is
  // no record or it has none yet.
  std::string snapshotRequestGuid() const;
  // Process snapshots this transaction belongs to, in the order added.
  void addProcessSnapshotGuid(const GuidBytes& guid) { processSnapshotGuids_.push_back(guid); }
  const std::vector<GuidBytes>& processSnapshotGuids() const { return processSnapshotGuids_; }

  // --- End-user-monitoring fields (business_transaction_context_eum.cc).

  // Appends the transaction's EUM fields (long or one-letter names) for the
  // registry's getEumMetadata: its id, a new client request GUID (kept as
  // this context's), the rounded average response time, and when they apply
  // the snapshot flag, the error flag and the global account name. Nothing,
  // with a DEBUG line, unless EUM is on for a transaction with an id.
  void appendEumMetadata(bool shortForm, std::vector<std::pair<std::string, std::string>>& out);

  // CallGraphOwner
  bool appendExitCallRecord(std::int32_t sequenceNumber, std::int32_t timeTakenMs,
                            com::corvanthine::ee::dto::pb::CallElement& element) const override;

  // agentState must be set; a null header stands for a request without one
  // (an empty header is made in place). The header is moved into the
  // context. Picks the request GUID and logs an originating or disabled
  // incoming header.
  BusinessTransactionContext(std::unique_ptr<CorrelationHeader> header,
                             std::shared_ptr<AppAgentStateServices> agentState, std::string threadName);

 protected:
  void setState(ContextState state) { state_.store(state, std::memory_order_release); }
  // The snapshot being collected, or null; JavaScript thread.
  const RequestSegmentData* snapshotRecord() const {
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    return snapshot_.get();
  }
  std::int64_t nowMillis() const;
  // Why the snapshot is collected; for the snapshot decision.
  void setSnapshotTrigger(SnapshotTrigger trigger) {
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    snapshotTrigger_ = trigger;
  }
  // Puts the record at the front of the error list.
  void addErrorRecord(TransactionErrorRecord record);
  // Starts an error snapshot when the limits allow and relabels the
  // snapshot; takes the snapshot mutex.
  void startErrorSnapshot(bool countsAsError);
  // The body of createSnapshot; the snapshot mutex is held.
  void createSnapshotLocked();
  // The snapshot being collected, read under the snapshot mutex; only the
  // JavaScript thread writes into an existing record.
  RequestSegmentData* currentSnapshot() const;
  void addDataTo(RequestSegmentData& snapshot, std::int32_t type, const std::string& name,
                 const std::string& value);
  // The snapshot mutex is held.
  void buildSnapshotLocked(RequestSegmentData& snapshot, std::int32_t timeTakenMs);
  // Whether a data gatherer of the bound transaction gathers URLs for APM.
  bool gathersSnapshotUrl() const;

 private:
  void initRequestGuid();
  void logIncomingHeader();
  // The snapshot part of stop: the exit calls' records within the limits,
  // into the snapshot being collected. The snapshot mutex is held.
  void addExitCallsToSnapshotLocked();
  // The common body of the two slow hooks; the snapshot mutex is held.
  bool startInflightSlowSnapshotLocked();
  // The snapshot decision and header refresh that complete the binding.
  void decideSnapshot();

  // Declared first, so it goes last: after a re-registration the context can
  // be the last owner of the state it was made under, and what it holds from
  // that state calls back into it when it goes (the transaction's metrics and
  // the exit calls' backends unregister from the state's metric registry).
  // Every member below must die before this one.
  std::shared_ptr<AppAgentStateServices> appAgentState_;
  std::shared_ptr<BusinessTransaction> businessTransaction_;
  // Held in place: one allocation less per request.
  CorrelationHeader correlationHeader_;
  SnapshotTrigger snapshotTrigger_ = SnapshotTrigger::NONE;  // guarded by snapshotMutex_
  SnapshotKind snapshotKind_ = SnapshotKind::BT_SNAPSHOT_NONE;  // guarded by snapshotMutex_
  // Declared before the list, so it outlives the node it may hold.
  ExitCallNodeRoom exitCallRoom_;
  ExitCallList exitCalls_;  // newest first; its allocator refers to exitCallRoom_
  std::int32_t exitCallCount_ = 0;
  bool eumEnabled_ = false;
  bool originating_;
  // The flags sit together so that the context stays within the size the
  // allocator serves from its per-thread cache.
  std::atomic<bool> hasTimeTakenOverride_{false};
  std::atomic<bool> hasStartTimeOverride_{false};
  std::int64_t timeTakenOverride_ = 0;
  std::atomic<std::int64_t> startTimeOverride_{0};
  std::unique_ptr<RequestSegmentData> snapshot_;  // guarded by snapshotMutex_
  std::atomic<std::int64_t> startTime_{0};
  // JavaScript thread: takeClockReading's reading until start() takes it.
  std::int64_t clockReading_ = 0;
  std::int64_t timeTaken_ = 0;
  std::atomic<std::int64_t> slowThreshold_{0};
  // Read by correlationHeader_ (declared before, so it dies after this).
  std::string requestGuid_;
  std::string threadName_;
  const std::uint64_t serial_ = nextObjectSerial();
  std::int64_t upstreamAppId_ = -1;
  bool correlated_ = false;
  bool crossApp_ = false;
  bool federated_ = false;
  bool devMode_ = false;
  // Errors reported; inserts under errorsMutex_. Held in 32 bits to keep the
  // context small; it stops at the type's maximum.
  std::uint32_t errorCount_ = 0;
  std::vector<metrics::MetricPathHop> upstreamChain_;
  std::atomic<ContextState> state_{ContextState::CREATED};
  std::int32_t httpResponseCode_ = -1;  // snapshot data
  mutable std::mutex snapshotMutex_;


  // Analytics and error data.
  std::string eumRequestGuid_;
  AnalyticsHttpData analyticsHttpData_;
  AnalyticsUserData analyticsUserData_;
  std::forward_list<TransactionErrorRecord> errors_;  // newest first; inserts under errorsMutex_
  std::mutex errorsMutex_;
  // Snapshot data.
  std::unique_ptr<CallGraphData> callGraphData_;
  std::unique_ptr<CallGraph> callGraph_;
  std::string snapshotUrl_;
  std::string httpRequestMethod_;
  std::vector<GuidBytes> processSnapshotGuids_;
};

// Whether the exit call's type is exactly "DB".
bool isDatabaseExitType(const ExitCall& exitCall);

// Writes the identity text.
std::ostream& operator<<(std::ostream& out, const BusinessTransactionContext& context);

}  // namespace agent
}  // namespace zent
