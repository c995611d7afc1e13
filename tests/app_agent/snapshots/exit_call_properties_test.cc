/*
 * Checks the helpers that append name and value pairs to an exit call record, and the search for
 * the pair that marks an asynchronous end. Records are filled through the helpers and flattened,
 * so one comparison covers texts, order and count.
 */
#include "app_agent/snapshots/exit_call_properties.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Common.pb.h"
#include "TransactionMonitor.pb.h"

namespace zent {
namespace agent {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A vector and not a map, so that order and repeated names stay visible.
Pairs pairsOf(const com::corvanthine::ee::dto::pb::SnapshotExitCall& record) {
  Pairs pairs;
  for (const auto& p : record.properties()) pairs.emplace_back(p.name(), p.value());
  return pairs;
}

TEST(ExitCallPropertiesTest, AppendsPairsInOrderAndFindsTheAsyncEnd) {
  com::corvanthine::ee::dto::pb::SnapshotExitCall start;
  addStartTimeProperty(start, 1700000000123);
  addAsyncStartProperty(start);
  addExitCallProperty(start, "k", "v");
  EXPECT_EQ(pairsOf(start), (Pairs{{"Start Time", "1700000000123"},
                                   {"Asynchronous", "Yes"},
                                   {"ExitName", "AsyncStart"},
                                   {"k", "v"}}));
  // The start record also has an "ExitName", so the name alone must not count as a match.
  EXPECT_FALSE(hasAsyncEndProperty(start.properties()));

  com::corvanthine::ee::dto::pb::SnapshotExitCall end;
  // A negative time is written out as text like any other, not left out.
  addStartTimeProperty(end, -1);
  addAsyncEndProperty(end);
  EXPECT_EQ(pairsOf(end), (Pairs{{"Start Time", "-1"}, {"Asynchronous", "Yes"}, {"ExitName", "AsyncEnd"}}));
  EXPECT_TRUE(hasAsyncEndProperty(end.properties()));

  // Both texts compare exactly.
  for (const auto& pair : Pairs{{"exitname", "AsyncEnd"}, {"ExitName", "asyncend"}, {"ExitName ", "AsyncEnd"}}) {
    com::corvanthine::ee::dto::pb::SnapshotExitCall other;
    addExitCallProperty(other, pair.first, pair.second);
    EXPECT_FALSE(hasAsyncEndProperty(other.properties())) << pair.first << "=" << pair.second;
  }
}

}  // namespace
}  // namespace agent
}  // namespace zent
