// The backend registry with the controller's backend rules: which
// properties identify a backend, its name, and its correlation setting.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Config.pb.h"
#include "Instrumentation.pb.h"
#include "app_agent/backends/backend_registry_fixture.h"
#include "app_agent/naming/backend_namer.h"

namespace zent {
namespace agent {
namespace {

// An HTTP rule named by HOST alone.
zentrovalis::pb::Config::BackendConfig hostRule(bool correlationEnabled) {
  zentrovalis::pb::Config::BackendConfig rule;
  rule.set_id("r1");
  rule.set_backendtype("HTTP");
  rule.set_name("hosts");
  rule.set_priority(1);
  rule.set_iscorrelationenabled(correlationEnabled);
  rule.set_isenabled(true);
  auto* naming = rule.add_namingconfigs();
  naming->set_type(zentrovalis::pb::Instrumentation::ExpressionNode::ENTITY);
  naming->mutable_entityvalue()->set_type(zentrovalis::pb::Instrumentation::EntityCollector::IDENTIFYING_PROPERTY);
  naming->mutable_entityvalue()->set_propertyname("HOST");
  return rule;
}

class BackendRulesTest : public BackendRegistryFixture {
 protected:
  void useDefaultRules() {
    BackendRegistry::BackendConfigList rules;
    makeDefaultBackendConfigs(rules);
    registry_.setBackendConfigs(rules);
  }
  void useRule(bool correlationEnabled) {
    BackendRegistry::BackendConfigList rules;
    *rules.Add() = hostRule(correlationEnabled);
    registry_.setBackendConfigs(rules);
  }
  static BackendKey ruled(const std::string& url, const std::string& name = "") {
    return key("HTTP", {{"HOST", "h"}, {"PORT", "80"}, {"URL", url}}, name, true);
  }
};

TEST_F(BackendRulesTest, PropertiesTheRuleIgnoresShareABackend) {
  useDefaultRules();
  const auto a = call(ruled("/a"));
  const auto b = call(ruled("/b"));
  ASSERT_TRUE(a->backend());
  EXPECT_EQ(b->backend(), a->backend());
  EXPECT_FALSE(a->backend()->identifyingProperties().has("URL"));
  EXPECT_TRUE(a->backend()->identifyingProperties().has("HOST"));
  EXPECT_FALSE(a->correlationDisabled());

  // Without rule-based identity every property counts.
  const auto c = call(key("HTTP", {{"HOST", "h"}, {"PORT", "80"}, {"URL", "/a"}}));
  const auto d = call(key("HTTP", {{"HOST", "h"}, {"PORT", "80"}, {"URL", "/b"}}));
  EXPECT_NE(c->backend(), a->backend());
  EXPECT_NE(d->backend(), c->backend());
}

TEST_F(BackendRulesTest, AGivenNameIsTakenOnlyAtTheFirstNaming) {
  useDefaultRules();
  const auto first = call(ruled("/a", "Orders"));
  const auto second = call(ruled("/b", "Billing"));
  ASSERT_TRUE(first->backend());
  EXPECT_EQ(second->backend(), first->backend());
  EXPECT_EQ(first->backend()->displayName(), "Orders");
}

TEST_F(BackendRulesTest, AnUnidentifiedKeyGetsNoBackendAndNoCorrelation) {
  // No rules at all: a DB key that asks for rule-based identity is not
  // identified.
  const auto exitCall = call(key("DB", {{"HOST", "db"}}, "", true));
  EXPECT_FALSE(exitCall->backend());
  EXPECT_TRUE(exitCall->correlationDisabled());
  EXPECT_TRUE(logged(LogLevel::DEBUG, "Could not identify backend of type DB/ with properties {HOST=db }"));
  EXPECT_TRUE(logged(LogLevel::DEBUG, "Could not associate exitcall " + hexId(exitCall.get()) +
                                          " with backend, exit call disabled"));
  EXPECT_EQ(registry_.backendCount(), 0u);
}

TEST_F(BackendRulesTest, TheRulesCorrelationSettingReachesExistingBackends) {
  useRule(true);
  const auto on = call(ruled("/a"));
  ASSERT_TRUE(on->backend());
  EXPECT_FALSE(on->correlationDisabled());

  useRule(false);
  const auto off = call(ruled("/a"));
  EXPECT_EQ(off->backend(), on->backend());
  EXPECT_FALSE(on->backend()->correlationEnabled());
  EXPECT_TRUE(off->correlationDisabled());

  // A new backend under that rule starts with correlation off.
  const auto fresh = call(key("HTTP", {{"HOST", "other"}}, "", true));
  ASSERT_TRUE(fresh->backend());
  EXPECT_TRUE(fresh->correlationDisabled());
}

}  // namespace
}  // namespace agent
}  // namespace zent
