#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AppAgentConfigRequest.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/guid.h"
#include "agent/log.h"
#include "app_agent/app_agent.h"
#include "app_agent/app_agent_state.h"
#include "app_agent/diagnostics/instance_tracker.h"
#include "app_agent/snapshots/snapshot_collection_state.h"
#include "app_agent/snapshots/snapshot_manager.h"
#include "app_agent/transactions/business_transaction.h"
#include "app_agent/transactions/business_transaction_context.h"
#include "app_agent/transactions/business_transaction_registry.h"
#include "support/app_agent_operations_fixture.h"
#include "support/registered_transactions.h"

namespace zent {
namespace agent {
namespace {

using com::corvanthine::ee::dto::pb::ProcessSnapshotBTCalls;

class AppAgentProcessSnapshotsTest : public testing::AppAgentOperationsTest {
 protected:
  // Registers A (11) and B (12): each is seen once, before any process
  // snapshot runs.
  void registerAandB() {
    finish("A", 1000);
    finish("B", 1000);
    testing::registerTransactions(*agent_->appAgentState(), kWebEntry, kTierId, {{"A", 11}, {"B", 12}});
  }

  void finish(const std::string& name, std::int64_t millis) {
    const TransactionHandle handle = start(name);
    ASSERT_NE(handle, nullptr);
    agent_->setTimeTakenMillisForBusinessTransaction(handle, millis);
    agent_->stopBusinessTransaction(handle);
  }

  SnapshotManager& manager() { return agent_->appAgentState()->snapshotManager(); }

  // The btCalls of the queued process snapshots, oldest snapshot first, each
  // list by business transaction id.
  std::vector<std::vector<ProcessSnapshotBTCalls>> queuedCalls() {
    google::protobuf::RepeatedPtrField<ProcessSnapshotData> psds;
    manager().movePendingProcessSnapshots(psds);
    std::vector<std::vector<ProcessSnapshotBTCalls>> out;
    for (const auto& psd : psds) {
      std::vector<ProcessSnapshotBTCalls> calls(psd.btcalls().begin(), psd.btcalls().end());
      std::sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) { return a.btid() < b.btid(); });
      out.insert(out.begin(), calls);  // the manager hands them newest first
    }
    return out;
  }

  void queueRequests(const std::vector<std::pair<std::int64_t, std::int32_t>>& requests) {
    zentrovalis::pb::Agent::AgentConfigResponse answer;
    for (const auto& r : requests) {
      auto* request = answer.add_processsnapshotrequests();
      request->set_id(r.first);
      request->set_capturetimeinseconds(r.second);
    }
    manager().addProcessSnapshotRequests(answer);
  }
};

TEST_F(AppAgentProcessSnapshotsTest, TransactionsCountTheirCallsWhileAProcessSnapshotRuns) {
  registerAandB();
  agent_->startProcessSnapshot();
  agent_->startProcessSnapshot();  // no change while running
  EXPECT_TRUE(manager().processSnapshotInProgress_);
  finish("A", 100);
  finish("A", 300);
  finish("B", 50);

  log().clear();
  agent_->addProcessSnapshot(nullptr);
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN, "Passing null process snapshot"));
  EXPECT_TRUE(manager().processSnapshotInProgress_) << "a null snapshot leaves counting on";

  auto psd = std::make_unique<ProcessSnapshotData>();
  const std::string address = hexId(psd.get());
  agent_->addProcessSnapshot(std::move(psd));
  EXPECT_FALSE(manager().processSnapshotInProgress_);
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::DEBUG, "Adding process snapshot " + address));
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::DEBUG,
                        "business transaction A was called 2 times (total time=400ms) during process snapshot"));

  // Counted only while running; each hand-over starts from 0.
  finish("B", 70);
  agent_->addProcessSnapshot(std::make_unique<ProcessSnapshotData>());

  const auto calls = queuedCalls();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(calls[0].size(), 2u);
  EXPECT_EQ(calls[0][0].btid(), 11);
  EXPECT_EQ(calls[0][0].count(), 2);
  EXPECT_EQ(calls[0][0].avgresptime(), 200);
  EXPECT_EQ(calls[0][0].totaltime(), 400);
  EXPECT_EQ(calls[0][1].btid(), 12);
  EXPECT_EQ(calls[0][1].count(), 1);
  EXPECT_EQ(calls[0][1].avgresptime(), 50);
  EXPECT_EQ(calls[0][1].totaltime(), 50);
  EXPECT_TRUE(calls[1].empty());
}

