/*
 * Collects request data, call frames and exit calls for a transaction's snapshot and writes them
 * into its protobuf message. Gathered request data is filtered and goes into the message while the
 * transaction runs; the call graph, the url from setHttpParams, the method and the response code
 * wait in fields of the context. buildSnapshot then adds what depends on the whole transaction,
 * such as trigger, ids, call chain and timings, and merges the waiting fields. snapshotMutex_
 * guards the snapshot pointer and is held for the whole build.
 */
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Common.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/agent_state.h"
#include "agent/bounded_regex.h"
#include "agent/http/agent_controller_session.h"
#include "agent/log.h"
#include "agent/node_identity.h"
#include "agent/process_info.h"
#include "app_agent/data_filter_set.h"
#include "app_agent/exit_calls/exit_call.h"
#include "app_agent/snapshots/call_graph_element.h"
#include "app_agent/snapshots/snapshot_collection_state.h"
#include "app_agent/snapshots/snapshot_manager.h"
#include "app_agent/snapshots/snapshot_policy.h"
#include "app_agent/transactions/business_transaction.h"
#include "app_agent/transactions/business_transaction_context.h"
#include "app_agent/transactions/correlation_header.h"
#include "app_agent/transactions/transaction_limits.h"
#include "app_agent/transactions/transaction_sources.h"

namespace zent {
namespace agent {

namespace {

using NameValuePair = zentrovalis::pb::Common::NameValuePair;

std::string contextAddress(const BusinessTransactionContext& context) {
  std::ostringstream out;
  out << static_cast<const void*>(&context);
  return out.str();
}

void addPair(google::protobuf::RepeatedPtrField<NameValuePair>& field, const std::string& name,
             const std::string& value) {
  NameValuePair* pair = field.Add();
  pair->set_name(name);
  pair->set_value(value);
}

// The value stored under the name in the accessor's answer, or empty.
std::string readRequestValue(const RequestDataAccessor& accessor, const char* kind, const std::string& name) {
  const std::unordered_map<std::string, std::string> values = accessor(kind, name.c_str());
  const auto found = values.find(name);
  // A missing name and an empty value look the same to the caller, and addHttpData drops both.
  return found == values.end() ? std::string() : found->second;
}

}  // namespace

// The mutex covers only the reading of the pointer. Ask again after any step that may hand the
// snapshot over, as addHttpData does once the accessor has run.
BusinessTransactionContext::RequestSegmentData* BusinessTransactionContext::currentSnapshot() const {
  std::lock_guard<std::mutex> lock(snapshotMutex_);
  return snapshot_.get();
}

void BusinessTransactionContext::addData(std::int32_t type, const std::string& name, const std::string& value) {
  RequestSegmentData* snapshot = currentSnapshot();
  if (!snapshot) {
    // Only type and name are logged here, because the value has not passed a filter yet.
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN,
             "Trying to add data (%1%, %2%) when snapshot is not needed in business transaction %3%", type,
             outsideText(name), contextAddress(*this));
    return;
  }
  addDataTo(*snapshot, type, name, value);
}

// Takes no lock itself, so buildSnapshotLocked can call it while holding snapshotMutex_; addData
// would lock that mutex a second time. Pairs are appended without a search, so adding a name twice
// gives two pairs.
void BusinessTransactionContext::addDataTo(RequestSegmentData& snapshot, std::int32_t type, const std::string& name,
                                           const std::string& value) {
  const DataFilterSet& filters = dataFilters();
  std::string filtered;
  // The type arrives as a plain number. One that matches no case is logged and leaves the snapshot
  // unchanged.
  switch (static_cast<SnapshotDataType>(type)) {
    case SnapshotDataType::USER_DATA:
      filtered = filters.filterUserData(name, value);
      addPair(*snapshot.mutable_businessdata(), name, filtered);
      break;
    case SnapshotDataType::COOKIE:
      filtered = filters.filterCookie(name, value);
      addPair(*snapshot.mutable_cookies(), name, filtered);
      break;
    case SnapshotDataType::HTTP_PARAMETER:
      filtered = filters.filterParam(name, value);
      addPair(*snapshot.mutable_httpparameters(), name, filtered);
      break;
    case SnapshotDataType::HTTP_HEADER:
      filtered = filters.filterHeader(name, value);
      addPair(*snapshot.mutable_httpheaders(), name, filtered);
      // A request header is stored twice with the same filtered value: "Accept" goes into the
      // headers under its own name and into the parameters as "Header-Accept".
      addPair(*snapshot.mutable_httpparameters(), "Header-" + name, filtered);
      break;
    case SnapshotDataType::SESSION_KEY:
      filtered = filters.filterSessionKey(name, value);
      addPair(*snapshot.mutable_sessionkeys(), name, filtered);
      // The prefix keeps a session key apart from a request parameter of the same name.
      addPair(*snapshot.mutable_httpparameters(), "SessionKey-" + name, filtered);
      break;
    case SnapshotDataType::RESPONSE_HEADER:
      // Response headers share the filter of the request headers but get no copy among the
      // parameters.
      filtered = filters.filterHeader(name, value);
      addPair(*snapshot.mutable_responseheaders(), name, filtered);
      break;
    default:
      ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "Unknown type %1%", type);
      return;
  }
  // The filtered value is logged, not the one passed in, so what a filter masks stays out of the
  // log as well.
  ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Adding data (%1%, %2%=%3%) to transaction %4%", type,
           outsideText(name), outsideText(filtered), contextAddress(*this));
}

