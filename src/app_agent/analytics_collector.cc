#include "app_agent/analytics_collector.h"

#include <chrono>
#include <cstdio>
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
const char kNoCustomDefinition[] = "0";
const char kApplicationEntity[] = "APPLICATION";
const char kComponentEntity[] = "APPLICATION_COMPONENT";
const char kBackendEntity[] = "BACKEND";

// A time in milliseconds as the event's unsigned 32-bit field holds it: a
// negative time (an unfinished call) reads 0, a larger one the field's
// maximum.
std::uint32_t clampedMillis(std::int64_t millis) {
  if (millis < 0) return 0;
  if (millis > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(millis);
}

// What the accessor answers for the name: its value, or the empty text.
std::string requestValue(const RequestDataAccessor& accessor, const char* kind, const std::string& name) {
  const auto values = accessor(kind, name.c_str());
  const auto found = values.find(name);
  return found == values.end() ? std::string() : found->second;
}

}  // namespace

std::int64_t systemUtcMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string analyticsTimestamp(std::int64_t utcMicros) {
  std::int64_t seconds = utcMicros / 1000000;
  std::int64_t micros = utcMicros % 1000000;
  if (micros < 0) {
    micros += 1000000;
    --seconds;
  }
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&time, &utc);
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
  return std::string(text, length > 0 ? static_cast<std::size_t>(length) : 0);
}

AnalyticsCollector::AnalyticsCollector(AgentState& state, const AppAgentInfo& info, bool analyticsConfigured,
                                       const DataFilterSet& filters, AnalyticsClock clock,
                                       std::size_t maxPendingBytes)
    : state_(state),
      info_(info),
      filters_(filters),
      analyticsConfigured_(analyticsConfigured),
      clock_(clock),
      queue_(info.agentType == kNativeSdkAgentType, maxPendingBytes),
      dataGatherers_(std::make_shared<const AnalyticsDataGatherers>()) {}

Logger& AnalyticsCollector::logger() const { return state_.logger(); }

bool AnalyticsCollector::isAnalyticsEnabled(std::int64_t businessTransactionId) const {
  return collecting() && enabledTransactions_.count(businessTransactionId) != 0;
}

void AnalyticsCollector::setEnabledTransactions(const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return;
  enabledTransactions_.clear();
  enabledTransactions_.insert(ids.begin(), ids.end());
}

void AnalyticsCollector::setDataGatherers(const pb::ProtocolBufferDataGathererConfigs& configs) {
  if (configs.httpdatagathererconfigs_size() == 0) return;
  auto gatherers = std::make_shared<AnalyticsDataGatherers>();
  for (const auto& config : configs.httpdatagathererconfigs()) {
    if (!config.parent().enabledforanalytics()) continue;
    const std::int64_t id = config.parent().parent().parent().parent().id();
    if (gatherers->count(id) != 0) continue;  // the first record of an id stays
    AnalyticsDataGatherer& gatherer = (*gatherers)[id];
    gatherer.gatherUrl = config.gatherurl();
    for (const auto& parameter : config.requestparameters()) gatherer.parameterNames.insert(parameter.name());
    gatherer.cookieNames.insert(config.cookienames().begin(), config.cookienames().end());
    gatherer.headerNames.insert(config.headers().begin(), config.headers().end());
  }
  dataGatherers_ = std::move(gatherers);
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
      std::string value = requestValue(accessor, kind, name);
      ZENT_LOG(log, kChannelAgent, LogLevel::TRACE, "parsed %1%: %2%", name, (filters.*filter)(name, value));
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
    if (data.url.empty() && gatherer.gatherUrl) data.url = requestValue(accessor, "REQUEST", "url");
    gather("PARAMETER", gatherer.parameterNames, data.parameters, &DataFilterSet::filterParam);
    gather("COOKIE", gatherer.cookieNames, data.cookies, &DataFilterSet::filterCookie);
    gather("HEADER", gatherer.headerNames, data.headers, &DataFilterSet::filterHeader);
  }
  return data;
}

AnalyticsIdentityRecord AnalyticsCollector::identity() const {
  const NodeIdentity& node = state_.nodeIdentity();
  AnalyticsIdentityRecord record;
  record.applicationId = std::to_string(node.applicationId);
  record.application = info_.appName;
  record.tierId = std::to_string(node.componentId);
  record.tier = info_.tierName;
  record.nodeId = std::to_string(node.componentNodeId);
  record.node = info_.nodeName;
  return record;
}

void AnalyticsCollector::recordTransaction(BusinessTransactionContext& context) {
  if (!context.hasBusinessTransaction()) return;
  const BusinessTransaction& transaction = context.businessTransaction();
  const std::int64_t id = transaction.getId();
  if (!isAnalyticsEnabled(id)) return;

  const std::int64_t timeTaken = context.getTimeTaken();
  AnalyticsTransactionRecord record;
  record.timestamp = analyticsTimestamp(clock_());
  record.requestGUID = context.requestGuid();
  record.transactionId = static_cast<std::uint64_t>(id);  // whole, not cut to 32 bits
  record.transactionName = transaction.getName();
  record.clientRequestGUID = context.clientRequestGuid();
  record.transactionTime = clampedMillis(timeTaken);
  record.requestExperience = context.hasErrors() ? kErrorExperience : transaction.userExperience(timeTaken);
  record.entryPoint = context.isEntryPoint();

  std::vector<AnalyticsErrorRecord> errors;
  errors.reserve(context.errorCount());
  for (const TransactionErrorRecord& error : context.errors()) {
    errors.push_back({error.message, error.httpStatusCode > 0 ? kHttpErrorCode : kThrowable,
                      std::to_string(error.httpStatusCode)});
  }

  std::vector<AnalyticsExitCallRecord> exitCalls;
  for (const auto& exitCall : context.exitCalls()) {
    AnalyticsExitCallRecord& call = exitCalls.emplace_back();
    call.exitCallType = exitCall->exitType();
    call.avgResponseTimeMillis = clampedMillis(exitCall->timeTaken());
    call.numberOfCalls = 1;
    call.numberOfErrors = exitCall->hasError() ? 1 : 0;
    call.customExitCallDefinitionId = kNoCustomDefinition;
    const Backend* backend = exitCall->backendPtr().get();
    if (!backend || backend->state() == BackendState::INVALID) continue;
    if (backend->isResolvedToComponent()) {
      call.entityId = std::to_string(backend->componentId());
      call.entityType = backend->isCrossApplication() ? kApplicationEntity : kComponentEntity;
    } else if (backend->hasBackendId()) {
      call.entityId = std::to_string(backend->backendId());
      call.entityType = kBackendEntity;
    }
  }

  const AnalyticsIdentityRecord identityRecord = identity();
  queueEvent({record, errors, exitCalls, identityRecord, context.analyticsHttpData(), context.analyticsUserData()});
}

bool AnalyticsCollector::takeEvents(std::string& out) {
  const std::uint64_t dropped = queue_.droppedEvents();
  if (dropped != reportedDrops_) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN,
             "Dropped %1% analytics events: the pending events exceeded %2% bytes", dropped - reportedDrops_,
             queue_.maxPendingBytes());
    reportedDrops_ = dropped;
  }
  return queue_.takeEvents(out);
}

}  // namespace agent
}  // namespace zent
