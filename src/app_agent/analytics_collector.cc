/*
 * Turns finished transactions into analytics event texts and hands them over in batches for
 * upload. Configuration calls decide which transaction ids qualify and which request values are
 * gathered; request data is collected while a request runs, and recordTransaction later combines
 * it with the context's timing, errors and exit calls and the node's identity. The finished text
 * goes into a bounded queue that successive collectors may share, and a take logs newly lost
 * events before emptying it. The rest supports that path: a timestamp formatter with a fast form
 * for the usual range, and records kept between transactions to reuse their buffers.
 */
#include "app_agent/analytics_collector.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <utility>

#include "DTOProtocolBuffers.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/agent_state.h"
#include "agent/log.h"
#include "agent/node_identity.h"
#include "app_agent/app_agent_info.h"
#include "app_agent/backends/backend.h"
#include "app_agent/data_filter_set.h"
#include "app_agent/exit_calls/exit_call.h"
#include "app_agent/transactions/business_transaction.h"
#include "app_agent/transactions/business_transaction_context.h"
#include "app_agent/transactions/transaction_error_record.h"

namespace zent {
namespace agent {

namespace pb = com::corvanthine::ee::dto::pb;

namespace {

const std::string kNativeSdkAgentType = "NATIVE_SDK";
const char kErrorExperience[] = "ERROR";
const char kHttpErrorCode[] = "HTTP_ERROR_CODE";
const char kThrowable[] = "THROWABLE";
// Written for each exit call below, since all of them are recorded as not custom.
const char kNoCustomDefinition[] = "0";
const char kApplicationEntity[] = "APPLICATION";
const char kComponentEntity[] = "APPLICATION_COMPONENT";
const char kBackendEntity[] = "BACKEND";

// A time in milliseconds as the event's unsigned 32-bit field holds it: a
// negative time (an unfinished call) reads 0, a larger one the field's
// maximum.
std::uint32_t clampedMillis(std::int64_t millis) {
  // Both ends are checked before the cast, which would otherwise wrap: -1 would read 4294967295
  // instead of 0, and 4294967296 would read 0 instead of 4294967295.
  if (millis < 0) return 0;
  if (millis > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(millis);
}

// What the accessor answers for the name: its value, or the empty text.
std::string requestValue(const RequestDataAccessor& accessor, const char* kind, const std::string& name) {
  // The answer is held in a local so that the iterator stays valid until the text is copied out.
  const auto values = accessor(kind, name.c_str());
  const auto found = values.find(name);
  return found == values.end() ? std::string() : found->second;
}

}  // namespace

// This is the wall clock, so successive readings may go backwards when the system time is
// adjusted.
std::int64_t systemUtcMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

// The timestamp through the C library, for times the fast form does not
// cover (before 1970 or from the year 10000 on).
void appendTimestampSlowly(std::int64_t utcMicros, std::string& out) {
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder.
  // Borrowing one second makes the fraction positive: -1 gives second 0 and micros -1, then second
  // -1 and micros 999999, written as 1969-12-31T23:59:59.999999Z.
  std::int64_t seconds = utcMicros / 1000000;
  std::int64_t micros = utcMicros % 1000000;
  if (micros < 0) {
    micros += 1000000;
    --seconds;
  }
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&time, &utc);
  // Even the extreme 64-bit times have a six-digit year and at most about 30 characters, so the
  // text is not cut. That matters because the append trusts the length snprintf returns, which
  // counts characters that did not fit.
  char text[40];
  int length;
  if (micros != 0) {
    length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", utc.tm_year + 1900,
                           utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                           static_cast<int>(micros));
  } else {
    length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                           utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  }
  out.append(text, length > 0 ? static_cast<std::size_t>(length) : 0);
}

// Fills exactly `digits` characters from the last one backwards, padding with zeros, and returns
// the position after them: 7 in two digits gives "07". No terminator is written, and a value with
// more digits would lose its leading ones.
char* putDigits(char* at, unsigned value, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return at + digits;
}

}  // namespace

