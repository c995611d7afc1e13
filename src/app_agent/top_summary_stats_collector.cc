/*
 * Gathers slow exit calls into one entry per destination and detail text, grouped by exit type,
 * and turns them into an upload list. recordExitCall filters a finished call and passes it to
 * record, which finds or creates the entry. fillRequest ranks each group by average time, writes
 * out the slowest and empties the table for the next window. The ranking divides by the counts, so
 * it depends on record having refused counts of 0 or less. The map keys are views into the
 * entries, so an entry's two texts must stay unchanged while it is in the table.
 */
#include "app_agent/top_summary_stats_collector.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>
#include <vector>

#include "DtoBase.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/agent_state.h"
#include "agent/http/agent_controller_session.h"
#include "agent/log.h"
#include "agent/node_identity.h"
#include "app_agent/metrics/metric_sources.h"

namespace zent {
namespace agent {

namespace {

const std::string kUnresolvedPrefix = "{[UNRESOLVED][";
const std::string kApplicationPrefix = "App";
const std::string kApplicationEntityType = "APPLICATION";

constexpr std::int64_t kDatabaseThresholdMs = 10;
constexpr std::int64_t kDefaultThresholdMs = 50;

// Compared as views: lengths first, no character counting of the literals.
std::int64_t thresholdFor(std::string_view exitType) {
  return exitType == "DB" || exitType == "JDBC" || exitType == "ADODOTNET" ? kDatabaseThresholdMs
                                                                             : kDefaultThresholdMs;
}

// Sums that stop at the int64 range instead of wrapping.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  // The limit is moved to the other side of the comparison because a + b could itself overflow,
  // which is undefined for signed integers; max - b cannot when b is positive.
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b) return std::numeric_limits<std::int64_t>::min();
  return a + b;
}

// A plain cast could change the sign: 3000000000 becomes 2147483647 here instead of a negative
// number.
std::int32_t clampToInt32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// The number at `offset` read as the C library's decimal strtoll reads it:
// leading blanks, a sign, digits up to the first other character; 0 when
// there are none.
std::int64_t readNumber(const std::string& text, std::size_t offset) {
  // Keeps the pointer inside the text: a bare "App" has size 3 but is read at offset 4, past its
  // terminator.
  if (offset >= text.size()) return 0;
  return std::strtoll(text.c_str() + offset, nullptr, 10);
}

// True when aTotal / aCount > bTotal / bCount, exactly and without overflow,
// for non-negative totals and positive counts: the cross-multiplied order,
// also where the products would leave 64 bits.
bool higherAverage(std::uint64_t aTotal, std::uint64_t aCount, std::uint64_t bTotal, std::uint64_t bCount) {
  // Works like Euclid's algorithm on both fractions at once. For 7/2 against 10/3 both whole parts
  // are 3 and both rests are 1, so the next round compares 3/1 with 2/1 and answers true, as 3.5 >
  // 3.33. Each round's divisors are remainders of the previous one and so strictly smaller, which
  // guarantees an end.
  for (;;) {
    const std::uint64_t aWhole = aTotal / aCount;
    const std::uint64_t bWhole = bTotal / bCount;
    if (aWhole != bWhole) return aWhole > bWhole;
    const std::uint64_t aRest = aTotal % aCount;
    const std::uint64_t bRest = bTotal % bCount;
    // A rest of 0 means that side equals its whole part, so a is higher only if b has no rest and
    // a has one. Equal averages give false, as the strict ordering of a sort requires. Returning
    // here also keeps a zero from becoming a divisor in the next round.
    if (aRest == 0 || bRest == 0) return bRest == 0 && aRest != 0;
    // Equal whole parts: aRest/aCount > bRest/bCount exactly when
    // bCount/bRest > aCount/aRest, which has smaller denominators.
    const std::uint64_t nextATotal = bCount;
    // The sides change places because taking reciprocals reverses the order.
    const std::uint64_t nextBTotal = aCount;
    aCount = bRest;
    bCount = aRest;
    aTotal = nextATotal;
    bTotal = nextBTotal;
  }
}

// The order of the items sent: highest average first.
bool slowerThan(const TopSummaryStatsEntry* a, const TopSummaryStatsEntry* b) {
  // Totals and counts are positive: only calls of 10 ms or more, with counts
  // above 0, are recorded, and the sums saturate.
  return higherAverage(static_cast<std::uint64_t>(a->totalTime()), static_cast<std::uint64_t>(a->count()),
                       static_cast<std::uint64_t>(b->totalTime()), static_cast<std::uint64_t>(b->count()));
}

}  // namespace

