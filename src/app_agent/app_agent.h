#pragma once

// The application agent object: the one object through which the host (the
// JavaScript binding) drives transactions, exit calls, snapshots, errors,
// metrics, events and uploads. It owns a copy of the agent information, the
// current application agent state (through the Agent part) and the handle
// maps that check every address the host hands back.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "app_agent/app_agent_info.h"
#include "app_agent/handle_table.h"
#include "app_agent/request_data_accessor.h"

namespace com {
namespace corvanthine {
namespace ee {
namespace dto {
namespace pb {
class CallElement;
class DotnetTransactionSnapshotDataWrapper;
class ProcessSnapshotData;
}  // namespace pb
}  // namespace dto
}  // namespace ee
}  // namespace corvanthine
}  // namespace com

namespace zent {
namespace agent {

class AnalyticsUserDataValue;
class AppAgentDelegate;
class AppAgentState;
class BusinessTransactionContext;
class DataFilterSet;
class CallGraphElement;
class ClassMethodInfo;
class CorrelationHeader;
struct StackFrame;
class DeferredReleaseQueue;
class ExitCall;
struct InstanceRecord;
class NamingResultCache;

// What the host holds of a transaction in flight and of an exit call: the
// object's serial (object_serial.h) carried as an opaque pointer-sized
// value, passed back unchanged. A handle owns nothing, is never dereferenced
// and is looked up in the agent's handle maps before every use; a handle of
// the other kind, or of an object that has gone, is found in neither map,
// and as serials are never reused it never reaches a later object.
using TransactionHandle = const void*;
using ExitCallHandle = const void*;
using ProcessSnapshotData = com::corvanthine::ee::dto::pb::ProcessSnapshotData;
using CallGraphData = com::corvanthine::ee::dto::pb::DotnetTransactionSnapshotDataWrapper;
using CallElement = com::corvanthine::ee::dto::pb::CallElement;

// All operations run on the host's JavaScript thread; the handle maps and the
// agent information have no lock.
//
// Ownership: a transaction context is owned by its transactionHandles entry
// from its start until its stop completes or it is dropped (the registry's
// context store holds it only weakly); an exit call is owned by its context,
// and its exitCallHandles entry only refers to it (and to its context,
// weakly). The state is shared with the contexts made under it, so a state
// replaced by resetAgentState lives on until they end, and their handles stay
// valid. The deferred release queue is shared with every state, which hands
// it to its slow-request checker.
class AppAgent : public Agent {
 public:
  // An exit call found in exitCallHandles, with its context held for as
  // long as the caller keeps this.
  struct HeldExitCall {
    std::shared_ptr<BusinessTransactionContext> context;
    ExitCall* exitCall = nullptr;
    explicit operator bool() const { return exitCall != nullptr; }
  };

  // Builds the state, writes the agent's "env" lines and records the restart
  // event. The agent owns the logger; the delegate and the HTTP delegate
  // stay the caller's and must outlive the agent.
  AppAgent(AppAgentDelegate& delegate, const AppAgentInfo& agentInfo, HTTPDelegate& httpDelegate,
           std::unique_ptr<Logger> logger, const std::string& version, const std::string& sha);
  // With a DefaultLogger built from the logging configuration text.
  AppAgent(AppAgentDelegate& delegate, const AppAgentInfo& agentInfo, HTTPDelegate& httpDelegate,
           const std::string& logConfiguration, const std::string& version, const std::string& sha);
  // With a DefaultLogger built from the empty configuration.
  AppAgent(AppAgentDelegate& delegate, const AppAgentInfo& agentInfo, HTTPDelegate& httpDelegate,
           const std::string& version, const std::string& sha);
  // Empties the exit-call handles, releases the transaction handles, then the
  // Agent part releases the state and the logger.
  ~AppAgent() override;

  // A new state with a fresh analytics check, handed to Agent::resetState.
  // The handle maps are not touched.
  void resetAgentState() override;

  // Node metadata and sensitive-data filters: refused with a warning once
  // the initial configuration has arrived (while the agent is enabled). Both
  // are kept for the states that re-registrations build.
  void setAgentMetadata(const std::string& name, const std::string& value);
  void setSensitiveDataFilters(const std::string& configuration);

