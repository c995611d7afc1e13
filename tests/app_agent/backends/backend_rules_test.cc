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
  // The id, name and priority only have to be present here, because each list built from this rule
  // holds a single entry. The tests vary nothing but the correlation setting.
  zentrovalis::pb::Config::BackendConfig rule;
  rule.set_id("r1");
  rule.set_backendtype("HTTP");
  rule.set_name("hosts");
  rule.set_priority(1);
  rule.set_iscorrelationenabled(correlationEnabled);
  rule.set_isenabled(true);
  // One naming expression that reads the identifying property HOST. PORT and URL do not appear in
  // it, so keys that differ only there come down to the same backend.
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
  // Replaces the whole list instead of adding to it, so a second call leaves one rule in force
  // with the new setting.
  void useRule(bool correlationEnabled) {
    BackendRegistry::BackendConfigList rules;
    *rules.Add() = hostRule(correlationEnabled);
    registry_.setBackendConfigs(rules);
  }
  // The last argument asks for identity by rule, without which the rules would not choose the
  // properties. An empty name leaves the naming to the rule as well.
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
  // The backend keeps only the properties that the rule uses for identity, so its record does not
  // depend on which of the two URLs came first.
  EXPECT_FALSE(a->backend()->identifyingProperties().has("URL"));
  EXPECT_TRUE(a->backend()->identifyingProperties().has("HOST"));
  EXPECT_FALSE(a->correlationDisabled());

  // Without rule-based identity every property counts.
  const auto c = call(key("HTTP", {{"HOST", "h"}, {"PORT", "80"}, {"URL", "/a"}}));
  const auto d = call(key("HTTP", {{"HOST", "h"}, {"PORT", "80"}, {"URL", "/b"}}));
  // This key has the same three properties as the first one, but here all of them count, URL
  // included. The identity {HOST, PORT, URL} is different from {HOST, PORT}, so no backend is
  // shared.
  EXPECT_NE(c->backend(), a->backend());
  EXPECT_NE(d->backend(), c->backend());
}

TEST_F(BackendRulesTest, AGivenNameIsTakenOnlyAtTheFirstNaming) {
  useDefaultRules();
  const auto first = call(ruled("/a", "Orders"));
  const auto second = call(ruled("/b", "Billing"));
  ASSERT_TRUE(first->backend());
  // The URLs differ but the rule drops them, so the second call lands on the backend already named
  // Orders and its own name has no effect.
  EXPECT_EQ(second->backend(), first->backend());
  EXPECT_EQ(first->backend()->displayName(), "Orders");
}

TEST_F(BackendRulesTest, AnUnidentifiedKeyGetsNoBackendAndNoCorrelation) {
  // No rules at all: a DB key that asks for rule-based identity is not
  // identified.
  const auto exitCall = call(key("DB", {{"HOST", "db"}}, "", true));
  // An unidentified key is not treated as overflow: nothing is attached to the exit call, and the
  // registry stays empty, so no place under the discovery limit is used.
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
  // The setting is changed on the backend object that the earlier exit call also holds, without
  // replacing the backend or losing its metrics.
  EXPECT_FALSE(on->backend()->correlationEnabled());
  EXPECT_TRUE(off->correlationDisabled());

  // A new backend under that rule starts with correlation off.
  const auto fresh = call(key("HTTP", {{"HOST", "other"}}, "", true));
  ASSERT_TRUE(fresh->backend());
  EXPECT_TRUE(fresh->correlationDisabled());
}