void BusinessTransactionContext::addHttpData(const RequestDataAccessor& accessor) {
  if (!currentSnapshot()) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN,
             "Trying to add http data when snapshot is not needed in business transaction %1%", identityText());
    return;
  }
  // Without a transaction there are no data gatherers to follow.
  if (!businessTransaction_) return;
  // The accessor may run code that brings new configuration, or that stops
  // this transaction (its snapshot handed over): the walk holds the
  // gatherers and the ids it started with, and what it reads goes into the
  // snapshot once the reading is done.
  const std::shared_ptr<const HttpDataGathererConfigs> gatherers =
      businessTransaction_->registry().httpDataGathererConfigs();
  const std::shared_ptr<const std::vector<std::int64_t>> ids = businessTransaction_->dataGathererIds();
  struct GatheredValue {
    SnapshotDataType type;
    std::string name;
    std::string value;
  };
  std::vector<GatheredValue> gathered;
  std::string gatheredUrl;
  for (const std::int64_t id : *ids) {
    const auto found = gatherers->find(id);
    // An id may have no configuration in the map; it is passed over like a gatherer that is not
    // enabled.
    if (found == gatherers->end() || !found->second.enabledForApm) continue;
    const HttpDataGathererConfig& config = found->second;
    std::string url = readRequestValue(accessor, "REQUEST", "url");
    // The first enabled gatherer that wants the url and reads a non-empty one decides it; later
    // ones cannot replace it.
    if (config.gatherUrl && gatheredUrl.empty()) gatheredUrl = std::move(url);
    // The names come from a set, so each kind is read in sorted order. Two gatherers that list the
    // same parameter read it twice and produce two pairs.
    const auto gather = [&](const char* kind, const std::set<std::string>& names, SnapshotDataType type) {
      for (const std::string& name : names) {
        std::string value = readRequestValue(accessor, kind, name);
        if (!value.empty()) gathered.push_back({type, name, std::move(value)});
      }
    };
    gather("PARAMETER", config.parameterNames, SnapshotDataType::HTTP_PARAMETER);
    gather("COOKIE", config.cookieNames, SnapshotDataType::COOKIE);
    gather("HEADER", config.headerNames, SnapshotDataType::HTTP_HEADER);
  }
  RequestSegmentData* snapshot = currentSnapshot();
  if (!snapshot) return;  // stopped while the request was read
  // One budget for the regular expressions of all the values.
  const RegexOperation searches = dataFilters().openOperation();
  // A url already in the snapshot stays. One set here in turn wins over snapshotUrl_, which the
  // build uses only when the snapshot has none.
  if (!gatheredUrl.empty() && !snapshot->has_url()) snapshot->set_url(dataFilters().filterUrl(gatheredUrl));
  for (const GatheredValue& value : gathered) {
    addDataTo(*snapshot, static_cast<std::int32_t>(value.type), value.name, value.value);
  }
}