  // Asks the context store of the transaction registry to purge contexts
  // that started too long ago; each one goes to the delegate.
  void btPurgeChecker();

  // Adds an event "Agent was re-started, Node: ..., Tier: ..." to the
  // current state's event registry.
  void recordRestartEvent();

  // --- Uploads -----------------------------------------------------------------------

  // The configuration poll: only the back-off may skip it (now and then while
  // transport failures last). A poll still in flight is cancelled, and its
  // abort sends the new one through the same slot.
  void updateConfig() override;

  // Called from the host's timers. Each passes, in order, the back-off, the
  // initial configuration, a request of its kind still pending and whether
  // there is anything to send, logging on channel "agent" why it stops, and
  // otherwise sends one request of its kind through its slot. A request that
  // cannot be built is logged at ERROR; its slot keeps what it held.
  virtual void registerObjects();
  // Ages the incomplete snapshots once the first three gates pass, then
  // sends the queued transaction and process snapshots.
  virtual void processAndSendSnapshots();
  virtual void sendAnalyticsData();
  virtual void processAndSendTopSummaryStats();
  // Sends the waiting log archive; an archive that cannot be sent ends its
  // operation FAILED.
  virtual void uploadLogfiles();
  // At shutdown with node reuse: no back-off gate; replaces an earlier
  // request of its kind and sends through the given delegate (the
  // synchronous client), which returns once the exchange is over.
  void markNodeHistorical(HTTPDelegate& delegate);
  // The analytics events waiting for an upload.
  std::size_t queuedAnalyticsEvents() const;
  // At shutdown: sends the queued analytics events through the given
  // delegate (a synchronous client, which returns within its time-out),
  // behind the back-off and initial-configuration gates but beside any
  // upload still in flight. Logs at INFO how many it sends, or at WARN how
  // many stay queued and why.
  void sendAnalyticsDataAtShutdown(HTTPDelegate& delegate);

  // --- Handles -----------------------------------------------------------------

  // The context of the handle: null warns naming "findTransaction", an
  // address not held warns naming the caller's operation.
  std::shared_ptr<BusinessTransactionContext> findTransaction(TransactionHandle handle,
                                                              const char* operation) const;
  // The context of the handle for an operation: null warns "Passing null
  // transaction context to <operation>", an address not held "Passing
  // invalid transaction context <address> to <operation>".
  std::shared_ptr<BusinessTransactionContext> lookupTransaction(TransactionHandle handle,
                                                                const char* operation) const;
  // The exit call of the handle for an operation, with its context held:
  // null warns nullText, an address not held "Passing invalid exit call
  // <address> to <operation>".
  HeldExitCall lookupExitCall(ExitCallHandle handle, const char* nullText, const char* operation) const;
  // lookupTransaction without taking a share of the context: the entry,
  // valid until the next handle is entered or erased.
  const std::shared_ptr<BusinessTransactionContext>* peekTransaction(TransactionHandle handle,
                                                                     const char* operation) const;
  // findTransaction without taking a share of the context (the same log
  // lines): the entry, valid until the next handle is entered or erased.
  // For operations that run no outside code while they use it.
  const std::shared_ptr<BusinessTransactionContext>* peekFoundTransaction(TransactionHandle handle,
                                                                          const char* operation) const;
  // lookupExitCall without taking a share of the context (the same log
  // lines): the exit call while its context lives, else null. For
  // operations that run no outside code while they use it.
  ExitCall* peekExitCall(ExitCallHandle handle, const char* nullText, const char* operation) const;
  bool hasExitCall(ExitCallHandle handle) const;
  // An exit call the exit-call operations can use: held, and in-process, or
  // with correlation disabled, or with a backend that is not invalid.
  ExitCall* validateExitCall(ExitCallHandle handle) const;
  // The same check, with the call's context held: one lookup of the handle.
  HeldExitCall validateHeldExitCall(ExitCallHandle handle) const;

