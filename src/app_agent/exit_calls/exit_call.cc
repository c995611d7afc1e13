/*
 * Follows one outgoing call from its creation to the records written about it. Identifying
 * properties are cleaned into the key, start() takes the times and has the owner write the
 * outgoing header, and stop() fixes the duration. Errors, details and snapshot properties gather
 * on the call meanwhile. At the end the same state feeds the metrics and the snapshot records,
 * which need a stopped call and, except for work inside the process, a usable backend. The owner
 * supplies the filters, limits, header and error reporting throughout.
 */
#include "app_agent/exit_calls/exit_call.h"

#include <chrono>
#include <mutex>

#include "Common.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/ascii.h"
#include "agent/kept_blocks.h"
#include "agent/log.h"
#include "agent/node_identity.h"
#include "app_agent/backends/backend.h"
#include "app_agent/backends/calling_transaction.h"
#include "app_agent/exit_calls/exit_call_owner.h"
#include "app_agent/metrics/exit_call_metrics.h"
#include "app_agent/metrics/metric_category.h"
#include "app_agent/snapshots/exit_call_properties.h"
#include "app_agent/transactions/transaction_limits.h"
#include "app_agent/data_filter_set.h"
#include "app_agent/exit_calls/sql_statement.h"

namespace zent {
namespace agent {

namespace pb = com::corvanthine::ee::dto::pb;

namespace {

// Wall-clock time can be set forwards or backwards, so it serves for the start time and not for
// durations.
std::int64_t systemMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The slots of the standard names whose values are cleaned before they are
// stored.
const int kHostSlot = IdentifyingProperties::propertyIndex("HOST");
const int kUrlSlot = IdentifyingProperties::propertyIndex("URL");
const int kQueryStringSlot = IdentifyingProperties::propertyIndex("QUERY STRING");

// The text without "user:password@" in its authority: after any "scheme://",
// before the first "/", "?" or "#", up to the last "@". The text itself when
// it has none; else the shortened copy, made in `scratch`.
const std::string& withoutUserInfo(const std::string& text, std::string& scratch) {
  std::size_t start = text.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  // The last "@" between the start and the end of the authority.
  std::size_t at = std::string::npos;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '/' || c == '?' || c == '#') break;
    // The last one counts, so a password that itself holds an "@" goes completely: "a:b@c@h"
    // becomes "h".
    if (c == '@') at = i;
  }
  if (at == std::string::npos) return text;
  scratch.assign(text, 0, start).append(text, at + 1, std::string::npos);
  return scratch;
}

struct ExitCallMemoryTag;
using ExitCallMemory = KeptBlocks<ExitCallMemoryTag, sizeof(ExitCall), 32>;

// The metric category of the caller's text, its letters matched in either
// case.
std::int32_t categoryOf(const std::string& text) {
  // NUM_METRIC_CATEGORIES stands for "no category"; empty and unknown texts both end up there.
  if (text.empty()) return metrics::NUM_METRIC_CATEGORIES;
  for (std::int32_t c = metrics::READ; c < metrics::NUM_METRIC_CATEGORIES; ++c) {
    if (equalsIgnoringAsciiCase(text, metrics::exitCallCategoryName(c))) return c;
  }
  return metrics::NUM_METRIC_CATEGORIES;
}

// A query string passes the URL filters as the query of a URL without a
// path; what comes back after the "?" is kept (a filter may rewrite the empty
// path in front of it). A result without "?" is kept whole: the mask.
std::string filterQueryString(const DataFilterSet& filters, const std::string& query) {
  // For "a=1" the filter sees "?a=1"; if it answers "/?a=1", the text up to and including the "?"
  // is cut and "a=1" remains.
  std::string filtered = filters.filterUrl("?" + query);
  const std::size_t question = filtered.find('?');
  if (question != std::string::npos) filtered.erase(0, question + 1);
  return filtered;
}

}  // namespace

const ExitCallClock kSystemExitCallClock{systemMillis, steadyNanos};

// The sequence number is one more than the owner's count at this moment, so two calls made before
// that count moves would share a number.
ExitCall::ExitCall(ExitCallOwner& owner, ExitCallKind kind, const std::string& exitType,
                   const std::string& exitSubType, const std::string& backendName, bool useBackendConfig,
                   const std::string& category, std::int64_t addId, const ExitCallClock& clock)
    : owner_(&owner),
      key_(exitType, exitSubType, backendName, useBackendConfig),
      category_(categoryOf(category)),
      sequenceNumber_(owner.exitCallCount() + 1),
      addId_(addId),
      clock_(clock),
      kind_(kind) {}