// Looks the gatherers up anew at each call, so the answer follows the configuration in force at
// that moment. One enabled gatherer that wants the url is enough.
bool BusinessTransactionContext::gathersSnapshotUrl() const {
  if (!businessTransaction_) return false;
  const std::shared_ptr<const HttpDataGathererConfigs> gatherers =
      businessTransaction_->registry().httpDataGathererConfigs();
  for (const std::int64_t id : *businessTransaction_->dataGathererIds()) {
    const auto found = gatherers->find(id);
    if (found != gatherers->end() && found->second.enabledForApm && found->second.gatherUrl) return true;
  }
  return false;
}

// Keeps the filtered url in the context rather than in the snapshot, so it works before a snapshot
// exists. When no gatherer wants the url, an earlier snapshotUrl_ stays in place.
void BusinessTransactionContext::setSnapshotUrl(const std::string& url) {
  if (!gathersSnapshotUrl()) return;
  std::string filtered = dataFilters().filterUrl(url);
  ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Setting snapshot URL to %1% for transaction %2%",
           outsideText(filtered), contextAddress(*this));
  snapshotUrl_ = std::move(filtered);
}

// Method and status code are kept even when the url is not wanted. The build adds them as HTTP
// parameters, leaving out an empty method and a code of -1.
void BusinessTransactionContext::setHttpParams(const std::string& url, const std::string& method,
                                               std::int32_t statusCode) {
  setSnapshotUrl(url);
  httpRequestMethod_ = method;
  httpResponseCode_ = statusCode;
}

// Takes ownership of the call graph data and frees what an earlier call left. The build uses it
// only when beginFrame has made no call graph.
void BusinessTransactionContext::addCallGraphData(std::unique_ptr<CallGraphData> data) {
  callGraphData_ = std::move(data);
}

// The call graph is made with the first frame, so its size limit is read once and later
// configuration does not change it. Null is returned, and no graph made, when there is no
// snapshot.
CallGraphElement* BusinessTransactionContext::beginFrame(std::int32_t frameType, const char* className,
                                                         const char* methodName, const char* fileName,
                                                         std::int32_t lineNumber) {
  if (!currentSnapshot()) return nullptr;
  if (!callGraph_) {
    std::int64_t limit = kDefaultMaxCallGraphSize;
    if (businessTransaction_) {
      limit = transactionLimits().maxCallElementsPerSnapshot();
    } else {
      ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG,
               "BT Context had null BT when trying to create call graph. Using default maximum call graph size (%1%)",
               kDefaultMaxCallGraphSize);
    }
    // A negative limit admits no element.
    callGraph_ = std::make_unique<CallGraph>(*this, static_cast<std::uint64_t>(limit < 0 ? 0 : limit));
  }
  return callGraph_->beginFrame(frameType, className, methodName, fileName, lineNumber);
}

bool BusinessTransactionContext::endFrame(const CallGraphElement* frame, std::int32_t timeTakenMs) {
  if (!callGraph_) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "End frame called without a begin frame");
    return false;
  }
  return callGraph_->endFrame(frame, timeTakenMs);
}

// Asks without logging, unlike endFrame; without a call graph no frame can be open.
bool BusinessTransactionContext::holdsOpenFrame(const CallGraphElement* frame) const {
  return callGraph_ && callGraph_->holdsOpenFrame(frame);
}

