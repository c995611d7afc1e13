// The top summary statistics: what a call must be to count, how an entry
// folds calls together, which items a fill sends in which order and with
// which fields, and how destinations become identifiers.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DtoBase.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/node_identity.h"
#include "app_agent/top_summary_stats_collector.h"
#include "support/capturing_logger.h"
#include "support/metric_source_fakes.h"
#include "support/test_agent_state.h"

namespace zent {
namespace agent {
namespace {

using Item = ::com::corvanthine::ee::dto::pb::TopSummaryStatsItem;
using testing::FakeBackend;
using testing::FakeExitCall;

class TopSummaryStatsCollectorTest : public ::testing::Test {
 protected:
  TopSummaryStatsCollectorTest() { state_.nodeIdentity().componentId = 7; }

  void record(const std::string& type, std::int64_t ms, const std::string& to = "57",
              const std::string& detail = "orders", std::int64_t count = 1, const std::string* guid = nullptr) {
    collector_.record(guid, type, detail, to, count, ms);
  }

  std::vector<Item> fill() {
    TopSummaryStatsItemList list;
    collector_.fillRequest(list);
    return {list.topsummarystatsitemlist().begin(), list.topsummarystatsitemlist().end()};
  }

  std::vector<std::string> assertionLines() const {
    std::vector<std::string> lines;
    for (const auto& line : logger_.lines()) {
      if (line.text.rfind("Assertion", 0) == 0) lines.push_back(line.text);
    }
    return lines;
  }