ExitCall::ExitCall(ExitCallOwner& owner, std::int64_t addId, const ExitCallClock& clock)
    : owner_(&owner),
      category_(metrics::NUM_METRIC_CATEGORIES),
      sequenceNumber_(owner.exitCallCount() + 1),
      addId_(addId),
      clock_(clock),
      kind_(ExitCallKind::ASYNCHRONOUS_IN_PROCESS) {}

ExitCall::~ExitCall() = default;

// A request of another size than the kept blocks goes to the global allocator. operator delete
// repeats the same size test, so a block returns to where it came from; the two tests must stay
// alike.
void* ExitCall::operator new(std::size_t bytes) {
  return bytes == ExitCallMemory::kBlockBytes ? ExitCallMemory::take() : ::operator new(bytes);
}

void ExitCall::operator delete(void* block, std::size_t bytes) noexcept {
  if (bytes == ExitCallMemory::kBlockBytes) {
    ExitCallMemory::give(block);
  } else {
    ::operator delete(block);
  }
}

Logger& ExitCall::logger() const { return owner_->logger(); }

void ExitCall::addIdentifyingProperty(const std::string& name, const std::string& value) {
  // A backend in state INVALID does not count, so properties are still taken then.
  if (hasBackend()) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG,
             "Invalid to add identifying property to an exit call after it has a backend");
    return;
  }
  const int slot = IdentifyingProperties::slotOf(name);
  // Must outlive the calls below, since withoutUserInfo() may return a reference to it.
  std::string scratch;
  if (slot == kUrlSlot) {
    // User information goes first, so the filters work on the text without it.
    key_.addIdentifyingProperty(slot, name, owner_->dataFilters().filterUrl(withoutUserInfo(value, scratch)));
  } else if (slot == kHostSlot) {
    key_.addIdentifyingProperty(slot, name, withoutUserInfo(value, scratch));
  } else if (slot == kQueryStringSlot) {
    key_.addIdentifyingProperty(slot, name, filterQueryString(owner_->dataFilters(), value));
  } else {
    key_.addIdentifyingProperty(slot, name, value);
  }
}

// With a backend present the header is written again, so that the owner sees the new flag. Without
// one the flag waits for the next build, normally the one in start().
void ExitCall::disableResolution() {
  resolutionDisabled_ = true;
  if (hasBackend()) rebuildHeader();
}

void ExitCall::disableCorrelation() {
  correlationDisabled_ = true;
  // headerToSend() tests the flag itself, so the header is held back even where it is not rebuilt.
  if (hasBackend()) rebuildHeader();
}

// Does not touch the header: start() hands the call to the owner with whatever backend it has by
// then.
void ExitCall::setBackend(std::shared_ptr<Backend> backend) { backend_ = std::move(backend); }

void ExitCall::rebuildHeader() {
  // A header object read before is made anew at its next read.
  correlationHeader_.reset();
  // The owner fills in exitGuid_ together with the text, so the two belong to the same header.
  outgoingHeader_ = owner_->writeOutgoingHeader(*this, exitGuid_);
  headerMade_ = true;
}

// Builds the object at the first read and keeps it. The reference is good until rebuildHeader()
// drops the object, which start() also does to a copy read earlier.
const CorrelationHeader& ExitCall::correlationHeader() const {
  if (correlationHeader_) return *correlationHeader_;
  if (!headerMade_) {
    correlationHeader_ = std::make_unique<CorrelationHeader>(owner_->copyCorrelationHeader());
  } else {
    // The owner replaces the whole header with its own before specialising it.
    correlationHeader_ =
        std::make_unique<CorrelationHeader>(std::string(), owner_->nodeIdentity().componentId, logger());
    owner_->specialiseHeader(*correlationHeader_, *this);
  }
  return *correlationHeader_;
}

const std::string& ExitCall::exitGuid() const {
  // Before the header is made, asking for the GUID creates the lazy header copy as a side effect.
  return headerMade_ ? exitGuid_ : correlationHeader().getExitGuid();
}

const std::string& ExitCall::errorMessage() const {
  static const std::string kNoMessage;
  return rare_ ? rare_->errorMessage : kNoMessage;
}

void ExitCall::start() {
  measuredStartTime_ = clock_.systemMillis();
  measuredStartNs_ = clock_.steadyNanos();
  state_ = ExitCallState::STARTED;
  // Comes last, so the owner sees a call that is already STARTED and has its start time.
  rebuildHeader();
}

void ExitCall::stop() {
  // A second stop, or one without a start, changes nothing, so the first measured duration stands.
  if (state_ != ExitCallState::STARTED) return;
  state_ = ExitCallState::STOPPED;
  // Whole milliseconds, rounded down: 2999999 ns gives 2, and anything under one millisecond gives
  // 0.
  measuredTimeTaken_ = (clock_.steadyNanos() - measuredStartNs_) / 1000000;
}

