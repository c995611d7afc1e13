// The application agent state across threads: naming rules read on several
// threads while the JavaScript thread publishes new ones, and states reset
// and destroyed while their scheduler thread runs.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Config.pb.h"
#include "app_agent/app_agent_info.h"
#include "app_agent/app_agent_state.h"
#include "app_agent/snapshots/deferred_release_queue.h"
#include "support/capturing_logger.h"
#include "agent/http/agent_controller_session.h"
#include "app_agent/snapshots/slow_transaction_checker.h"
#include "app_agent/transactions/business_transaction_registry.h"
#include "support/fake_slow_request_target.h"
#include "support/recording_app_agent_delegate.h"
#include "support/scripted_http_delegate.h"
#include "support/test_app_agent.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;
using testing::FakeSlowRequestTarget;
using testing::RecordingAppAgentDelegate;
using testing::ScriptedHttpDelegate;
using testing::TestAppAgent;

// Rule arrays whose rules all carry the same priority: a reader checks that
// the array it holds is whole.
std::unique_ptr<NamingRuleArr> uniformRules(int generation) {
  auto rules = std::make_unique<NamingRuleArr>();
  for (int i = 0; i < 8; ++i) {
    auto* rule = rules->add_rules();
    rule->set_priority(generation);
    rule->mutable_txmatchrule()->set_type(zentrovalis::pb::Config::TxMatchRule::CUSTOM);
    auto* custom = rule->mutable_txmatchrule()->mutable_txcustomrule();
    custom->set_txentrypointtype(i % 2 == 0 ? "POCO" : "NODEJS_WEB");
    auto* summary = rule->mutable_summary();
    summary->set_id(std::to_string(i));
    summary->set_type("RULE");
    summary->set_accountid("1");
    summary->set_name("rule" + std::to_string(i));
    summary->set_updatedon(generation);
  }
  return rules;
}

TEST(AppAgentStateThreadsTest, ReadersLoadTheRulesWhileUpdatesSwapThem) {
  CapturingLogger logger;
  logger.setMinLevel(LogLevel::WARN);
  RecordingAppAgentDelegate delegate;
  AppAgentInfo info = testing::testAppAgentInfo();
  AppAgentState state(info, logger, delegate, false, std::make_shared<DeferredReleaseQueue>());

  constexpr int kGenerations = 300;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<long> loads{0};
  std::atomic<int> started{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      int last = -1;
      started.fetch_add(1);
      while (!done.load(std::memory_order_acquire)) {
        const auto rules = state.namingRules();
        loads.fetch_add(1, std::memory_order_relaxed);
        if (!rules) continue;
        const auto& list = rules->rules().rules();
        const int generation = list.size() == 8 ? list.Get(0).priority() : -2;
        for (const auto& rule : list) {
          if (rule.priority() != generation) torn.fetch_add(1);
        }
        if (generation < last) torn.fetch_add(1);  // published arrays only move forward
        last = generation;
      }
    });
  }
  // The updates start once every reader runs, so they overlap the reads.
  while (started.load() < 3) std::this_thread::yield();
  for (int g = 0; g < kGenerations; ++g) state.updateNamingConfiguration(uniformRules(g), &delegate);
  while (loads.load() == 0) std::this_thread::yield();
  done.store(true, std::memory_order_release);
  for (auto& reader : readers) reader.join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(loads.load(), 0);
  EXPECT_EQ(delegate.namingChanges, kGenerations) << "every generation updates the POCO rules";
  EXPECT_EQ(state.namingRules()->rules().rules(0).priority(), kGenerations - 1);
}

// Each state's slow-request timer is armed (one deadline far off, one due at
// once so the scheduler thread is busy) when the agent replaces the state or
// goes itself; the timer's action outlives the registry that armed it.
TEST(AppAgentStateThreadsTest, StatesWithTheSlowRequestTimerArmedAreResetAndDestroyed) {
  CapturingLogger httpLogger;
  ScriptedHttpDelegate http(httpLogger);
  RecordingAppAgentDelegate delegate;
  std::vector<std::shared_ptr<FakeSlowRequestTarget>> targets;
  std::vector<std::weak_ptr<AppAgentState>> states;
  for (int round = 0; round < 8; ++round) {
    auto logger = std::make_unique<CapturingLogger>();
    logger->setMinLevel(LogLevel::WARN);
    TestAppAgent agent(delegate, http, testing::testAppAgentInfo(), std::move(logger));
    for (int reset = 0; reset < 4; ++reset) {
      {
        const auto state = agent.appAgentState();
        states.push_back(state);
        SlowTransactionChecker& checker = state->businessTransactionRegistry().slowTransactionChecker();
        const std::int64_t now = state->controllerSession().now();
        for (const std::int64_t threshold : {60000, 1, 2}) {
          targets.push_back(std::make_shared<FakeSlowRequestTarget>(threshold, now));
          checker.addContext(targets.back());
        }
        EXPECT_NE(checker.scheduledDeadline(), 0);
      }
      agent.resetAgentState();
      EXPECT_TRUE(states.back().expired()) << "nothing else holds a replaced state";
    }
  }
  for (const auto& state : states) EXPECT_TRUE(state.expired());
  EXPECT_EQ(delegate.core.resets, 8 * 4);
}

}  // namespace
}  // namespace agent
}  // namespace zent