  testing::CapturingLogger logger_;
  testing::TestAgentState state_{logger_};
  std::int64_t now_ = 1700000000000;
  TopSummaryStatsCollector collector_{state_, [this] { return now_; }};
};

// 10 ms for the three database types (exact, case-sensitive), 50 ms for any
// other; a time equal to the threshold counts.
TEST_F(TopSummaryStatsCollectorTest, Thresholds) {
  const struct {
    std::string type;
    std::int64_t ms;
    bool recorded;
  } cases[] = {
      {"HTTP", 49, false}, {"HTTP", 50, true},      {"HTTP", 51, true},      {"DB", 9, false},
      {"DB", 10, true},    {"DB", 11, true},        {"JDBC", 9, false},      {"JDBC", 10, true},
      {"ADODOTNET", 9, false}, {"ADODOTNET", 10, true}, {"db", 10, false},   {"db", 50, true},
      {"DB ", 10, false},  {"CACHE", 10, false},    {"", 49, false},         {"", 50, true},
      {"HTTP", -60, false},
  };
  for (const auto& c : cases) {
    record(c.type, c.ms);
    EXPECT_EQ(c.recorded ? 1u : 0u, fill().size()) << "'" << c.type << "' " << c.ms;
  }
}

TEST_F(TopSummaryStatsCollectorTest, CountsOfZeroOrLessAreIgnored) {
  record("HTTP", 100, "57", "orders", 0);
  record("HTTP", 100, "57", "orders", -4);
  EXPECT_EQ(0u, collector_.entryCount());
  record("HTTP", 100, "57", "orders", 3);
  const auto items = fill();
  ASSERT_EQ(1u, items.size());
  EXPECT_EQ(3, items[0].count());
  EXPECT_EQ(100, items[0].totaltime());  // not multiplied by the count
}

// Minimum and maximum follow the order of arrival: the first call sets both,
// a later one moves the maximum or else the minimum.
TEST_F(TopSummaryStatsCollectorTest, FoldsCallsIntoOneEntry) {
  const struct {
    std::vector<std::int64_t> times;
    std::int64_t count, min, max, total;
  } cases[] = {
      {{60, 100, 20}, 2, 60, 100, 160},
      {{80, 70, 90}, 3, 70, 90, 240},
      {{90, 80, 70}, 3, 70, 90, 240},
      {{70, 80, 90}, 3, 70, 90, 240},
      // A new maximum leaves the minimum alone, even where it would be lower.
      {{100, 200}, 2, 100, 200, 300},
  };
  for (const auto& c : cases) {
    for (const auto ms : c.times) record("HTTP", ms);
    const auto items = fill();
    ASSERT_EQ(1u, items.size());
    EXPECT_EQ(c.count, items[0].count());
    EXPECT_EQ(c.min, items[0].mintime());
    EXPECT_EQ(c.max, items[0].maxtime());
    EXPECT_EQ(c.total, items[0].totaltime());
  }
}

// One entry per destination and detail text within a type.
TEST_F(TopSummaryStatsCollectorTest, EntriesKeyedByDestinationAndDetail) {
  record("HTTP", 100, "57", "orders");
  record("HTTP", 100, "57", "billing");
  record("HTTP", 100, "58", "orders");
  record("HTTP", 100, "57", "orders");
  record("CACHE", 100, "57", "orders");
  EXPECT_EQ(4u, collector_.entryCount());
  EXPECT_TRUE(assertionLines().empty());
}

// Up to 1000 GUIDs per entry in arrival order, a repeat kept once, sent in
// ascending order; a new entry keeps the GUID of its first call.
TEST_F(TopSummaryStatsCollectorTest, SnapshotIds) {
  const std::string first = "zz-first";
  record("HTTP", 100, "57", "orders", 1, &first);
  for (int i = 1499; i >= 0; --i) {
    char guid[16];
    std::snprintf(guid, sizeof guid, "g%04d", i);
    const std::string text = guid;
    record("HTTP", 100, "57", "orders", 1, &text);
    record("HTTP", 100, "57", "orders", 1, &text);
  }
  record("HTTP", 100, "57", "orders");  // no GUID
  const auto items = fill();
  ASSERT_EQ(1u, items.size());
  const auto& ids = items[0].snapshotids();
  ASSERT_EQ(1000, ids.size());
  // Kept: the first GUID and the 999 that arrived next (g1499 down to g0501).
  EXPECT_EQ("g0501", ids.Get(0));
  EXPECT_EQ("g1499", ids.Get(998));
  EXPECT_EQ("zz-first", ids.Get(999));
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(3002, items[0].count());
}

// Per type the ten highest averages, highest first, compared exactly.
TEST_F(TopSummaryStatsCollectorTest, TenHighestAveragesPerType) {
  // Fifteen destinations; destination i has average 100 + 10 * ((i * 7) % 15),
  // reached through different counts.
  for (int i = 0; i < 15; ++i) {
    const std::int64_t average = 100 + 10 * ((i * 7) % 15);
    const std::string to = std::to_string(i);
    for (int n = 0; n <= i % 3; ++n) record("HTTP", average, to);
  }
  // Averages that differ only in a fraction: 301/3 (100.33) above 100, below
  // 201/2 (100.5).
  record("DB", 100, "900");
  record("DB", 100, "900");
  record("DB", 101, "900");
  record("DB", 100, "901");
  record("DB", 100, "902");
  record("DB", 101, "902");

  const auto items = fill();
  ASSERT_EQ(13u, items.size());
  EXPECT_EQ(902, items[0].toidentifier().componentid());
  EXPECT_EQ(900, items[1].toidentifier().componentid());
  EXPECT_EQ(901, items[2].toidentifier().componentid());
  for (std::size_t i = 3; i < items.size(); ++i) {
    EXPECT_EQ("HTTP", items[i].type());
    const double average = static_cast<double>(items[i].totaltime()) / items[i].count();
    EXPECT_EQ(240 - 10 * static_cast<int>(i - 3), average) << i;
  }
  EXPECT_TRUE(assertionLines().empty());
  EXPECT_EQ(0u, collector_.entryCount());
}

// Huge caller-set times: sums stop at the int64 range, averages whose
// cross-products leave 64 bits still order exactly, and the 32-bit fields
// are clamped, not wrapped.
TEST_F(TopSummaryStatsCollectorTest, HugeTimesOrderExactlyAndClamp) {
  const std::int64_t big = std::int64_t{1} << 62;
  record("HTTP", big, "1");
  record("HTTP", big, "1");  // the total saturates: average just under 2^62
  for (int i = 0; i < 3; ++i) record("HTTP", big / 2, "2");
  record("HTTP", 3000000000LL, "3");
  const auto items = fill();
  ASSERT_EQ(3u, items.size());
  EXPECT_EQ(1, items[0].toidentifier().componentid());
  EXPECT_EQ(INT64_MAX, items[0].totaltime());
  EXPECT_EQ(INT32_MAX, items[0].maxtime());
  EXPECT_EQ(INT32_MAX, items[0].mintime());
  EXPECT_EQ(2, items[0].count());
  EXPECT_EQ(2, items[1].toidentifier().componentid());
  EXPECT_EQ(3, items[2].toidentifier().componentid());
  EXPECT_EQ(INT32_MAX, items[2].maxtime());
  EXPECT_EQ(3000000000LL, items[2].totaltime());
  EXPECT_TRUE(assertionLines().empty());
}

TEST_F(TopSummaryStatsCollectorTest, GroupsInAscendingTypeOrder) {
  record("HTTP", 100);
  record("DB", 100);
  record("CACHE", 100);
  record("Cache", 100);
  std::vector<std::string> types;
  for (const auto& item : fill()) types.push_back(item.type());
  EXPECT_EQ((std::vector<std::string>{"CACHE", "Cache", "DB", "HTTP"}), types);
}

// The fields of an item; what is not listed stays unset.
TEST_F(TopSummaryStatsCollectorTest, ItemFields) {
  const std::string guidB = "b-guid", guidA = "a-guid";
  now_ = 1700000060000;
  TopSummaryStatsCollector collector(state_, [this] { return now_; });
  now_ += 30000;
  collector.record(&guidB, "HTTP", "orders-service", "App:44", 1, 80);
  collector.record(&guidA, "HTTP", "orders-service", "App:44", 1, 60);
  state_.nodeIdentity().componentId = 12;  // read at fill time

  TopSummaryStatsItemList list;
  collector.fillRequest(list);
  ASSERT_EQ(1, list.topsummarystatsitemlist_size());
  const Item& item = list.topsummarystatsitemlist(0);
  EXPECT_EQ("HTTP", item.type());
  EXPECT_EQ("orders-service", item.detailstring());
  ASSERT_TRUE(item.has_rolluptype());
  EXPECT_EQ(0, item.rolluptype());
  EXPECT_EQ(1700000060000, item.starttime());
  EXPECT_EQ(80, item.maxtime());
  EXPECT_EQ(60, item.mintime());
  EXPECT_EQ(140, item.totaltime());
  EXPECT_EQ(2, item.count());
  EXPECT_EQ("APPLICATION", item.toidentifier().entitydefinition().entitytype());
  EXPECT_EQ(44, item.toidentifier().entitydefinition().entityid());
  EXPECT_EQ(12, item.fromcomponentid());
  EXPECT_EQ((std::vector<std::string>{"a-guid", "b-guid"}),
            std::vector<std::string>(item.snapshotids().begin(), item.snapshotids().end()));
  EXPECT_FALSE(item.has_id());
  EXPECT_FALSE(item.has_detailstringid());
  EXPECT_FALSE(item.has_snapshotsmerged());
  EXPECT_FALSE(item.has_applicationid());
  EXPECT_FALSE(item.has_applicationcomponentid());
  EXPECT_FALSE(item.has_applicationcomponentnodeid());
  EXPECT_EQ(1700000090000, collector.windowStart());
}

// Every fill clears the list and all entries and moves the window start, an
// empty one included.
TEST_F(TopSummaryStatsCollectorTest, EachFillStartsANewWindow) {
  EXPECT_EQ(1700000000000, collector_.windowStart());
  TopSummaryStatsItemList list;
  list.add_topsummarystatsitemlist()->set_type("stale");
  now_ += 60000;
  collector_.fillRequest(list);
  EXPECT_EQ(0, list.topsummarystatsitemlist_size());
  EXPECT_EQ(1700000060000, collector_.windowStart());

  record("HTTP", 100);
  now_ += 60000;
  auto items = fill();
  ASSERT_EQ(1u, items.size());
  EXPECT_EQ(1700000060000, items[0].starttime());
  EXPECT_EQ(1700000120000, collector_.windowStart());

  // Nothing survives the fill.
  EXPECT_TRUE(fill().empty());
  record("HTTP", 70);
  items = fill();
  ASSERT_EQ(1u, items.size());
  EXPECT_EQ(1, items[0].count());
  EXPECT_EQ(70, items[0].mintime());
}

TEST_F(TopSummaryStatsCollectorTest, ToIdentifier) {
  struct Case {
    std::string text;
    const char* entityType;  // null: no entity definition
    std::int64_t entityId, unresolvedId, componentId;
    int componentIdentifier;  // -1: unset
  };
  const Case cases[] = {
      {"App:44", "APPLICATION", 44, 0, 0, -1},
      {"App:8589934592", "APPLICATION", 8589934592LL, 0, 0, -1},
      {"App:", "APPLICATION", 0, 0, 0, -1},
      {"App", "APPLICATION", 0, 0, 0, -1},
      {"{[UNRESOLVED][123]}", nullptr, 0, 123, 0, 0},
      {"{[UNRESOLVED][4294967297]}", nullptr, 0, 4294967297LL, 0, 0},
      {"{[UNRESOLVED][-5]}", nullptr, 0, -5, 0, 0},
      {"57", nullptr, 0, 0, 57, 1},
      {"  +57x", nullptr, 0, 0, 57, 1},
      {"-12", nullptr, 0, 0, -12, 1},
      {"9223372036854775807", nullptr, 0, 0, INT64_MAX, 1},
      {"99999999999999999999", nullptr, 0, 0, INT64_MAX, 1},
      {"ExApp:31", nullptr, 0, 0, 0, 1},
      {"", nullptr, 0, 0, 0, 1},
  };
  for (const auto& c : cases) {
    TransactionFlowItemIdentifier identifier;
    TopSummaryStatsCollector::toIdentifier(c.text, identifier);
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.entityType != nullptr, identifier.has_entitydefinition());
    if (c.entityType != nullptr) {
      EXPECT_EQ(c.entityType, identifier.entitydefinition().entitytype());
      EXPECT_EQ(c.entityId, identifier.entitydefinition().entityid());
    }
    EXPECT_EQ(c.unresolvedId, identifier.unresolvedbackendcallid());
    EXPECT_EQ(c.componentId, identifier.componentid());
    EXPECT_EQ(c.componentIdentifier >= 0, identifier.has_componentidentifier());
    if (c.componentIdentifier >= 0) {
      EXPECT_EQ(c.componentIdentifier == 1, identifier.componentidentifier());
    }
  }
}

// A stopped call with a destination records the backend's exit type and
// display name; anything else records nothing.
TEST_F(TopSummaryStatsCollectorTest, RecordExitCall) {
  FakeBackend backend(state_.metricRegistry());
  backend.exitType = "DB";
  backend.name = "orders-db";
  backend.registered(123);
  const std::string guid = "snap";

  FakeExitCall stopped(&backend, 10);
  collector_.recordExitCall(&guid, stopped);
  FakeExitCall running(&backend, 500);
  running.stopped = false;
  collector_.recordExitCall(&guid, running);
  FakeExitCall noBackend(nullptr, 500);
  collector_.recordExitCall(&guid, noBackend);

  FakeBackend invalid(state_.metricRegistry());
  invalid.registered(5);
  invalid.backendState = BackendState::INVALID;
  FakeExitCall toInvalid(&invalid, 500);
  collector_.recordExitCall(nullptr, toInvalid);

  FakeBackend withoutId(state_.metricRegistry());
  withoutId.registered(0);
  FakeExitCall toUnregistered(&withoutId, 500);
  collector_.recordExitCall(nullptr, toUnregistered);

  const auto items = fill();
  ASSERT_EQ(1u, items.size());
  EXPECT_EQ("DB", items[0].type());
  EXPECT_EQ("orders-db", items[0].detailstring());
  EXPECT_EQ(123, items[0].toidentifier().unresolvedbackendcallid());
  EXPECT_EQ(1, items[0].count());
  EXPECT_EQ(10, items[0].totaltime());
  ASSERT_EQ(1, items[0].snapshotids_size());
  EXPECT_EQ("snap", items[0].snapshotids(0));
}

}  // namespace
}  // namespace agent
}  // namespace zent