void ExitCall::overrideStartTime(std::int64_t ms) {
  ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Overriding start time for exit call %1% to %2%", hexId(this),
           ms);
  // Relaxed order is enough because the number stands alone and publishes no other data.
  startTimeOverride_.store(ms, std::memory_order_relaxed);
}

void ExitCall::overrideTimeTaken(std::int64_t ms) {
  ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Overriding time taken for exit call %1% to %2%", hexId(this),
           ms);
  timeTakenOverride_.store(ms, std::memory_order_relaxed);
}

const std::string& ExitCall::headerToSend() const {
  static const std::string kNoHeader;
  return correlationDisabled_ ? kNoHeader : outgoingHeader_;
}

std::int64_t ExitCall::startTime() const {
  const std::int64_t value = startTimeOverride_.load(std::memory_order_relaxed);
  // -1 marks "no override", so overriding with -1 brings the measured time back.
  return value != -1 ? value : measuredStartTime_;
}

// An override wins even after stop(). Without one the result is -1 until the call has stopped.
std::int64_t ExitCall::timeTaken() const {
  const std::int64_t value = timeTakenOverride_.load(std::memory_order_relaxed);
  return value != -1 ? value : measuredTimeTaken_;
}

void ExitCall::setDetails(const std::string& text) {
  std::lock_guard<SpinLock> lock(detailsLock_);
  // Database statements lose their literal values unless the controller asks
  // for raw SQL; the exit type is matched ignoring letter case.
  if (equalsIgnoringAsciiCase(key_.exitType(), "DB") && !owner_->transactionLimits().captureRawSql()) {
    details_ = parseSqlStatement(text);
  } else {
    // Raw SQL, when the controller allows it, also passes through these filters.
    details_ = owner_->dataFilters().filterUrl(text);
  }
  ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Setting details for exit call %1% to %2%", hexId(this),
           outsideText(details_));
}

void ExitCall::addError(const std::string& keyPrefix, const std::string& name, const std::string& summary,
                        const std::string& message, const std::vector<StackFrame>& stackFrames,
                        std::int32_t httpStatusCode, bool flag) {
  // An error without a name is dropped whole: the call is not marked as failed and nothing is
  // reported.
  if (name.empty()) return;
  // Filtered once, up front; the kept message, the log line and the report all use this result.
  const std::string filtered = owner_->dataFilters().filterThrowable(message);
  hasError_ = true;
  if (!rare_) rare_ = std::make_unique<Rare>();
  // An empty message leaves the place open, so a later error can still supply the text.
  if (rare_->errorMessage.empty()) rare_->errorMessage = filtered;
  std::string reportedName = name;
  // 404 gives "HTTP Error 404" and any other code, such as 500, gives "HTTP Error Other". The
  // exact code still goes to the owner as a separate argument.
  if (name == "HTTP Error") reportedName += httpStatusCode == 404 ? formatLog(" %1%", httpStatusCode) : " Other";
  ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Exit call %1% has error with name \"%2%\" message \"%3%\" code %4%",
           hexId(this), outsideText(reportedName), outsideText(filtered), httpStatusCode);
  owner_->reportError(keyPrefix, reportedName, summary, filtered, std::string(), std::string(), stackFrames,
                      httpStatusCode, flag, true);
}

void ExitCall::addSnapshotProperty(const std::string& name, const std::string& value) {
  if (!rare_) rare_ = std::make_unique<Rare>();
  // Repeated names are kept side by side, in the order they were added.
  rare_->snapshotProperties.emplace_back(name, value);
}

std::string ExitCall::errorName() const {
  // The type comes before the subtype: exit type "HTTP" gives "HTTP Error".
  if (!key_.exitType().empty()) return key_.exitType() + " Error";
  if (!key_.exitSubType().empty()) return key_.exitSubType() + " Error";
  return "Unknown Error";
}

bool ExitCall::hasBackend() const { return backend_ && backend_->state() != BackendState::INVALID; }

// Work inside the process is complete once stopped, as it is made without a backend. Other kinds
// also need a backend that already has its ID.
bool ExitCall::isCompleteWithBackend() const {
  return state_ == ExitCallState::STOPPED &&
         (kind_ == ExitCallKind::ASYNCHRONOUS_IN_PROCESS || (hasBackend() && backend_->hasBackendId()));
}

std::string ExitCall::destinationText() const {
  if (!hasBackend() || !backend_->hasBackendId()) return std::string();
  return backend_->destination("{[UNRESOLVED][%1%]}", "%1%", "App:%1%", "ExApp:%1%");
}