  // Entering and erasing handles: the transaction operations enter a context
  // when they make it and erase it when its stop completes or it is dropped;
  // the exit-call operations enter a call when they create it and erase it
  // when it stops or its context is dropped.
  // Each entering gives the handle the host is to hold (null for nothing).
  TransactionHandle enterTransaction(const std::shared_ptr<BusinessTransactionContext>& context);
  void eraseTransaction(const BusinessTransactionContext* context);
  ExitCallHandle enterExitCall(ExitCall* exitCall, const std::shared_ptr<BusinessTransactionContext>& context);
  void eraseExitCall(const ExitCall* exitCall);
  // The handle of an object, whether or not it is held.
  static TransactionHandle handleOf(const BusinessTransactionContext& context);
  static ExitCallHandle handleOf(const ExitCall& exitCall);

  // --- Transactions --------------------------------------------------------------

  // True when the transaction of the incoming header is named here, false
  // when the upstream tier of this application and account named it.
  bool needsLocalNaming(const std::string& correlationHeader);
  std::string nameBusinessTransaction(const std::string& entryPointType, RequestDataAccessor accessor,
                                      bool& excluded, bool& eumEnabled);
  std::pair<bool, std::string> namePocoTransaction(const std::string& entryPointType, const ClassMethodInfo& info);
  TransactionHandle startBusinessTransaction(const std::string& name, const std::string& entryPointType,
                                             const std::string& correlationHeader, const std::string& threadName);
  TransactionHandle startBusinessTransaction(const std::string& name, const std::string& entryPointType,
                                             const std::string& correlationHeader);
  void stopBusinessTransaction(TransactionHandle handle);
  void stopAsyncCallback(TransactionHandle handle);
  void dropBusinessTransaction(TransactionHandle handle);
  ExitCallHandle createAsyncCallback(TransactionHandle handle, const std::string& addKey);
  TransactionHandle startAsyncCallback(ExitCallHandle handle, const std::string& threadName);
  TransactionHandle startAsyncCallback(ExitCallHandle handle, ExitCallHandle continued, const std::string& threadName);
  // Valid while the exit call lives; "notxdetect=true" for a refused handle
  // or a call without propagation.
  const std::string& getCorrelationHeader(ExitCallHandle handle);
  std::int64_t getBusinessTransactionId(TransactionHandle handle);
  // Valid while the transaction is held; empty for a refused handle.
  const std::string& getBusinessTransactionGuid(TransactionHandle handle);
  void getEumCookieFields(TransactionHandle handle, bool shortForm,
                          std::vector<std::pair<std::string, std::string>>& fields);
  void setStartTimeForBusinessTransaction(TransactionHandle handle, std::int64_t millis);
  void setTimeTakenMillisForBusinessTransaction(TransactionHandle handle, std::int64_t millis);

  // --- Exit calls ----------------------------------------------------------------