TopSummaryStatsEntry::TopSummaryStatsEntry(std::string toComponentId, std::string detailString, std::int64_t count,
                                           std::int64_t timeTaken)
    : toComponentId_(std::move(toComponentId)),
      detailString_(std::move(detailString)),
      count_(count),
      minTime_(timeTaken),
      maxTime_(timeTaken),
      totalTime_(timeTaken) {}

void TopSummaryStatsEntry::add(const std::string* snapshotGuid, std::int64_t count, std::int64_t timeTaken) {
  count_ = saturatingAdd(count_, count);
  totalTime_ = saturatingAdd(totalTime_, timeTaken);
  // One else-if is enough: the constructor sets both bounds to the first time, so the minimum
  // never exceeds the maximum and a new maximum cannot also be a new minimum.
  if (timeTaken > maxTime_) {
    maxTime_ = timeTaken;
  } else if (timeTaken < minTime_) {
    minTime_ = timeTaken;
  }
  if (snapshotGuid != nullptr) addSnapshotId(*snapshotGuid);
}

void TopSummaryStatsEntry::addSnapshotId(const std::string& snapshotGuid) {
  // Looked up first, so that a GUID already held costs no copy.
  if (snapshotIds_.size() < kMaxSnapshotIds && snapshotIds_.find(snapshotGuid) == snapshotIds_.end()) {
    snapshotIds_.insert(snapshotGuid);
  }
}

// The shifts and the addition make the result depend on the order of the two texts. A bare
// exclusive or would give a swapped pair the same hash, and 0 to every pair of equal texts.
std::size_t TopSummaryStatsCollector::EntryKeyHash::operator()(const EntryKey& key) const noexcept {
  const std::size_t first = std::hash<std::string_view>()(key.first);
  const std::size_t second = std::hash<std::string_view>()(key.second);
  return first ^ (second + 0x9e3779b97f4a7c15ULL + (first << 6) + (first >> 2));
}

// windowStart_ calls clock_, so clock_ has to stay declared before it in the class: members are
// initialised in declaration order, not in the order written here.
TopSummaryStatsCollector::TopSummaryStatsCollector(AgentState& state, WallClock clock)
    : Loggable(state.logger()),
      state_(&state),
      clock_(clock ? std::move(clock) : WallClock(&http::systemWallClockMillis)),
      windowStart_(clock_()) {}

TopSummaryStatsCollector::~TopSummaryStatsCollector() = default;

void TopSummaryStatsCollector::recordExitCall(const std::string* snapshotGuid,
                                              const metrics::ExitCallInfo& exitCall) {
  if (!exitCall.isStopped()) return;
  // A call without a backend has no destination and is not recorded.
  const metrics::BackendInfo* backend = exitCall.backend();
  if (backend == nullptr) return;
  const std::int64_t timeTaken = exitCall.timeTaken();
  // Most calls are quicker than every threshold: neither their exit type
  // nor their destination is written out.
  if (timeTaken < std::min(kDatabaseThresholdMs, kDefaultThresholdMs)) return;
  const std::string exitType = backend->effectiveExitType();
  // A 30 ms call passes the test above but stops here unless its type has the 10 ms threshold.
  // record repeats this test for its direct callers; making it here as well saves building the
  // destination text.
  if (timeTaken < thresholdFor(exitType)) return;
  const std::string destination = exitCall.destinationText();
  if (destination.empty()) return;
  record(snapshotGuid, exitType, backend->displayName(), destination, 1, timeTaken);
}

void TopSummaryStatsCollector::record(const std::string* snapshotGuid, const std::string& exitType,
                                      const std::string& detailString, const std::string& toComponentId,
                                      std::int64_t count, std::int64_t timeTaken) {
  if (count <= 0) return;
  if (timeTaken < thresholdFor(exitType)) return;

  auto group = groups_.find(exitType);
  if (group == groups_.end()) group = groups_.emplace(exitType, Group()).first;

  // This key views the caller's strings, which is fine for a lookup that ends before they can go
  // away.
  auto found = group->second.find(EntryKey(toComponentId, detailString));
  if (found != group->second.end()) {
    TopSummaryStatsEntry& statsEntry = *found->second;
    ZENT_CHECK(logger(), (statsEntry.toComponentId() == toComponentId), "Top summary statistics entry key mismatch");
    ZENT_CHECK(logger(), (statsEntry.detailString() == detailString), "Top summary statistics entry key mismatch");
    statsEntry.add(snapshotGuid, count, timeTaken);
    return;
  }

  auto entry = std::make_unique<TopSummaryStatsEntry>(toComponentId, detailString, count, timeTaken);
  if (snapshotGuid != nullptr) entry->addSnapshotId(*snapshotGuid);
  // The stored key must view the entry's own strings, since the arguments may not outlive this
  // call. The entry sits on the heap, so neither moving its unique_ptr into the map nor a later
  // rehash shifts the texts the views point to.
  const EntryKey key(entry->toComponentId(), entry->detailString());
  const auto insert = group->second.emplace(key, std::move(entry));
  ZENT_CHECK(logger(), (insert.second), "Top summary statistics entry inserted twice");
}

