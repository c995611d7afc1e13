#pragma once

// Decides which transactions produce analytics events, gathers the HTTP
// request data the controller's analytics data gatherers ask for, and turns
// each qualifying finished transaction into one event text that waits in a
// bounded queue for the analytics upload.
//
// The transaction registry owns one collector and hands it every stopped
// context. The configuration dispatch switches it on and sets the enabled
// transactions and data gatherers; the facade asks whether a transaction is
// collected and has it gather HTTP data. The agent state, the agent
// information and the sensitive-data filters it is given must outlive it.
// The queue is shared with the collectors of the states that come after a
// re-registration (shareQueueOf): the events outlive the state they were
// gathered under.
//
// All operations run on the JavaScript thread; the collector takes no lock.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "analytics/analytics_event_queue.h"
#include "analytics/analytics_records.h"
#include "app_agent/request_data_accessor.h"
#include "app_agent/transactions/transaction_sources.h"

namespace com {
namespace corvanthine {
namespace ee {
namespace dto {
namespace pb {
class ProtocolBufferDataGathererConfigs;
}  // namespace pb
}  // namespace dto
}  // namespace ee
}  // namespace corvanthine
}  // namespace com

namespace zent {
namespace agent {

class AgentState;
class DataFilterSet;
class Logger;
struct AppAgentInfo;

// What one analytics data gatherer of the controller asks for.
struct AnalyticsDataGatherer {
  bool gatherUrl = false;
  std::unordered_set<std::string> parameterNames;
  std::unordered_set<std::string> cookieNames;
  std::unordered_set<std::string> headerNames;
};

// The analytics data gatherers by id.
using AnalyticsDataGatherers = std::unordered_map<std::int64_t, AnalyticsDataGatherer>;

// The current UTC time in microseconds since the Unix epoch; tests inject
// their own.
using AnalyticsClock = std::int64_t (*)();
std::int64_t systemUtcMicros();

// The event timestamp for a time in microseconds since the Unix epoch:
// "2024-05-01T09:03:07.250000Z", or "2024-05-01T09:03:07Z" at a whole second.
std::string analyticsTimestamp(std::int64_t utcMicros);
// Appends the same text to `out`.
void appendAnalyticsTimestamp(std::int64_t utcMicros, std::string& out);

// Writes the same text over `out`, keeping the date and time of the last
// whole second it wrote: a later time within that second writes only its
// fraction after them.
class AnalyticsTimestampWriter {
 public:
  void write(std::int64_t utcMicros, std::string& out);

 private:
  // -1: none kept.
  std::int64_t second_ = -1;
  // "2024-05-01T09:03:07" of second_.
  char dateAndTime_[19] = {};
};

class AnalyticsCollector : public TransactionAnalytics {
 public:
  // The agent type "NATIVE_SDK" collects whatever the controller's enabled
  // flag says. analyticsConfigured: an analytics endpoint was given.
  AnalyticsCollector(AgentState& state, const AppAgentInfo& info, bool analyticsConfigured,
                     const DataFilterSet& filters, AnalyticsClock clock = &systemUtcMicros,
                     std::size_t maxPendingBytes = AnalyticsEventQueue::kDefaultMaxPendingBytes);
  AnalyticsCollector(const AnalyticsCollector&) = delete;
  AnalyticsCollector& operator=(const AnalyticsCollector&) = delete;

  // (Enabled or native SDK), an analytics endpoint configured, and the id
  // among the enabled transactions.
  bool isAnalyticsEnabled(std::int64_t businessTransactionId) const;

  // The controller's configuration. An empty list of transactions or of
  // HTTP data gatherers leaves the earlier ones in force.
  void setEnabled(bool enabled) { enabled_ = enabled; }
  void setEnabledTransactions(const std::vector<std::int64_t>& ids);
  void setDataGatherers(const com::corvanthine::ee::dto::pb::ProtocolBufferDataGathererConfigs& configs);

  // The request data the given gatherers ask for, raw (the context filters
  // it when it keeps it): the URL read at most once, the first value of a
  // name kept, a name the request lacks given the empty value. Throws what
  // the accessor throws. The accessor may run code that sets new data
  // gatherers: the gathering goes on with those it started with (the caller
  // keeps the id list alive likewise).
  // Whether any of the given gatherers asks something of the request:
  // collectHttpData gives empty data otherwise.
  bool gathersHttpData(const std::vector<std::int64_t>& dataGathererIds) const;
  AnalyticsHttpData collectHttpData(const std::vector<std::int64_t>& dataGathererIds,
                                    const RequestDataAccessor& accessor) const;

  // Queues one event for a stopped context whose transaction qualifies.
  void recordTransaction(BusinessTransactionContext& context) override;

  // Builds the event text from the records and queues it, when enabled or
  // native SDK.
  void queueEvent(const AnalyticsEventSource& source) {
    if (enabled_ || nativeSdk()) queue_->queueEvent(source);
  }

  // Takes over the queue of the collector of the state a re-registration
  // replaces: its pending events, and those it queues from now on for the
  // transactions of that state still running, are sent by this collector's
  // uploads. Events this collector queued before go after them.
  void shareQueueOf(AnalyticsCollector& previous);

  // When events are pending: `out` becomes their batch text and the queue is
  // emptied; otherwise `out` is left untouched. Events the queue's bound
  // pushed out since the last take are logged once, at WARN.
  bool takeEvents(std::string& out);
  // The same batch text shared, null when none is pending: its buffer goes
  // back to the queue for a later batch once every share is released.
  std::shared_ptr<const std::string> takeBatch();

  bool enabled() const { return enabled_; }
  bool nativeSdk() const { return queue_->nativeSdk(); }
  const std::unordered_set<std::int64_t>& enabledTransactions() const { return enabledTransactions_; }
  // Valid until the next setDataGatherers().
  const AnalyticsDataGatherers& dataGatherers() const { return *dataGatherers_; }
  std::size_t pendingEvents() const { return queue_->size(); }

 private:
  bool collecting() const { return (enabled_ || nativeSdk()) && analyticsConfigured_; }
  Logger& logger() const;
  // Logs the events the bound pushed out since the last take, once.
  void reportDrops();
  // The identity of this node, made again when the node identity changed.
  const AnalyticsIdentityRecord& identity();

  AgentState& state_;
  const AppAgentInfo& info_;
  const DataFilterSet& filters_;
  const bool analyticsConfigured_;
  AnalyticsClock clock_;
  AnalyticsTimestampWriter timestamps_;
  // Never null. Always enabled: enabled_ says whether this collector queues,
  // since collectors of successive states share the queue.
  std::shared_ptr<AnalyticsEventQueue> queue_;
  bool enabled_ = false;
  std::uint64_t reportedDrops_ = 0;
  std::unordered_set<std::int64_t> enabledTransactions_;
  // The records of the transaction being recorded, reused from one to the
  // next (emptied after a large event).
  AnalyticsTransactionRecord transaction_;
  std::vector<AnalyticsErrorRecord> errors_;
  std::vector<AnalyticsExitCallRecord> exitCalls_;
  AnalyticsIdentityRecord identity_;
  // The event text around identity_'s members, made with it.
  AnalyticsIdentityPieces identityPieces_;
  std::int64_t identityIds_[3] = {0, 0, 0};
  bool identityValid_ = false;
  // Never changed once built: setDataGatherers() puts a new set in place,
  // and a gathering holds the set it reads.
  std::shared_ptr<const AnalyticsDataGatherers> dataGatherers_;
};

}  // namespace agent
}  // namespace zent
