/*
 * Exercises the process snapshot side of the snapshot manager. Requests from a config response are
 * queued until popped, and process snapshots are held until an upload takes them all, with their
 * summaries completed on the way. Both stores are capped, but at opposite ends: a full request
 * queue gives up its oldest entry, while a full snapshot store turns new ones away. Each cap is
 * logged once, however many entries are lost.
 */
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "agent/node_identity.h"
#include "snapshot_manager_fixture.h"

namespace zent {
namespace agent {
namespace {

namespace agentpb = zentrovalis::pb::Agent;

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    const char* old = std::getenv("TZ");
    hadOld_ = old != nullptr;
    // Copied before setenv() runs, which may invalidate the pointer getenv() returned.
    if (hadOld_) old_ = old;
    setenv("TZ", zone, 1);
    // Makes the C library take over the new TZ now; localtime_r(), for one, need not look at it by
    // itself.
    tzset();
  }
  ~ScopedTimeZone() {
    // Tells a TZ that was unset from one that was set but empty, as old_ is empty in both cases.
    if (hadOld_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool hadOld_ = false;
  std::string old_;
};

class ProcessSnapshotsTest : public SnapshotManagerFixture {
 protected:
  // Each pair is a request id, 64 bits wide as in the message, and a capture time in seconds.
  static agentpb::AgentConfigResponse answerWith(std::initializer_list<std::pair<std::int64_t, std::int32_t>> requests) {
    agentpb::AgentConfigResponse answer;
    for (const auto& r : requests) {
      auto* request = answer.add_processsnapshotrequests();
      request->set_id(r.first);
      request->set_capturetimeinseconds(r.second);
    }
    return answer;
  }
};

TEST_F(ProcessSnapshotsTest, RequestsQueuedAsTheyComeAndPoppedOldestFirst) {
  // Values no request here carries, to show that a pop from an empty queue leaves both outputs
  // alone.
  std::int32_t id = -7;
  std::int32_t seconds = -7;
  EXPECT_FALSE(manager().popProcessSnapshotRequest(id, seconds));
  EXPECT_EQ(-7, id);
  EXPECT_EQ(-7, seconds);

  const auto answer = answerWith({{3, 10}});
  manager().addProcessSnapshotRequests(answer);
  manager().addProcessSnapshotRequests(answer);  // never deduplicated
  // Popped ids have 32 bits: of 2^32 + 5 only the low half is left, so 5 comes out below.
  manager().addProcessSnapshotRequests(answerWith({{(std::int64_t{1} << 32) + 5, 20}}));
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG, "process snapshot request id: 3 captureTimeInSeconds: 10"));
  for (const auto& expected : {std::make_pair(3, 10), std::make_pair(3, 10), std::make_pair(5, 20)}) {
    ASSERT_TRUE(manager().popProcessSnapshotRequest(id, seconds));
    EXPECT_EQ(expected.first, id);
    EXPECT_EQ(expected.second, seconds);
  }
  EXPECT_FALSE(manager().popProcessSnapshotRequest(id, seconds));
}

TEST_F(ProcessSnapshotsTest, RequestCapDropsTheOldest) {
  // Ids 0 to 104 go into a queue of 100, so 0 to 4 are dropped and 5 is the oldest one left.
  for (std::int64_t i = 0; i < 105; ++i) manager().addProcessSnapshotRequests(answerWith({{i, 1}}));
  EXPECT_EQ(kMaxProcessSnapshotRequests, manager().processSnapshotRequestCount());
  EXPECT_EQ(5u, manager().droppedProcessSnapshotRequests());
  EXPECT_EQ(1u, logger_.count("100 process snapshot requests are pending; the oldest ones are dropped for new ones"));
  std::int32_t id = 0;
  std::int32_t seconds = 0;
  ASSERT_TRUE(manager().popProcessSnapshotRequest(id, seconds));
  EXPECT_EQ(5, id);
}

TEST_F(ProcessSnapshotsTest, SummaryCompleted) {
  state_.nodeIdentity().applicationId = 1;
  state_.nodeIdentity().componentId = 2;
  state_.nodeIdentity().componentNodeId = 3;
  // Added to the local start time: 1000 + 250 gives the server start time of 1250 below.
  session_.timeSkew = 250;
  manager().setWallClock([] { return std::int64_t{1488722829123}; });  // 2017-03-05 14:07:09 UTC

  struct Case {
    const char* zone;
    bool automatic;
    std::string summary;
  } cases[] = {
      {"UTC0", true, "Triggered automatically by BT snapshot at: 2017-Mar-05 14:07:09"},
      {"UTC0", false, "Triggered by snapshot request at: 2017-Mar-05 14:07:09"},
      {"XYZ+10", false, "Triggered by snapshot request at: 2017-Mar-05 04:07:09"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    // The summary gives local time. In TZ notation a positive offset lies west of UTC, so "XYZ+10"
    // turns 14:07:09 into 04:07:09.
    ScopedTimeZone zone(c.zone);
    auto psd = std::make_unique<ProcessSnapshotData>();
    auto* summary = psd->mutable_processsnapshotdatasummary();
    summary->set_localstarttime(1000);
    summary->set_timetakeninmillisecs(77);
    // The other cases leave the id unset and still read -1 after the upload, so the uploaded id
    // does not tell the two kinds apart.
    if (c.automatic) summary->set_snapshotrequestid(-1);
    // This creates the snapshot data in every case, so its mere presence does not raise the deep
    // dive flag checked below.
    psd->mutable_snapshotdata()->set_compressed(!c.automatic);
    // Called only to create an empty graph, which is enough for the allocation flag.
    if (c.automatic) psd->mutable_allocationdata()->mutable_allocationgraph();
    manager().addProcessSnapshot(std::move(psd));
    // The upload empties the store, so each round finds just its own snapshot in the request.
    const auto request = upload();
    ASSERT_EQ(1, request.psds_size());
    const auto& out = request.psds(0).processsnapshotdatasummary();
    EXPECT_EQ(c.summary, out.summary());
    EXPECT_EQ(-1, out.snapshotrequestid());
    EXPECT_EQ(1, out.applicationid());
    EXPECT_EQ(2, out.applicationcomponentid());
    EXPECT_EQ(3, out.applicationcomponentnodeid());
    EXPECT_EQ(1250, out.serverstarttime());
    EXPECT_EQ(77, out.timetakeninmillisecs());
    EXPECT_EQ(!c.automatic, out.hasdeepdivedata());
    // For an automatic snapshot the flag is left unset, not sent as false.
    EXPECT_EQ(!c.automatic, out.has_hasdeepdivedata());
    EXPECT_EQ(c.automatic, out.hasdeepdiveallocationdata());
    ASSERT_EQ(1, request.psds(0).transactionproperties_size());
    EXPECT_EQ("ProcessID", request.psds(0).transactionproperties(0).name());
    EXPECT_EQ(processInfo_.processId(), request.psds(0).transactionproperties(0).value());
  }
}

TEST_F(ProcessSnapshotsTest, UploadedNewestFirstAfterTransactionSnapshots) {
  for (const char* guid : {"p1", "p2"}) {
    auto psd = std::make_unique<ProcessSnapshotData>();
    psd->mutable_processsnapshotdatasummary()->set_requestguid(guid);
    manager().addProcessSnapshot(std::move(psd));
  }
  manager().addCompletedSnapshot(rsd("r"), {}, false, false, false);
  // The transaction snapshot is held separately and does not count here.
  EXPECT_EQ(2u, manager().processSnapshotCount());
  const auto request = upload();
  ASSERT_EQ(1, request.rsds_size());
  ASSERT_EQ(2, request.psds_size());
  // p2 was added last and leads the list.
  EXPECT_EQ("p2", request.psds(0).processsnapshotdatasummary().requestguid());
  EXPECT_EQ("p1", request.psds(1).processsnapshotdatasummary().requestguid());
  EXPECT_EQ(0u, manager().processSnapshotCount());
}

TEST_F(ProcessSnapshotsTest, ProcessSnapshotCap) {
  // Two more than fit, so exactly two are dropped, with a single message for both.
  for (std::size_t i = 0; i < kMaxHeldProcessSnapshots + 2; ++i) {
    manager().addProcessSnapshot(std::make_unique<ProcessSnapshotData>());
  }
  EXPECT_EQ(kMaxHeldProcessSnapshots, manager().processSnapshotCount());
  EXPECT_EQ(2u, manager().droppedProcessSnapshots());
  EXPECT_EQ(1u, logger_.count("20 process snapshots are waiting for the next upload; further ones are dropped"));
}

}  // namespace
}  // namespace agent
}  // namespace zent