namespace {

// 1970-01-01 up to (not including) 10000-01-01: the times the fast form
// covers.
constexpr std::int64_t kEndMicros = 253402300800LL * 1000000;

// "2024-05-01T09:03:07" for a whole second of the fast form's range, at
// `at`; returns where it ends.
char* putDateAndTime(std::int64_t seconds, char* at) {
  // The time of day needs no calendar: 09:03:07 is second 32587, which gives 32587 / 3600 = 9,
  // 32587 / 60 % 60 = 3 and 32587 % 60 = 7.
  const unsigned secondOfDay = static_cast<unsigned>(seconds % 86400);
  // The civil date of a day count (days since 1970-01-01), by eras of 400
  // years starting on March 1st.
  const std::int64_t shifted = seconds / 86400 + 719468;
  // An era of 400 years has 146097 days. 2024-05-01 is day 19844 since 1970, shifted to 739312,
  // which is day 8827 of era 5.
  const std::int64_t era = shifted / 146097;
  const unsigned dayOfEra = static_cast<unsigned>(shifted - era * 146097);
  // Removes the leap days passed so far, so that dividing by 365 gives whole years: a day per
  // 1460, except at most centuries, with the era's last day corrected too. Day 8827 gives (8827 -
  // 6) / 365 = 24.
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  // Counts from March 1st as day 0, which puts a leap day at the very end of the year, where it
  // shifts no other month. The example gives 8827 - (8760 + 6) = 61.
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // From March on, month lengths repeat in groups of five months with 153 days, so integer
  // arithmetic replaces a table. Day 61 gives month 307 / 153 = 2 and day 61 - 308 / 5 + 1 = 1,
  // that is May 1st.
  const unsigned monthFromMarch = (5 * dayOfYear + 2) / 153;
  const unsigned day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
  const unsigned month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
  // January and February close the year that began in March, so they belong to the next calendar
  // year.
  const unsigned year = static_cast<unsigned>(yearOfEra + era * 400) + (month <= 2 ? 1 : 0);

  at = putDigits(at, year, 4);
  *at++ = '-';
  at = putDigits(at, month, 2);
  *at++ = '-';
  at = putDigits(at, day, 2);
  *at++ = 'T';
  at = putDigits(at, secondOfDay / 3600, 2);
  *at++ = ':';
  at = putDigits(at, secondOfDay / 60 % 60, 2);
  *at++ = ':';
  return putDigits(at, secondOfDay % 60, 2);
}

// The fraction and the zone after the date and time: ".250000Z", or "Z" at
// a whole second.
char* putFractionAndZone(unsigned micros, char* at) {
  // All six digits are written, leading zeros included: 7 microseconds give ".000007Z". The value
  // must be below 1000000.
  if (micros != 0) {
    *at++ = '.';
    at = putDigits(at, micros, 6);
  }
  *at++ = 'Z';
  return at;
}

}  // namespace

void appendAnalyticsTimestamp(std::int64_t utcMicros, std::string& out) {
  // The fast form works on unsigned values and a four-digit year, so a time outside its range must
  // not reach it.
  if (utcMicros < 0 || utcMicros >= kEndMicros) {
    appendTimestampSlowly(utcMicros, out);
    return;
  }
  // The longest text is 19 characters of date and time plus 8 of fraction and zone, 27 in all.
  char text[32];
  char* at = putDateAndTime(utcMicros / 1000000, text);
  at = putFractionAndZone(static_cast<unsigned>(utcMicros % 1000000), at);
  out.append(text, static_cast<std::size_t>(at - text));
}

void AnalyticsTimestampWriter::write(std::int64_t utcMicros, std::string& out) {
  if (utcMicros < 0 || utcMicros >= kEndMicros) {
    // The slow form appends, while write() replaces. The kept second and its text stay as they
    // are, since they still match each other.
    out.clear();
    appendTimestampSlowly(utcMicros, out);
    return;
  }
  const std::int64_t second = utcMicros / 1000000;
  // Compared for inequality, not order, so a clock that steps back also gets a fresh date. The
  // initial -1 matches no second here, because negative times were handled above.
  if (second != second_) {
    putDateAndTime(second, dateAndTime_);
    second_ = second;
  }
  char text[32];
  // The kept text has no terminator: exactly 19 characters are copied, and the fraction is written
  // directly behind them.
  std::memcpy(text, dateAndTime_, sizeof dateAndTime_);
  char* const end = putFractionAndZone(static_cast<unsigned>(utcMicros % 1000000), text + sizeof dateAndTime_);
  out.assign(text, static_cast<std::size_t>(end - text));
}

std::string analyticsTimestamp(std::int64_t utcMicros) {
  std::string text;
  appendAnalyticsTimestamp(utcMicros, text);
  return text;
}