// Without DEBUG logging a key found before skips the naming: the result
// must stay what the naming gives, through rule changes and removals.
TEST_F(BackendRulesTest, AKnownKeyFollowsRuleChangesAndRemovals) {
  // Both levels go through the same steps with a registry of their own. At TRACE the naming runs
  // for each call, at INFO a known key may skip it, so a stale shortcut shows up as a failure in
  // the INFO round alone.
  for (const LogLevel level : {LogLevel::TRACE, LogLevel::INFO}) {
    SCOPED_TRACE(static_cast<int>(level));
    testing::CapturingLogger logger;
    logger.setMinLevel(level);
    testing::TestAgentState state(logger);
    BackendResolutionQueue queue(logger);
    BackendRegistry registry(state, enabled_, queue);
    // Works on the registry of this round and not on the fixture's. The returned exit call keeps
    // its backend alive, which later steps rely on when they compare old and new backends.
    const auto associate = [&](const BackendKey& k) {
      auto exitCall = std::make_unique<testing::RecordingBackendAssociation>(k);
      registry.associateExitCall(*exitCall);
      return exitCall;
    };
    const auto setRule = [&](bool correlationEnabled) {
      BackendRegistry::BackendConfigList rules;
      *rules.Add() = hostRule(correlationEnabled);
      registry.setBackendConfigs(rules);
    };

    setRule(true);
    const auto first = associate(ruled("/a"));
    ASSERT_TRUE(first->backend());
    // The repeated /a is the case that can take the shortcut. The /b after it is a new key that
    // has to be named, and it must reach the same backend.
    EXPECT_EQ(associate(ruled("/a"))->backend(), first->backend());
    EXPECT_EQ(associate(ruled("/b"))->backend(), first->backend());
    EXPECT_EQ(first->backend()->displayName(), "http://h");

    // New rules: the known key is named again.
    setRule(false);
    // A result remembered from the earlier rules would leave correlation on here, so a change of
    // rules has to make the remembered keys invalid.
    const auto off = associate(ruled("/a"));
    EXPECT_EQ(off->backend(), first->backend());
    EXPECT_TRUE(off->correlationDisabled());
    setRule(true);
    EXPECT_FALSE(associate(ruled("/a"))->correlationDisabled());

    // Unregistered by the controller: the key gets a new backend.
    zentrovalis::pb::Agent::Objects::RegistrationResponse answer;
    *answer.add_unregisteredbackends() = record(*first->backend(), 0);
    // The answer is one message with four lists, of which only the unregistered one is filled, so
    // nothing else changes in this step.
    registry.processRegistrationResponse(answer.resolvedbackends(), answer.registeredbackends(),
                                         answer.unregisteredbackends(), answer.invalidbackends());
    const auto second = associate(ruled("/a"));
    ASSERT_TRUE(second->backend());
    // The first exit call still holds the old backend. That it is alive therefore does not prove a
    // remembered key up to date; its removal from the registry has to count.
    EXPECT_NE(second->backend(), first->backend());
    EXPECT_EQ(associate(ruled("/a"))->backend(), second->backend());

    // Deleted by the controller once registered: a new one again.
    zentrovalis::pb::Agent::Objects::RegistrationResponse registered;
    *registered.add_registeredbackends() = record(*second->backend(), 10);
    registry.processRegistrationResponse(registered.resolvedbackends(), registered.registeredbackends(),
                                         registered.unregisteredbackends(), registered.invalidbackends());
    // Registration alone does not disturb a known key; only the deletion that follows makes it
    // look for a new backend.
    EXPECT_EQ(associate(ruled("/a"))->backend(), second->backend());
    google::protobuf::RepeatedField<std::int64_t> deleted;
    deleted.Add(10);
    registry.deleteBackends(deleted);
    const auto third = associate(ruled("/a"));
    ASSERT_TRUE(third->backend());
    EXPECT_NE(third->backend(), second->backend());

    // Declared invalid while held: the call is still refused.
    third->backend()->update(record(*third->backend(), 11), BackendState::INVALID);
    // The state was changed on the backend itself, past the registry, so the registry had no
    // occasion to drop the key. The state has to be checked at each association.
    const auto refused = associate(ruled("/a"));
    EXPECT_FALSE(refused->backend());
    EXPECT_TRUE(refused->correlationDisabled());

    // A key named by the caller, without rules, the same way.
    const BackendKey named = key("HTTP", {{"HOST", "n"}}, "inventory", false);
    const auto namedFirst = associate(named);
    ASSERT_TRUE(namedFirst->backend());
    EXPECT_EQ(namedFirst->backend()->displayName(), "inventory");
    EXPECT_EQ(associate(named)->backend(), namedFirst->backend());
    zentrovalis::pb::Agent::Objects::RegistrationResponse gone;
    *gone.add_unregisteredbackends() = record(*namedFirst->backend(), 0);
    registry.processRegistrationResponse(gone.resolvedbackends(), gone.registeredbackends(),
                                         gone.unregisteredbackends(), gone.invalidbackends());
    const auto namedSecond = associate(named);
    ASSERT_TRUE(namedSecond->backend());
    // Keys identified without rules have to lose their remembered backend on removal too, although
    // no change of rules is involved.
    EXPECT_NE(namedSecond->backend(), namedFirst->backend());
    EXPECT_EQ(associate(named)->backend(), namedSecond->backend());
  }
}

}  // namespace
}  // namespace agent
}  // namespace zent