bool BusinessTransactionContext::addExitCallToTopFrame(const ExitCall* exitCall, std::int32_t position) {
  if (!callGraph_) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "Cannot add exit call because there is no call graph.");
    return false;
  }
  // The pointer passed in is compared by address and never followed. The call graph receives the
  // sequence number of the owned exit call, the same kind of key by which appendExitCallRecord
  // finds it.
  for (const auto& owned : exitCalls_) {
    if (owned.get() == exitCall) return callGraph_->addExitCall(owned->sequenceNumber(), position);
  }
  ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "Passing invalid exit call %1% to %2%",
           static_cast<const void*>(exitCall), "addExitCallToTopFrame");
  return false;
}

bool BusinessTransactionContext::appendExitCallRecord(std::int32_t sequenceNumber, std::int32_t timeTakenMs,
                                                      com::corvanthine::ee::dto::pb::CallElement& element) const {
  const ExitCall* exitCall = findExitCall(sequenceNumber);
  // This check comes before add_exitcalls, so an unknown number leaves no empty record in the
  // element.
  if (!exitCall) return false;
  exitCall->toSnapshotExitCall(*element.add_exitcalls(), false, timeTakenMs);
  return true;
}

// Does nothing without a snapshot or a transaction. The lock lasts through the build, so nothing
// called from it may use currentSnapshot, addData or snapshotRequestGuid, which take the same
// non-recursive mutex.
void BusinessTransactionContext::buildSnapshot(std::int32_t timeTakenMs) {
  std::lock_guard<std::mutex> lock(snapshotMutex_);
  if (snapshot_ && businessTransaction_) buildSnapshotLocked(*snapshot_, timeTakenMs);
}