// Collection starts switched off unless the agent type is the native SDK's. The gatherer set
// starts empty rather than null, so it can be read before any configuration arrives.
AnalyticsCollector::AnalyticsCollector(AgentState& state, const AppAgentInfo& info, bool analyticsConfigured,
                                       const DataFilterSet& filters, AnalyticsClock clock,
                                       std::size_t maxPendingBytes)
    : state_(state),
      info_(info),
      filters_(filters),
      analyticsConfigured_(analyticsConfigured),
      clock_(clock),
      queue_(std::make_shared<AnalyticsEventQueue>(info.agentType == kNativeSdkAgentType, maxPendingBytes)),
      dataGatherers_(std::make_shared<const AnalyticsDataGatherers>()) {
  queue_->setEnabled(true);
}

void AnalyticsCollector::shareQueueOf(AnalyticsCollector& previous) {
  // With the queue already shared there is nothing to move; going on would take the pending events
  // out and push them into the same queue again.
  if (previous.queue_ == queue_) return;
  // Each push applies the previous queue's bound, so moving events over may drop its oldest ones.
  for (const std::string& event : queue_->takePending()) previous.queue_->push(event);
  // From here on the native-SDK flag and the size bound are those of the previous collector's
  // queue, because both are fixed in the queue itself.
  queue_ = previous.queue_;
  // The drop counter belongs to the queue, so the mark of what was already logged moves with it.
  // Keeping the old mark would log drops twice or compute a wrong difference.
  reportedDrops_ = previous.reportedDrops_;
}

Logger& AnalyticsCollector::logger() const { return state_.logger(); }

bool AnalyticsCollector::isAnalyticsEnabled(std::int64_t businessTransactionId) const {
  return collecting() && enabledTransactions_.count(businessTransactionId) != 0;
}

void AnalyticsCollector::setEnabledTransactions(const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return;
  // A list with ids replaces the earlier set instead of adding to it, so a transaction absent from
  // the new list stops being collected.
  enabledTransactions_.clear();
  enabledTransactions_.insert(ids.begin(), ids.end());
}

void AnalyticsCollector::setDataGatherers(const pb::ProtocolBufferDataGathererConfigs& configs) {
  if (configs.httpdatagathererconfigs_size() == 0) return;
  // The new set is filled apart and put in place only at the end, so a gathering in progress keeps
  // reading its old one. If records came but none is enabled for analytics, an empty set replaces
  // the earlier one.
  auto gatherers = std::make_shared<AnalyticsDataGatherers>();
  for (const auto& config : configs.httpdatagathererconfigs()) {
    if (!config.parent().enabledforanalytics()) continue;
    const std::int64_t id = config.parent().parent().parent().parent().id();
    // Tested before the subscript below, which would create the entry. Records not enabled for
    // analytics were skipped already, so they do not claim an id.
    if (gatherers->count(id) != 0) continue;  // the first record of an id stays
    AnalyticsDataGatherer& gatherer = (*gatherers)[id];
    gatherer.gatherUrl = config.gatherurl();
    for (const auto& parameter : config.requestparameters()) gatherer.parameterNames.insert(parameter.name());
    gatherer.cookieNames.insert(config.cookienames().begin(), config.cookienames().end());
    gatherer.headerNames.insert(config.headers().begin(), config.headers().end());
  }
  dataGatherers_ = std::move(gatherers);
}

bool AnalyticsCollector::gathersHttpData(const std::vector<std::int64_t>& dataGathererIds) const {
  // A plain reference is enough here: no accessor runs during this loop, so the set cannot be
  // replaced meanwhile.
  const AnalyticsDataGatherers& gatherers = *dataGatherers_;
  if (gatherers.empty()) return false;
  for (const std::int64_t id : dataGathererIds) {
    const auto found = gatherers.find(id);
    // An id without a kept record asks for nothing, for instance when its gatherer is not enabled
    // for analytics.
    if (found == gatherers.end()) continue;
    const AnalyticsDataGatherer& gatherer = found->second;
    if (gatherer.gatherUrl || !gatherer.parameterNames.empty() || !gatherer.cookieNames.empty() ||
        !gatherer.headerNames.empty()) {
      return true;
    }
  }
  return false;
}