  ExitCallHandle createExitCall(TransactionHandle handle, const std::string& exitType, const std::string& exitSubType,
                                const std::string& category, const std::string& backendName, bool useBackendConfig);
  ExitCallHandle createExitCall(TransactionHandle handle, const std::string& exitType, const std::string& exitSubType,
                                const std::string& category, const std::string& backendName,
                                const std::string& addKey, bool useBackendConfig);
  ExitCallHandle createAsyncExitCall(TransactionHandle handle, const std::string& exitType,
                                     const std::string& exitSubType, const std::string& category,
                                     const std::string& backendName, const std::string& addKey,
                                     bool useBackendConfig);
  ExitCallHandle createAsyncInProcessExitCall(TransactionHandle handle, const std::string& addKey);
  void addIdentifyingProperty(ExitCallHandle handle, const std::string& name, const std::string& value);
  void startExitCall(ExitCallHandle handle);
  // createExitCall, setExitCallDetails, addIdentifyingProperty for each
  // (name, value) in order and startExitCall in one operation, with the same
  // checks and log lines: the transaction is looked up once and the new call
  // is used without looking it up again. Null when no call was created.
  ExitCallHandle startExitCall(TransactionHandle handle, const std::string& exitType, const std::string& exitSubType,
                               const std::string& category, const std::string& backendName, bool useBackendConfig,
                               const std::string& details, const std::pair<std::string, std::string>* properties,
                               std::size_t count);
  void stopExitCall(ExitCallHandle handle);
  virtual void addErrorToExitCall(ExitCallHandle handle, const std::string& keyPrefix, const std::string& errorName,
                                  const std::string& summary, const std::string& message,
                                  const std::vector<StackFrame>& frames, bool errorSnapshotAllowed);
  virtual void addErrorWithStackTraceToExitCall(ExitCallHandle handle, const std::string& message,
                                                const std::vector<StackFrame>& frames, bool errorSnapshotAllowed);
  virtual void addErrorToExitCall(ExitCallHandle handle, const std::string& errorName, const std::string& message,
                                  bool errorSnapshotAllowed);
  virtual void addErrorWithStackTraceToExitCall(ExitCallHandle handle, const std::string& keyPrefix,
                                                const std::string& errorName, const std::string& summary,
                                                const std::string& message, const std::vector<StackFrame>& frames,
                                                std::int32_t httpCode, bool errorSnapshotAllowed);
  virtual void addErrorWithStackTraceToExitCall(ExitCallHandle handle, const std::string& message,
                                                const std::vector<StackFrame>& frames, std::int32_t httpCode,
                                                bool errorSnapshotAllowed);
  virtual void addHttpErrorToExitCall(ExitCallHandle handle, const std::string& errorName,
                                      const std::string& message, std::int32_t httpCode, bool errorSnapshotAllowed);
  virtual void setExitCallDetails(ExitCallHandle handle, const std::string& details);
  virtual void setExitCallTimeTaken(ExitCallHandle handle, std::int64_t millis);
  virtual void setExitCallStartTime(ExitCallHandle handle, std::int64_t millis);
  virtual void addExitCallSnapshotProperty(ExitCallHandle handle, const std::string& name, const std::string& value);
  void addErrorToExitCall(ExitCallHandle handle, const std::string& keyPrefix, const std::string& errorName,
                          const std::string& summary, const std::string& message,
                          const std::vector<StackFrame>& frames, std::int32_t httpCode, bool errorSnapshotAllowed);
  void disableResolutionForExitCall(ExitCallHandle handle);

  // --- Transaction errors ----------------------------------------------------------

  // The full form: the error configuration may rename or drop an error by
  // its HTTP code; the host is asked for a process snapshot after every
  // error that reaches a context collecting a snapshot. The other forms
  // reach it as a virtual call.
  virtual void addErrorToTransaction(TransactionHandle handle, const std::string& keyPrefix,
                                     const std::string& errorName, const std::string& summary,
                                     const std::string& message, const std::string& detailName,
                                     const std::string& detailText, const std::vector<StackFrame>& frames,
                                     std::int32_t httpCode, bool errorSnapshotAllowed, bool nameAsSummary);
  // Errors written to a logger: nothing at all unless the error
  // configuration captures them.
  virtual void addErrorToTransaction(TransactionHandle handle, const std::string& errorName,
                                     const std::string& detailName, const std::string& message,
                                     const std::string& detailText);
  // Only the first stack trace of the list is used.
  virtual void addErrorToTransaction(TransactionHandle handle, const std::string& keyPrefix,
                                     const std::string& errorName, const std::string& summary,
                                     const std::string& message, const std::string& detailText,
                                     const std::vector<std::vector<StackFrame>>& stackTraces, std::int32_t httpCode,
                                     bool errorSnapshotAllowed);
  virtual void addErrorToTransaction(TransactionHandle handle, const std::string& errorName,
                                     const std::string& message, const std::vector<StackFrame>& frames,
                                     std::int32_t httpCode, bool errorSnapshotAllowed);
  virtual void addErrorToTransaction(TransactionHandle handle, const std::string& errorName,
                                     const std::string& message, std::int32_t httpCode, bool errorSnapshotAllowed,
                                     bool nameAsSummary);
  virtual void addErrorToTransaction(TransactionHandle handle, const std::string& errorName,
                                     const std::string& message, std::int32_t httpCode, bool errorSnapshotAllowed);

  // --- Snapshots and call graphs -----------------------------------------------------