// A fill uses up the window: a second call with nothing recorded in between gives an empty list.
// The entries are cleared last, so an exception on the way leaves them in the table.
void TopSummaryStatsCollector::fillRequest(TopSummaryStatsItemList& itemList) {
  itemList.clear_topsummarystatsitemlist();
  const std::int64_t fromComponentId = state_->nodeIdentity().componentId;

  // Holds plain pointers to entries the groups still own, valid until groups_ is cleared below.
  // One vector serves all the groups and so reuses its capacity.
  std::vector<const TopSummaryStatsEntry*> entries;
  for (const auto& group : groups_) {
    entries.clear();
    entries.reserve(group.second.size());
    for (const auto& entry : group.second) entries.push_back(entry.second.get());
    // With 25 entries the first 10 positions get sorted and the other 15 are left in no particular
    // order; with 4 entries all 4 are sorted. Entries of equal average may come out in either
    // order.
    const std::size_t taken = std::min(kItemsPerType, entries.size());
    std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(taken), entries.end(),
                      slowerThan);

    double lastAvgTimeTaken = 0;
    for (std::size_t i = 0; i < taken; ++i) {
      const TopSummaryStatsEntry& entry = *entries[i];
      // This rounded average serves the order check alone and is not sent; the sort itself
      // compares exact integers.
      const double avgTimeTaken = static_cast<double>(entry.totalTime()) / static_cast<double>(entry.count());
      ZENT_CHECK(logger(), (i == 0 || lastAvgTimeTaken >= avgTimeTaken),
                 "Top summary statistics items out of order");
      lastAvgTimeTaken = avgTimeTaken;

      auto* item = itemList.add_topsummarystatsitemlist();
      item->set_type(group.first);
      item->set_detailstring(entry.detailString());
      item->set_rolluptype(0);
      item->set_starttime(windowStart_);
      item->set_maxtime(clampToInt32(entry.maxTime()));
      item->set_mintime(clampToInt32(entry.minTime()));
      // The total goes out unclamped, unlike the other times and the count, so a receiver dividing
      // a total by a clamped count gets a different average from the one ranked here.
      item->set_totaltime(entry.totalTime());
      item->set_count(clampToInt32(entry.count()));
      toIdentifier(entry.toComponentId(), *item->mutable_toidentifier());
      item->set_fromcomponentid(fromComponentId);
      for (const auto& snapshotId : entry.snapshotIds()) item->add_snapshotids(snapshotId);
    }
  }

  groups_.clear();
  windowStart_ = clock_();
}

// "App:42" matches "App" and is read from offset 4, giving 42. "{[UNRESOLVED][7]" is read from
// offset 14, and the closing bracket ends the number at 7. A text shorter than a prefix simply
// compares unequal, as compare limits the length to what is there.
void TopSummaryStatsCollector::toIdentifier(const std::string& toComponentId,
                                            TransactionFlowItemIdentifier& identifier) {
  if (toComponentId.compare(0, kApplicationPrefix.size(), kApplicationPrefix) == 0) {
    auto* entity = identifier.mutable_entitydefinition();
    entity->set_entitytype(kApplicationEntityType);
    // After "App:".
    entity->set_entityid(readNumber(toComponentId, kApplicationPrefix.size() + 1));
  } else if (toComponentId.compare(0, kUnresolvedPrefix.size(), kUnresolvedPrefix) == 0) {
    identifier.set_unresolvedbackendcallid(readNumber(toComponentId, kUnresolvedPrefix.size()));
    identifier.set_componentidentifier(false);
  } else {
    // "ExApp:..." reads as 0.
    identifier.set_componentid(readNumber(toComponentId, 0));
    identifier.set_componentidentifier(true);
  }
}

// Adds up the group sizes on demand, so no separate counter has to be kept in step with record and
// fillRequest.
std::size_t TopSummaryStatsCollector::entryCount() const {
  std::size_t count = 0;
  for (const auto& group : groups_) count += group.second.size();
  return count;
}

}  // namespace agent
}  // namespace zent
