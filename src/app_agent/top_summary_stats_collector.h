#pragma once

// The top summary statistics: for each exit type, the destinations the
// application's transactions waited on longest during the current window.
// Every stopped exit call slow enough to matter feeds one entry per
// destination and backend display name; the top-summary-statistics upload
// takes, per exit type, the ten entries with the highest average time, and a
// new window starts with nothing in it.
//
// Recording and filling run on the JavaScript thread; no lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/core/noncopyable.hpp>

#include "agent/logger.h"

namespace com {
namespace corvanthine {
namespace ee {
namespace dto {
namespace pb {
class TopSummaryStatsItemList;
class TransactionFlowItemIdentifier;
}  // namespace pb
}  // namespace dto
}  // namespace ee
}  // namespace corvanthine
}  // namespace com

namespace zent {
namespace agent {

class AgentState;

namespace metrics {
class ExitCallInfo;
}  // namespace metrics

using TopSummaryStatsItemList = ::com::corvanthine::ee::dto::pb::TopSummaryStatsItemList;
using TransactionFlowItemIdentifier = ::com::corvanthine::ee::dto::pb::TransactionFlowItemIdentifier;

// The statistics of one destination and detail text within a window.
class TopSummaryStatsEntry {
 public:
  // The first call: count from `count`, the three times from `timeTaken`.
  TopSummaryStatsEntry(std::string toComponentId, std::string detailString, std::int64_t count,
                       std::int64_t timeTaken);

  // Folds in a later call (its time is not multiplied by its count) and keeps
  // the snapshot GUID, when given, while fewer than kMaxSnapshotIds are kept.
  void add(const std::string* snapshotGuid, std::int64_t count, std::int64_t timeTaken);
  void addSnapshotId(const std::string& snapshotGuid);

  const std::string& toComponentId() const { return toComponentId_; }
  const std::string& detailString() const { return detailString_; }
  const std::set<std::string>& snapshotIds() const { return snapshotIds_; }
  std::int64_t count() const { return count_; }
  std::int64_t minTime() const { return minTime_; }
  std::int64_t maxTime() const { return maxTime_; }
  std::int64_t totalTime() const { return totalTime_; }

  static constexpr std::size_t kMaxSnapshotIds = 1000;

 private:
  std::string toComponentId_;
  std::string detailString_;
  std::set<std::string> snapshotIds_;
  std::int64_t count_;
  std::int64_t minTime_;
  std::int64_t maxTime_;
  std::int64_t totalTime_;
};

class TopSummaryStatsCollector : private boost::noncopyable, public Loggable {
 public:
  // Wall-clock milliseconds since the Unix epoch, without the controller skew.
  using WallClock = std::function<std::int64_t()>;

  // Entries kept per exit type at a fill.
  static constexpr std::size_t kItemsPerType = 10;

  // Takes the state's logger; the first window starts now. The state outlives
  // the collector; the system clock is used when none is given.
  explicit TopSummaryStatsCollector(AgentState& state, WallClock clock = WallClock());
  virtual ~TopSummaryStatsCollector();

  // One exit call of a stopping transaction; `snapshotGuid` is the snapshot
  // the transaction collects, null when none. Only a stopped call with a
  // destination is recorded.
  void recordExitCall(const std::string* snapshotGuid, const metrics::ExitCallInfo& exitCall);

  // Counts of 0 or less and times below the exit type's threshold (10 ms for
  // "DB", "JDBC" and "ADODOTNET", 50 ms otherwise) are ignored.
  void record(const std::string* snapshotGuid, const std::string& exitType, const std::string& detailString,
              const std::string& toComponentId, std::int64_t count, std::int64_t timeTaken);

  // Replaces the list's items with the slowest entries of each exit type, in
  // ascending order of the types, forgets every entry and starts a new window.
  void fillRequest(TopSummaryStatsItemList& itemList);

  // The destination text as the controller identifies it: "App:<id>" an
  // application, "{[UNRESOLVED][<id>]" an unresolved backend call, anything
  // else a component id read from its start.
  static void toIdentifier(const std::string& toComponentId, TransactionFlowItemIdentifier& identifier);

  std::int64_t windowStart() const { return windowStart_; }
  // Entries recorded in the current window, over all exit types.
  std::size_t entryCount() const;

 private:
  // Views into the entry's own texts, so that a lookup allocates nothing.
  using EntryKey = std::pair<std::string_view, std::string_view>;
  struct EntryKeyHash {
    std::size_t operator()(const EntryKey& key) const noexcept;
  };
  using Group = std::unordered_map<EntryKey, std::unique_ptr<TopSummaryStatsEntry>, EntryKeyHash>;

  AgentState* state_;
  WallClock clock_;
  std::int64_t windowStart_;
  std::map<std::string, Group, std::less<>> groups_;
};

}  // namespace agent
}  // namespace zent