AnalyticsHttpData AnalyticsCollector::collectHttpData(const std::vector<std::int64_t>& dataGathererIds,
                                                      const RequestDataAccessor& accessor) const {
  AnalyticsHttpData data;
  Logger& log = logger();
  const DataFilterSet& filters = filters_;
  // Each name asked of the request; the first value of a name is kept. The
  // TRACE line shows the value as the context will keep it, masked.
  const auto gather = [&log, &filters, &accessor](
                          const char* kind, const std::unordered_set<std::string>& names, AnalyticsNameValues& into,
                          std::string (DataFilterSet::*filter)(const std::string&, const std::string&) const) {
    for (const std::string& name : names) {
      // Names come from an unordered set, but the ordered map they go into fixes their order in
      // the event. A name two gatherers share is asked for twice, and emplace ignores the second
      // value.
      std::string value = requestValue(accessor, kind, name);
      ZENT_LOG(log, kChannelAgent, LogLevel::TRACE, "parsed %1%: %2%", name, (filters.*filter)(name, value));
      // The value is moved only after the log line above has used it. What is stored is the raw
      // value; the masking there affects the log alone.
      into.emplace(name, std::move(value));
    }
  };
  // The accessor may run code that sets new data gatherers: the set read
  // here stays alive until the gathering ends.
  const std::shared_ptr<const AnalyticsDataGatherers> gatherers = dataGatherers_;
  for (const std::int64_t id : dataGathererIds) {
    const auto found = gatherers->find(id);
    if (found == gatherers->end()) continue;
    const AnalyticsDataGatherer& gatherer = found->second;
    // After a gatherer has obtained a non-empty URL, later ones do not ask again; an empty answer
    // lets the next one try.
    if (data.url.empty() && gatherer.gatherUrl) data.url = requestValue(accessor, "REQUEST", "url");
    gather("PARAMETER", gatherer.parameterNames, data.parameters, &DataFilterSet::filterParam);
    gather("COOKIE", gatherer.cookieNames, data.cookies, &DataFilterSet::filterCookie);
    gather("HEADER", gatherer.headerNames, data.headers, &DataFilterSet::filterHeader);
  }
  return data;
}

const AnalyticsIdentityRecord& AnalyticsCollector::identity() {
  // The node identity changes only at a registration: the record is made
  // again when its ids or names differ from those it was made from.
  const NodeIdentity& node = state_.nodeIdentity();
  // The flag forces the first build: the stored ids start at 0 and could equal those of a node
  // that has no ids yet.
  if (!identityValid_ || identityIds_[0] != node.applicationId || identityIds_[1] != node.componentId ||
      identityIds_[2] != node.componentNodeId || identity_.application != info_.appName ||
      identity_.tier != info_.tierName || identity_.node != info_.nodeName) {
    identity_.applicationId = std::to_string(node.applicationId);
    identity_.application = info_.appName;
    identity_.tierId = std::to_string(node.componentId);
    identity_.tier = info_.tierName;
    identity_.nodeId = std::to_string(node.componentNodeId);
    identity_.node = info_.nodeName;
    identityIds_[0] = node.applicationId;
    identityIds_[1] = node.componentId;
    identityIds_[2] = node.componentNodeId;
    // The prepared pieces must be rewritten together with the record, since both are passed along
    // with each event and have to describe the same identity.
    writeAnalyticsIdentityPieces(identity_, identityPieces_);
    identityValid_ = true;
  }
  return identity_;
}