TEST_F(AppAgentProcessSnapshotsTest, TheFlagBelongsToTheStateItWasSetOn) {
  agent_->startProcessSnapshot();
  const auto old = agent_->appAgentState();
  agent_->resetAgentState();
  EXPECT_TRUE(old->snapshotManager().processSnapshotInProgress_);
  EXPECT_FALSE(manager().processSnapshotInProgress_);
}

TEST_F(AppAgentProcessSnapshotsTest, GuidTextsAcceptedOrRefused) {
  const TransactionHandle handle = start();
  const auto context = agent_->lookupTransaction(handle, "test");
  const std::string lower = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {lower, true},
      {"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", true},
      {lower, true},  // duplicates are kept
      {"{" + lower + "}", false},
      {" " + lower, false},
      {lower + " ", false},
      {lower.substr(0, 35), false},  // 31 digits
      {"0a1b2c3d4e5f60718293a4b5c6d7e8f9", false},
      {"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fg", false},
      {"", false},
  };
  std::size_t stored = 0;
  for (const auto& c : cases) {
    log().clear();
    agent_->addProcessSnapshotGuid(handle, c.text);
    if (c.accepted) ++stored;
    EXPECT_EQ(context->processSnapshotGuids().size(), stored) << c.text;
    EXPECT_EQ(log().has(kChannelAgent, LogLevel::DEBUG,
                        "Associating transaction " + hexId(handle) + " with process snapshot " + c.text),
              c.accepted)
        << c.text;
    EXPECT_EQ(log().has(kChannelAgent, LogLevel::WARN,
                        "Passing invalid process snapshot guid {" + c.text + "} to addProcessSnapshotGuid"),
              !c.accepted)
        << c.text;
  }
  for (const GuidBytes& guid : context->processSnapshotGuids()) EXPECT_EQ(guidText(guid), lower);

  // Outside text is logged escaped, on one line.
  log().clear();
  agent_->addProcessSnapshotGuid(handle, "bad\nguid");
  ASSERT_EQ(log().lines().size(), 1u);
  EXPECT_EQ(log().lines()[0].text.find('\n'), std::string::npos);

  // Null and stale handles.
  log().clear();
  agent_->addProcessSnapshotGuid(nullptr, lower);
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN, "Passing null transaction context to addProcessSnapshotGuid"));
  agent_->stopBusinessTransaction(handle);
  agent_->addProcessSnapshotGuid(handle, lower);
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::WARN,
                        "Passing invalid transaction context " + hexId(handle) + " to addProcessSnapshotGuid"));
  EXPECT_EQ(context->processSnapshotGuids().size(), stored);
}

TEST_F(AppAgentProcessSnapshotsTest, ControllerRequestsComeOldestFirstWithTheirIdsLowBits) {
  std::int32_t id = -7;
  std::int32_t seconds = -8;
  EXPECT_FALSE(agent_->getUserProcessSnapshotRequest(id, seconds));
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::DEBUG, "No pending process snapshot requests"));
  EXPECT_EQ(id, -7);
  EXPECT_EQ(seconds, -8);

  queueRequests({{3, 10}, {3000000000LL, 20}});
  ASSERT_TRUE(agent_->getUserProcessSnapshotRequest(id, seconds));
  EXPECT_EQ(id, 3);
  EXPECT_EQ(seconds, 10);
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::DEBUG, "Starting process snapshot request 3 for 10 seconds"));
  ASSERT_TRUE(agent_->getUserProcessSnapshotRequest(id, seconds));
  EXPECT_EQ(id, static_cast<std::int32_t>(3000000000LL - 4294967296LL));
  EXPECT_EQ(seconds, 20);
  EXPECT_FALSE(agent_->getUserProcessSnapshotRequest(id, seconds));
  EXPECT_EQ(seconds, 20);
}