  // What the host hands over for the snapshot of a transaction in flight;
  // each forwards to the transaction's context, which decides what the
  // snapshot keeps (nothing while it collects no snapshot).
  virtual bool needSnapshot(TransactionHandle handle);
  // Makes the transaction collect a snapshot and ask the downstream tiers for
  // theirs; once.
  virtual void setSnapshotRequired(TransactionHandle handle);
  // Takes the data over (replacing earlier data) and leaves the holder empty;
  // a refused handle leaves the data with the caller.
  virtual void addCallGraphDataToTransactionSnapshot(TransactionHandle handle, std::unique_ptr<CallGraphData>& data);
  virtual void addHttpDataToTransactionSnapshot(TransactionHandle handle, const RequestDataAccessor& accessor);
  // Kinds 1 to 6: user data, cookie, HTTP parameter, HTTP header, session
  // key, response header.
  virtual void addDataToTransactionSnapshot(TransactionHandle handle, std::int32_t kind, const std::string& name,
                                            const std::string& value);
  virtual void setUrlInTransactionSnapshot(TransactionHandle handle, const std::string& url);
  // A status code of -1 means none.
  virtual void setHttpParamsInTransactionSnapshot(TransactionHandle handle, const std::string& url,
                                                  const std::string& method, std::int32_t statusCode);

  // The call graph built frame by frame, for trusted C++ hosts (the
  // JavaScript binding hands over finished graphs instead). A frame is
  // owned by its transaction's call graph; its address stays usable while it
  // is open. Null names read as empty.
  CallGraphElement* beginFrameInBusinessTransaction(TransactionHandle handle, std::int32_t frameType,
                                                    const char* className, const char* methodName,
                                                    const char* fileName, std::int32_t lineNumber);
  // Ends the open top frame of a transaction the agent holds (a negative
  // time: measure it). A frame open in no held transaction is refused with
  // a warning; an open frame that is not the top breaks its graph.
  bool endFrameInBusinessTransaction(const CallGraphElement* frame, std::int32_t timeTakenMs);
  // Refers the top frame to an exit call of the same transaction; the value
  // is the call graph's time override.
  bool addExitCallToTopFrame(TransactionHandle handle, ExitCallHandle exitCallHandle, std::int32_t value = -1);
  // Gives a call element of a host-built graph the exit call's time (and
  // its snapshot record, once complete).
  void addExitCallToCallElement(ExitCallHandle handle, CallElement* frame);

  // --- Process snapshots, instance tracking and snapshot timers ----------------------

  // Each works on the current state. While a process snapshot runs (from
  // startProcessSnapshot to the next non-null addProcessSnapshot), every
  // business transaction counts its finished requests and their time.
  virtual void startProcessSnapshot();
  // Whether the controller turned instance tracking on (off by default).
  virtual bool getInstanceTrackingConfig();
  // The host's instance counts, dropped with a DEBUG line while tracking is
  // off.
  virtual void addInstanceData(const std::vector<InstanceRecord>& records);
  // Ends the running process snapshot: the snapshot takes the business
  // transactions' counts (which start again from 0) and is queued for the
  // next snapshot upload. A null snapshot only warns.
  virtual void addProcessSnapshot(std::unique_ptr<ProcessSnapshotData> snapshot);
  // Links the transaction's snapshot to a process snapshot, given as a
  // 8-4-4-4-12 hexadecimal GUID text; any other text is refused.
  virtual void addProcessSnapshotGuid(TransactionHandle handle, const std::string& guid);
  // Takes the oldest pending controller request: its id (the low 32 bits of
  // the controller's) and capture time. False, outputs untouched, when none
  // is pending.
  virtual bool getUserProcessSnapshotRequest(std::int32_t& requestId, std::int32_t& captureTimeInSeconds);
  // One minute of every business transaction's periodic snapshot timer.
  virtual void updatePeriodicSnapshotTimers();

  // --- Analytics, EUM flag, runtime statistics and overflows -----------------------