// The caller must hold snapshotMutex_ and have checked businessTransaction_, which is dereferenced
// at once.
void BusinessTransactionContext::buildSnapshotLocked(RequestSegmentData& snapshot, std::int32_t timeTakenMs) {
  BusinessTransaction& bt = *businessTransaction_;
  SnapshotCollectionState& collection = bt.snapshotCollectionState();
  // Slow-session and error snapshots get a policy but no summary here, and NONE sets neither.
  switch (snapshotTrigger_) {
    case SnapshotTrigger::DIAGNOSTIC_SESSION:
      snapshot.set_summary(collection.sessionGuid());
      snapshot.set_deepdivepolicy("DIAGNOSTIC_SESSION");
      break;
    case SnapshotTrigger::TIME_SAMPLING:
      // A frequency of 10 gives "Scheduled Snapshots: one every 10 minutes".
      snapshot.set_summary(formatLog("Scheduled Snapshots: one every %1% minutes", collection.policy().minuteFrequency()));
      snapshot.set_deepdivepolicy("TIME_SAMPLING");
      break;
    case SnapshotTrigger::OCCURENCE_SAMPLING:
      snapshot.set_summary(formatLog("Scheduled Snapshots: one every %1% requests", collection.policy().nthOccurrence()));
      snapshot.set_deepdivepolicy("OCCURENCE_SAMPLING");
      break;
    case SnapshotTrigger::ON_DEMAND:
      snapshot.set_summary(
          "This snapshot was collected as On-Demand Snapshot collection was enabled for this node locally.");
      snapshot.set_deepdivepolicy("ON_DEMAND");
      break;
    case SnapshotTrigger::INFLIGHT_SLOW_SESSION:
      snapshot.set_deepdivepolicy("INFLIGHT_SLOW_SESSION");
      snapshot.set_delayeddeepdiveoffset(timeTakenMs);
      break;
    case SnapshotTrigger::ERROR_SAMPLING:
      snapshot.set_deepdivepolicy("ERROR_SAMPLING");
      break;
    case SnapshotTrigger::NONE:
      break;
  }

  const NodeIdentity& node = nodeIdentity();
  snapshot.set_requestguid(requestGuid_);
  snapshot.set_applicationid(node.applicationId);
  snapshot.set_applicationcomponentid(node.componentId);
  snapshot.set_applicationcomponentnodeid(node.componentNodeId);
  snapshot.set_businesstransactionid(bt.getId());
  snapshot.set_threadname(threadName_);

  const CorrelationHeader& header = correlationHeader_;
  // A header that forbids detection counts as no upstream caller even if it holds a chain; the
  // call chain and exit sequence then stay unset.
  if (header.isNoTxDetect() || header.getExitChain().empty()) {
    snapshot.set_firstinchain(true);
  } else {
    snapshot.set_firstinchain(false);
    std::ostringstream chain;
    for (const ExitChainElement& element : header.getExitChain()) {
      writeExitChainElement(chain, element);
      // The bar follows each element, the last included: two elements written as A and B give
      // "A|B|".
      chain << '|';
    }
    snapshot.set_callchain(chain.str());
    snapshot.set_snapshotexitsequence(header.getExitGuid());
  }

  snapshot.set_userexperience(bt.userExperience(timeTakenMs));
  snapshot.set_timetakeninmillisecs(timeTakenMs);
  const std::int64_t localStart = getStartTime();
  snapshot.set_localstarttime(localStart);
  // The skew is added to the local clock: a start of 5000 with a skew of -200 is reported as 4800.
  snapshot.set_serverstarttime(localStart + appAgentState_->agentState().controllerSession().timeSkew);
  snapshot.set_diagnosticsessionguid(collection.sessionGuid());

  if (!processSnapshotGuids_.empty()) {
    std::string guids;
    // Reserves 37 characters for each guid, 36 of text and one comma, so two guids take 74. The
    // finished list ends with a comma.
    guids.reserve(processSnapshotGuids_.size() * 37);
    for (const GuidBytes& guid : processSnapshotGuids_) guids.append(guidText(guid)).push_back(',');
    addPair(*snapshot.mutable_transactionproperties(), "Process Snapshot GUIDs", guids);
  }
  addPair(*snapshot.mutable_transactionproperties(), "ProcessID", appAgentState_->processInfo().processId());
  if (!eumRequestGuid_.empty()) addPair(*snapshot.mutable_transactionproperties(), "EUM Request GUID", eumRequestGuid_);

  // A native call graph replaces what the host gave, even when incomplete.
  if (callGraph_) callGraphData_ = callGraph_->toSnapshotData();
  if (callGraphData_) {
    // Cleared before the data is serialized, so the caller stack does not end up in the packed
    // payload.
    callGraphData_->clear_callerstack();
    // Only a payload that was packed makes deep-dive data.
    if (callGraphData_->has_cgwrapper() &&
        bt.registry().snapshotManager().serializeSnapshotData(snapshot, *callGraphData_)) {
      snapshot.set_hasdeepdivedata(true);
    }
    // Set whenever there is call graph data, even if packing it failed; without such data the
    // field is not touched.
    snapshot.set_delayeddeepdive(snapshotTrigger_ == SnapshotTrigger::INFLIGHT_SLOW_SESSION);
  }

  if (!snapshotUrl_.empty() && !snapshot.has_url()) snapshot.set_url(snapshotUrl_);
  // Method and code go through the parameter filter like gathered parameters, so a filter that
  // matches these names applies to them too.
  if (!httpRequestMethod_.empty()) {
    addDataTo(snapshot, static_cast<std::int32_t>(SnapshotDataType::HTTP_PARAMETER), "HTTP-request-method",
              httpRequestMethod_);
  }
  // Only -1 means that no code is known; a code of 0 would be written.
  if (httpResponseCode_ != -1) {
    addDataTo(snapshot, static_cast<std::int32_t>(SnapshotDataType::HTTP_PARAMETER), "HTTP-response-code",
              std::to_string(httpResponseCode_));
  }
}

// Returns a copy made under the lock, so the text outlives a hand-over of the snapshot. It is
// empty without a snapshot or while the guid is unset; the build sets it.
std::string BusinessTransactionContext::snapshotRequestGuid() const {
  std::lock_guard<std::mutex> lock(snapshotMutex_);
  if (snapshot_ && snapshot_->has_requestguid()) return snapshot_->requestguid();
  return std::string();
}

}  // namespace agent
}  // namespace zent