namespace {

template <typename Integer>
void assignNumber(std::string& text, Integer value) {
  // A 64-bit number needs at most 20 characters with its sign, so the conversion cannot run out of
  // room. Assigning reuses the text's existing buffer.
  char digits[24];
  text.assign(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

}  // namespace

// Fills the reused records from the context, queues one event from them, and frees them again if
// the event was large. A context without a transaction, or one whose id is not enabled, leaves
// before any record is touched.
void AnalyticsCollector::recordTransaction(BusinessTransactionContext& context) {
  if (!context.hasBusinessTransaction()) return;
  const BusinessTransaction& transaction = context.businessTransaction();
  const std::int64_t id = transaction.getId();
  if (!isAnalyticsEnabled(id)) return;

  // The records are the collector's own, filled again at each transaction so
  // that their texts keep their room.
  const std::int64_t timeTaken = context.getTimeTaken();
  AnalyticsTransactionRecord& record = transaction_;
  // The event carries the time of recording, not the time the transaction began.
  timestamps_.write(clock_(), record.timestamp);
  record.requestGUID = context.requestGuid();
  record.transactionId = static_cast<std::uint64_t>(id);  // whole, not cut to 32 bits
  record.transactionName = transaction.getName();
  record.clientRequestGUID = context.clientRequestGuid();
  record.transactionTime = clampedMillis(timeTaken);
  // Any error decides the experience whatever the duration. Otherwise the transaction rates the
  // unclamped time.
  record.requestExperience = context.hasErrors() ? kErrorExperience : transaction.userExperience(timeTaken);
  record.entryPoint = context.isEntryPoint();

  // Walked by the list itself, as the exit calls below: the context's error
  // count stops at its type's maximum, the list does not.
  std::size_t errors = 0;
  for (const TransactionErrorRecord& error : context.errors()) {
    // Slots of the previous transaction are overwritten in place and new ones added only when they
    // run out. Each field must therefore be assigned, or an old value would show up in this event.
    if (errors == errors_.size()) errors_.emplace_back();
    AnalyticsErrorRecord& errorRecord = errors_[errors++];
    errorRecord.errorDetail = error.message;
    // A status of 500 gives the HTTP error type with code "500"; a status of 0 gives the throwable
    // type with code "0".
    errorRecord.errorType = error.httpStatusCode > 0 ? kHttpErrorCode : kThrowable;
    assignNumber(errorRecord.errorCode, error.httpStatusCode);
  }
  // Cuts off what a longer list left behind: after three errors last time and one now, two stale
  // records would otherwise be sent again.
  errors_.resize(errors);

  std::size_t calls = 0;
  for (const auto& exitCall : context.exitCalls()) {
    if (calls == exitCalls_.size()) exitCalls_.emplace_back();
    AnalyticsExitCallRecord& call = exitCalls_[calls++];
    call.exitCallType = exitCall->exitType();
    call.avgResponseTimeMillis = clampedMillis(exitCall->timeTaken());
    // Each call gets a record of its own, so the count is one and the average is simply that
    // call's time.
    call.numberOfCalls = 1;
    call.numberOfErrors = exitCall->hasError() ? 1 : 0;
    call.isSynchronous = false;
    call.isCustomExitCall = false;
    call.customExitCallDefinitionId = kNoCustomDefinition;
    // Cleared up front because the slot may hold an earlier call's entity, and the paths below can
    // end without setting one.
    call.entityId.clear();
    call.entityType.clear();
    const Backend* backend = exitCall->backendPtr().get();
    // The record is already counted, so the call is still reported, just without an entity.
    if (!backend || backend->state() == BackendState::INVALID) continue;
    // A backend resolved to a component is named by that component, even if it also has a backend
    // id.
    if (backend->isResolvedToComponent()) {
      assignNumber(call.entityId, backend->componentId());
      call.entityType = backend->isCrossApplication() ? kApplicationEntity : kComponentEntity;
    } else if (backend->hasBackendId()) {
      assignNumber(call.entityId, backend->backendId());
      call.entityType = kBackendEntity;
    }
  }
  exitCalls_.resize(calls);

  // Must come before the event is queued: this call also refreshes the prepared identity pieces
  // passed with it.
  const AnalyticsIdentityRecord& node = identity();
  queueEvent({record, errors_, exitCalls_, node, context.analyticsHttpData(), context.analyticsUserData(),
              &identityPieces_});
  if (queue_->lastEventBytes() > AnalyticsEventQueue::kMaxKeptBufferBytes) {
    // Every text of the records is written into the event: a large event
    // may have grown them, and they are not kept then.
    transaction_ = AnalyticsTransactionRecord();
    // Assigning new vectors releases the memory; clear() would keep the capacity.
    errors_ = std::vector<AnalyticsErrorRecord>();
    exitCalls_ = std::vector<AnalyticsExitCallRecord>();
  }
}

void AnalyticsCollector::reportDrops() {
  const std::uint64_t dropped = queue_->droppedEvents();
  // The queue's counter only grows, so the difference is what is new: 7 dropped with 4 already
  // reported logs 3.
  if (dropped != reportedDrops_) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN,
             "Dropped %1% analytics events: the pending events exceeded %2% bytes", dropped - reportedDrops_,
             queue_->maxPendingBytes());
    reportedDrops_ = dropped;
  }
}

bool AnalyticsCollector::takeEvents(std::string& out) {
  // Runs even if nothing is pending, since an event larger than the whole bound is lost without
  // leaving anything to take.
  reportDrops();
  return queue_->takeEvents(out);
}

std::shared_ptr<const std::string> AnalyticsCollector::takeBatch() {
  reportDrops();
  return queue_->takeBatch();
}

}  // namespace agent
}  // namespace zent
