#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent/log.h"
#include "agent/node_identity.h"
#include "app_agent/app_agent.h"
#include "app_agent/app_agent_state.h"
#include "app_agent/naming/naming_rules.h"
#include "support/capturing_logger.h"
#include "support/naming_rule_builders.h"
#include "support/recording_app_agent_delegate.h"
#include "support/scripted_http_delegate.h"
#include "support/test_app_agent.h"

namespace zent {
namespace testing {

// An application agent whose state is initialised as after the node's first
// configuration answer: the flag set, the node's ids known and naming rules
// published (full-URI discovery for kWebEntry).
class AppAgentOperationsTest : public ::testing::Test {
 protected:
  static constexpr const char* kWebEntry = "NODEJS_WEB";
  static constexpr std::int64_t kAppId = 5;
  static constexpr std::int64_t kTierId = 12;
  static constexpr const char* kAccount = "acct-1";

  AppAgentOperationsTest() : http_(httpLogger_) { agent_ = makeAgent<TestAppAgent>(); }

  // An initialised agent of a TestAppAgent subclass, logging at TRACE.
  template <typename A>
  std::unique_ptr<A> makeAgent() {
    auto logger = std::make_unique<CapturingLogger>();
    logger->setMinLevel(agent::LogLevel::TRACE);
    auto agent = std::make_unique<A>(delegate_, http_, testAppAgentInfo(), std::move(logger));
    initialise(*agent->appAgentState());
    return agent;
  }

  void initialise(agent::AppAgentState& state) {
    agent::NodeIdentity& node = state.nodeIdentity();
    node.applicationId = kAppId;
    node.componentId = kTierId;
    node.accountGUID = kAccount;
    auto rules = std::make_unique<agent::NamingRuleArr>(
        naming::ruleArr({naming::discoveryRule({naming::discovery(kWebEntry, naming::fullUri())})}));
    state.updateNamingConfiguration(std::move(rules), &delegate_);
    state.setInitialConfigUpdateReceived(true);
  }

  // A header of this application and account continuing transaction 77.
  static std::string upstreamHeader(const std::string& account = kAccount) {
    return "appId=5*acctguid=" + account + "*btid=77";
  }

  agent::TransactionHandle start(const std::string& name = "/orders", const std::string& header = "") {
    return agent_->startBusinessTransaction(name, kWebEntry, header);
  }

  CapturingLogger& log() { return agent_->capturingLogger(); }

  CapturingLogger httpLogger_;
  ScriptedHttpDelegate http_;
  RecordingAppAgentDelegate delegate_;
  std::unique_ptr<TestAppAgent> agent_;
};

}  // namespace testing
}  // namespace zent