// Tries the details, then the backend's display name. Lacking both, a synchronous call gives the
// empty text and the other kinds a fixed phrase.
std::string ExitCall::detailString() const {
  if (!details_.empty()) return details_;
  if (hasBackend() && backend_->hasBackendId()) return backend_->displayName();
  if (kind_ == ExitCallKind::SYNCHRONOUS) return std::string();
  return "Asynchronous activity identified";
}

// The pointer stays owned by the call and may be null; unlike hasBackend(), this does not screen
// out an INVALID backend.
metrics::BackendInfo* ExitCall::backend() const { return backend_.get(); }

void ExitCall::reportMetrics() {
  if (state_ != ExitCallState::STOPPED || !hasBackend()) return;
  const std::int64_t t = timeTaken();
  // The backend is credited first, whether or not there is a calling transaction.
  backend_->recordExitCall(category_, t, hasError_, addId_);
  CallingTransaction* transaction = owner_->callingTransaction();
  if (transaction == nullptr) return;
  const std::vector<metrics::MetricPathHop>& chain = owner_->incomingChain();
  forEachBackendCall(*transaction, *backend_, [&](metrics::ExitCallMetrics& record) {
    // A record takes the call only when both the add ID and the chain by which the transaction
    // arrived are equal.
    if (record.addId() != addId_ || record.exitChain() != chain) return;
    // A record without a category takes calls of every category, so a READ call counts in it and
    // in the READ record, but not in those of other categories.
    if (record.category() != metrics::NUM_METRIC_CATEGORIES && record.category() != category_) return;
    record.recordCall(t);
    if (hasError_) record.recordErrors(1);
  });
}

void ExitCall::toSnapshotExitCall(SnapshotExitCall& record, bool asyncEnd, std::int64_t timeTakenMs) const {
  if (hasBackend()) {
    record.set_type(backend_->exitPointType());
    record.set_exitpointname(backend_->exitPointSubtype());
    record.set_tocomponentid(destinationText());
  } else if (kind_ == ExitCallKind::ASYNCHRONOUS_IN_PROCESS) {
    // Work inside the process has this node's own component as its destination.
    record.set_tocomponentid(std::to_string(owner_->nodeIdentity().componentId));
  }
  // A negative argument means "use the call's own time"; 0 is taken as a real duration.
  record.set_timetakeninmillis(static_cast<std::int32_t>(timeTakenMs >= 0 ? timeTakenMs : timeTaken()));
  record.set_count(1);
  addStartTimeProperty(record, startTime());
  if (kind_ != ExitCallKind::SYNCHRONOUS) {
    if (asyncEnd) {
      addAsyncEndProperty(record);
    } else {
      addAsyncStartProperty(record);
    }
  }
  if (rare_) {
    for (const auto& property : rare_->snapshotProperties) {
      addExitCallProperty(record, property.first, property.second);
    }
  }
  record.set_detailstring(detailString());
  if (hasError_) {
    record.set_errorcount(1);
    const std::string& message = errorMessage();
    if (!message.empty()) record.set_errordetails(message);
  }
  // This field carries the exit GUID, not sequenceNumber_.
  record.set_snapshotsequencecounter(exitGuid());
}

// Folds this call into a record that already stands for others: 30 ms over 2 calls plus a call of
// 12 ms becomes 42 ms over 3. The error count moves only for a failed call.
void ExitCall::addToSnapshotTotals(SnapshotExitCall& record) const {
  record.set_timetakeninmillis(record.timetakeninmillis() + static_cast<std::int32_t>(timeTaken()));
  record.set_count(record.count() + 1);
  if (hasError_) record.set_errorcount(record.errorcount() + 1);
}

bool ExitCall::fillSnapshotExitCall(pb::RequestSegmentData& snapshot, bool asyncEnd) const {
  // Tested before add_snapshotexitcalls(), which would otherwise leave an empty entry in the
  // snapshot.
  if (!isCompleteWithBackend()) return false;
  toSnapshotExitCall(*snapshot.add_snapshotexitcalls(), asyncEnd, -1);
  return true;
}

std::int64_t ExitCall::fillCallElement(pb::CallElement& element) const {
  if (isCompleteWithBackend()) toSnapshotExitCall(*element.add_exitcalls(), false, -1);
  // The time is written even when no exit call was added. The element gets it narrowed to 32 bits,
  // while the caller receives the full value.
  const std::int64_t t = timeTaken();
  element.set_timespentinmillisec(static_cast<std::int32_t>(t));
  return t;
}

}  // namespace agent
}  // namespace zent