  // The transaction's end-user-monitoring flag, read by getEumCookieFields.
  virtual void setEumEnabled(TransactionHandle handle, bool enabled);
  // Gathers the request data the transaction's analytics data gatherers ask
  // for, when the state the transaction was made under collects analytics
  // for it. The accessor is released on every path.
  virtual void addAnalyticsHttpData(TransactionHandle handle, RequestDataAccessor accessor);
  // Keeps the value under the name for the transaction's analytics event.
  // Nothing at all, not even the null warning, while the current state's
  // analytics switch is off.
  void addAnalyticsUserData(TransactionHandle handle, const std::string& name, AnalyticsUserDataValue value);
  // The periodic runtime-statistics step of every business transaction of
  // the current state.
  virtual void aggregateRuntimeStatistics();
  // Every overflow handler of the current state reports, in the order they
  // were added: metric, business transaction, snapshot, backend.
  virtual void reportOverflows();
  // Whether the state the transaction was made under collects analytics
  // for it; false for a refused handle.
  bool isAnalyticsEnabled(TransactionHandle handle);
  // The controller version of the current state's session; valid while
  // that state lives.
  const std::string& controllerVersion() const;

  // --- Accessors -------------------------------------------------------------------

  // The current state; never empty after construction.
  std::shared_ptr<AppAgentState> appAgentState() const;
  AppAgentInfo& agentInfo() { return agentInfo_; }
  const AppAgentInfo& agentInfo() const { return agentInfo_; }
  AppAgentDelegate& appAgentDelegate() const { return *appDelegate_; }
  // True from construction on: the configuration answer ignores an initial
  // answer without naming rules.
  bool namingRulesRequired() const { return namingRulesRequired_; }
  std::size_t transactionHandleCount() const { return transactionHandles_.size(); }
  std::size_t exitCallHandleCount() const { return exitCallHandles_.size(); }
  DeferredReleaseQueue& releaseQueue() const { return *releaseQueue_; }

 private:
  struct ExitCallEntry {
    ExitCall* exitCall = nullptr;
    std::weak_ptr<BusinessTransactionContext> context;
  };
  // The entry of an exit call whose context lives, with the lookups' log
  // lines: null warns nullText, an address not held or a context gone
  // "Passing invalid exit call <address> to <operation>".
  const ExitCallEntry* findLiveExitCall(ExitCallHandle handle, const char* nullText, const char* operation) const;

  // Builds the first state and writes the construction lines.
  void start();
  std::shared_ptr<AppAgentState> makeState();
  ExitCallHandle createExitCallOfKind(std::int32_t kind, TransactionHandle handle, const std::string& exitType,
                                      const std::string& exitSubType, const std::string& category,
                                      const std::string& backendName, const std::string& addKey,
                                      bool useBackendConfig);
  // The bodies of addIdentifyingProperty and startExitCall for a call
  // already found.
  void addIdentifyingPropertyTo(ExitCall& exitCall, ExitCallHandle handle, const std::string& name,
                                const std::string& value);
  void startFoundExitCall(ExitCall& exitCall, BusinessTransactionContext& context, ExitCallHandle handle);
  // Adds the error to a validated exit call; an empty name takes the call's
  // default error name when defaultName is set.
  void addExitCallError(ExitCallHandle handle, const std::string& keyPrefix, const std::string& errorName,
                        const std::string& summary, const std::string& message,
                        const std::vector<StackFrame>& frames, std::int32_t httpCode, bool errorSnapshotAllowed,
                        bool defaultName);

  AppAgentDelegate* appDelegate_;
  std::shared_ptr<DeferredReleaseQueue> releaseQueue_;
  bool namingRulesRequired_ = true;
  AppAgentInfo agentInfo_;
  // The filters as setSensitiveDataFilters configured them, copied into every
  // state makeState builds; null while only the default filters apply.
  std::unique_ptr<DataFilterSet> sensitiveDataFilters_;
  // Keyed by serial.
  HandleTable<std::shared_ptr<BusinessTransactionContext>> transactionHandles_;
  HandleTable<ExitCallEntry> exitCallHandles_;
  // Naming results of nameBusinessTransaction, for the current state and
  // its rules (it holds the rules it was filled by, never the state).
  std::unique_ptr<NamingResultCache> namingCache_;
  // The header needsLocalNaming parsed last, taken by the
  // startBusinessTransaction that follows with the same text and component
  // id (the binding asks both in turn), so a received header is parsed once.
  // Any start takes or drops it.
  struct ParsedHeader {
    std::string text;
    std::int64_t componentId = 0;
    std::unique_ptr<CorrelationHeader> header;
  };
  ParsedHeader parsedHeader_;
};

}  // namespace agent
}  // namespace zent