TEST_F(AppAgentProcessSnapshotsTest, InstanceTrackingIsOffUntilTheControllerTurnsItOn) {
  const std::vector<InstanceRecord> records = {{false, "Order", 3, 96}};
  EXPECT_FALSE(agent_->getInstanceTrackingConfig());
  agent_->addInstanceData(records);
  EXPECT_TRUE(log().has(kChannelAgent, LogLevel::DEBUG,
                        "Instance tracking reported, but instance tracking is not enabled!"));
  EXPECT_EQ(agent_->appAgentState()->instanceTracker().pendingSize(), 0u);

  agent_->appAgentState()->nodePropertiesManager().updateProperty("enable-instance-monitoring", "1");
  EXPECT_TRUE(agent_->getInstanceTrackingConfig());
  agent_->addInstanceData(records);
  EXPECT_EQ(agent_->appAgentState()->instanceTracker().pendingSize(), 1u);

  agent_->resetAgentState();
  EXPECT_FALSE(agent_->getInstanceTrackingConfig()) << "a new state starts with the default";
}

TEST_F(AppAgentProcessSnapshotsTest, EachTimerTickIsOneMinuteOfTransactionsWithAnInterval) {
  registerAandB();
  auto& registry = agent_->appAgentState()->businessTransactionRegistry();
  BusinessTransactionRegistry::TransactionConfiguration everyTwoMinutes;
  everyTwoMinutes.mutable_policy()->set_collectsnapshotforeverynminutesenabled(true);
  everyTwoMinutes.mutable_policy()->set_minutefrequency(2);
  const auto a = registry.findTransactionById(11);
  const auto b = registry.findTransactionById(12);
  ASSERT_TRUE(a && b);
  registry.applyTransactionConfiguration(*a, everyTwoMinutes);

  agent_->updatePeriodicSnapshotTimers();
  EXPECT_FALSE(a->snapshotCollectionState().isPeriodicSnapshotDue());
  agent_->updatePeriodicSnapshotTimers();
  EXPECT_TRUE(a->snapshotCollectionState().isPeriodicSnapshotDue());
  EXPECT_FALSE(b->snapshotCollectionState().isPeriodicSnapshotDue());
}

// The host's process-snapshot callback calls back into the agent while an
// error operation is still running.
class CallingBackDelegate : public testing::RecordingAppAgentDelegate {
 public:
  void startProcessSnapshot() override {
    RecordingAppAgentDelegate::startProcessSnapshot();
    if (onProcessSnapshot) onProcessSnapshot();
  }
  std::function<void()> onProcessSnapshot;
};

TEST_F(AppAgentProcessSnapshotsTest, AProcessSnapshotCallbackMayCallBackIn) {
  CallingBackDelegate delegate;
  auto logger = std::make_unique<testing::CapturingLogger>();
  logger->setMinLevel(LogLevel::TRACE);
  testing::TestAppAgent agent(delegate, http_, testing::testAppAgentInfo(), std::move(logger));
  initialise(*agent.appAgentState());

  const TransactionHandle handle = agent.startBusinessTransaction("/orders", kWebEntry, "");
  ASSERT_NE(handle, nullptr);
  const auto context = agent.lookupTransaction(handle, "test");
  context->setSnapshotRequired();
  delegate.onProcessSnapshot = [&] {
    agent.startProcessSnapshot();
    agent.addProcessSnapshotGuid(handle, "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
    agent.dropBusinessTransaction(handle);
    agent.addProcessSnapshot(std::make_unique<ProcessSnapshotData>());
  };
  agent.addErrorToTransaction(handle, "TypeError", "boom", 0, true);

  EXPECT_EQ(delegate.core.processSnapshots, 1);
  EXPECT_EQ(context->errorCount(), 1u);
  EXPECT_EQ(context->processSnapshotGuids().size(), 1u);
  EXPECT_EQ(agent.transactionHandleCount(), 0u);
  EXPECT_EQ(agent.appAgentState()->snapshotManager().processSnapshotCount(), 1u);
  EXPECT_FALSE(agent.appAgentState()->snapshotManager().processSnapshotInProgress_);

  // The dropped handle is refused afterwards.
  agent.capturingLogger().clear();
  delegate.onProcessSnapshot = nullptr;
  agent.addErrorToTransaction(handle, "TypeError", "again", 0, true);
  EXPECT_EQ(delegate.core.processSnapshots, 1);
  EXPECT_TRUE(agent.capturingLogger().contains("Passing invalid transaction context " + hexId(handle)));
}

}  // namespace
}  // namespace agent
}  // namespace zent
