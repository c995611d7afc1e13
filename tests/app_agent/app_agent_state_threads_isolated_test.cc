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
#include "support/recording_app_agent_delegate.h"
#include "support/test_app_agent.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;
using testing::RecordingAppAgentDelegate;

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
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      int last = -1;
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
  for (int g = 0; g < kGenerations; ++g) state.updateNamingConfiguration(uniformRules(g), &delegate);
  done.store(true, std::memory_order_release);
  for (auto& reader : readers) reader.join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(loads.load(), 0);
  EXPECT_EQ(delegate.namingChanges, kGenerations) << "every generation updates the POCO rules";
  EXPECT_EQ(state.namingRules()->rules().rules(0).priority(), kGenerations - 1);
}

}  // namespace
}  // namespace agent
}  // namespace zent
