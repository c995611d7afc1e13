// The backend registry on the exit-call road: the discovery limit, identity
// and naming, what each association does to the exit call's correlation, the
// overflow table, the rule list and the deletion of backends.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Config.pb.h"
#include "agent/metrics/metric_container.h"
#include "app_agent/metrics/backend_metrics.h"
#include "app_agent/backends/backend_overflow_handler.h"
#include "app_agent/backends/backend_overflow_metric_container.h"
#include "app_agent/backends/backend_registry_fixture.h"

namespace zent {
namespace agent {
namespace {

using BackendRegistryTest = BackendRegistryFixture;

// The registry hands out local ids from 0 upwards in order of discovery. They are separate from
// the ids the controller gives later, so a backend waiting for its registration is looked up here
// by local id 0.
TEST_F(BackendRegistryTest, NewBackendsGetTheNextLocalIdAndWaitForRegistration) {
  const auto a = call(http("a"));
  const auto b = call(http("b"));
  ASSERT_TRUE(a->backend() && b->backend());
  EXPECT_EQ(a->backend()->id(), 0);
  EXPECT_EQ(b->backend()->id(), 1);
  EXPECT_EQ(a->backend()->displayName(), "a");
  // A Backend built directly starts with correlation off, so this flag shows that the registry
  // switched it on for a normal backend found without rules.
  EXPECT_TRUE(a->backend()->correlationEnabled());
  EXPECT_FALSE(a->correlationDisabled());
  EXPECT_TRUE(registry_.isPendingRegistration(0));
  EXPECT_TRUE(registry_.hasObjectsToRegister());
  // Each property is followed by a space in this text, so the space before the closing brace is
  // part of the expected line.
  EXPECT_TRUE(logged(LogLevel::INFO, "Created backend a of type HTTP/ with properties {HOST=a PORT=80 }"));
  // The record sent for registration.
  const auto& info = a->backend()->info();
  EXPECT_EQ(info.displayname(), "a");
  EXPECT_EQ(info.resolutioninfo().exitpointtype(), "HTTP");
  ASSERT_EQ(info.resolutioninfo().properties_size(), 2);
  EXPECT_EQ(info.resolutioninfo().properties(0).name(), "HOST");
  // The parent entry carries the controller's id for the backend, and no answer has supplied one
  // yet.
  EXPECT_FALSE(info.has_parent());

  // Ids are never reused, also not after a backend left the registry.
  registrationAnswer(List::UNREGISTERED, record(*b->backend(), 0));
  // The UNREGISTERED answer took b out of the registry, so the same properties are discovered
  // afresh. Ids 0 and 1 are spent, which makes the new one 2.
  EXPECT_EQ(call(http("b"))->backend()->id(), 2);
}

// Each row gets its own state, queue and registry, because the discovery count and the backends
// found would otherwise carry over from row to row.
TEST_F(BackendRegistryTest, TheDiscoveryLimit) {
  struct Case {
    const char* limit;
    int existing;  // backends discovered before the new key
    // True when the new key gets a backend of its own, false when it lands on the shared overflow
    // backend.
    bool created;
  };
  // A key is created while the count is below the limit. With limit 3, two existing backends leave
  // room for a third, but three do not; with limit 0 the very first key overflows.
  const Case cases[] = {
      {"3", 2, true},     {"3", 3, false}, {"0", 0, false},
      {"-5", 3, true},    // a negative limit reads as the default, 300
      {"300", 299, true}, {"300", 300, false},
  };
  for (const Case& c : cases) {
    testing::CapturingLogger logger;
    testing::TestAgentState state(logger);
    bool enabled = true;
    BackendResolutionQueue queue(logger);
    BackendRegistry registry(state, enabled, queue);
    // The registry already exists when the property is set, so the limit has to follow the
    // property and cannot be fixed at construction.
    state.nodePropertiesManager().updateProperty("max-discovered-backends", c.limit);
    for (int i = 0; i < c.existing; ++i) registry.findOrCreateBackend(http("h" + std::to_string(i)));
    const auto backend = registry.findOrCreateBackend(http("new"));
    // Going over the limit does not give null: the caller gets the overflow backend for the exit
    // type, so both outcomes pass this check.
    ASSERT_TRUE(backend);
    EXPECT_EQ(!backend->overflow(), c.created) << c.limit << " " << c.existing;
    EXPECT_EQ(backend->displayName(), c.created ? "new" : "All other traffic for HTTP") << c.limit;
  }
}

// Two rules meet here: the limit applies to new keys only, and resolved backends stop counting
// against it while registered ones go on counting.
TEST_F(BackendRegistryTest, AtTheLimitExistingKeysAreFoundAndAResolutionMakesRoom) {
  setLimit("2");
  const auto a = call(http("a"));
  const auto b = call(http("b"));
  const auto c = call(http("c"));
  ASSERT_TRUE(c->backend());
  EXPECT_TRUE(c->backend()->overflow());
  EXPECT_TRUE(c->correlationDisabled());
  EXPECT_FALSE(c->disabledWithBackend());  // disabled before the backend is attached
  // The overflow backend is pending too: the count passes the limit.
  EXPECT_EQ(registry_.discoveryCount(), 3u);

  // The count is now 3 against a limit of 2, yet a is still found. The lookup by key has to come
  // before the limit check, or known backends would turn into overflow traffic.
  const auto again = call(http("a"));
  EXPECT_EQ(again->backend(), a->backend());
  EXPECT_FALSE(again->correlationDisabled());

  // Resolving a and registering b: b still counts, a and the overflow
  // backend's resolution make room for one.
  registrationAnswer(List::RESOLVED, record(*a->backend(), 10, 5));
  registrationAnswer(List::REGISTERED, record(*b->backend(), 11));
  registrationAnswer(List::RESOLVED, record(*c->backend(), 12, 5));
  // The count goes from 3 to 2 when a is resolved, stays at 2 when b is merely registered, and
  // drops to 1 when the overflow backend is resolved.
  EXPECT_EQ(registry_.discoveryCount(), 1u);
  const auto d = call(http("d"));
  EXPECT_FALSE(d->backend()->overflow());
  // Creating d raised the count from 1 to 2, which is the limit again, so e overflows.
  EXPECT_TRUE(call(http("e"))->backend()->overflow());
}

// HOST and PORT make up the identity here and the name does not, so the second call finds the
// first backend and its own name is ignored.
TEST_F(BackendRegistryTest, ANameGivenLaterDoesNotRenameABackend) {
  const auto first = call(http("a", "Orders"));
  const auto second = call(http("a", "Billing"));
  EXPECT_EQ(second->backend(), first->backend());
  EXPECT_EQ(first->backend()->displayName(), "Orders");
}

TEST_F(BackendRegistryTest, InvalidAndOverflowBackendsDisableCorrelation) {
  const auto valid = call(http("a"));
  ASSERT_TRUE(valid->backend());
  // The controller declared it invalid while it was still held.
  valid->backend()->update(record(*valid->backend(), 10), BackendState::INVALID);
  // The invalid backend is still found under its key. The registry then refuses it and attaches
  // nothing, and it does not discover a replacement.
  const auto invalid = call(http("a"));
  EXPECT_FALSE(invalid->backend());
  EXPECT_TRUE(invalid->correlationDisabled());
  // The id in this warning is the controller's 10 from the record, not the local id 0.
  EXPECT_TRUE(logged(LogLevel::WARN, "Backend id: 10, name: a is invalid"));

  setLimit("0");
  // Overflow differs from the invalid case above: the exit call does get a backend, so its metrics
  // have somewhere to go, and only correlation is switched off.
  const auto overflowed = call(http("b"));
  ASSERT_TRUE(overflowed->backend());
  EXPECT_TRUE(overflowed->correlationDisabled());
  EXPECT_FALSE(overflowed->backend()->correlationEnabled());
}

TEST_F(BackendRegistryTest, CollectsTheOverflowContainerThenNonEmptyBackendMetrics) {
  std::vector<metrics::MetricContainer*> containers;
  registry_.collectMetricContainers(containers);
  // The overflow container is handed over even when no backend exists, and it comes first, so the
  // tests below can rely on index 0.
  ASSERT_EQ(containers.size(), 1u);
  EXPECT_EQ(containers[0], &registry_.overflowMetrics());

  const auto a = call(http("a"));
  call(http("b"));
  // One READ call reaches both the READ metrics and the overall metrics of a. With the overflow
  // container that makes three; b has no calls and adds nothing.
  a->backend()->recordExitCall(metrics::READ, 12, false, -1);
  containers.clear();
  registry_.collectMetricContainers(containers);
  ASSERT_EQ(containers.size(), 3u);
  EXPECT_EQ(containers[1], a->backend()->metricsFor(metrics::READ));
  // NUM_METRIC_CATEGORIES doubles as the index of the overall metrics, which follow the single
  // categories in the collected order.
  EXPECT_EQ(containers[2], a->backend()->metricsFor(metrics::NUM_METRIC_CATEGORIES));
}

// --- Overflow --------------------------------------------------------------------

class BackendOverflowTest : public BackendRegistryFixture {
 protected:
  // With a limit of 0 no key gets a backend of its own, so each test in this group starts in
  // overflow from its first call.
  void SetUp() override { setLimit("0"); }
  // Reads how many samples the metric received, not their sum, which equals the number of
  // overflowed calls as long as each one reports once.
  std::int64_t unmonitoredCalls() const {
    return registry_.overflowMetrics().unmonitoredCalls().metric().sampleCount();
  }
  // Gives null for a name without a record, so a test has to check the result before it reads the
  // count.
  const DroppedBackend* dropped(const std::string& name) const {
    const auto& table = registry_.overflowHandler().droppedBackends();
    const auto found = table.find(name);
    return found == table.end() ? nullptr : &found->second;
  }
};

TEST_F(BackendOverflowTest, CallsAreCountedPerNameAndShareOneBackendPerExitType) {
  // The overflow metrics are registered only once something has overflowed; the same check after
  // the three calls below gives true.
  EXPECT_FALSE(registry_.overflowMetrics().registered());
  const auto first = call(http("one"));
  const auto second = call(http("two"));
  const auto third = call(http("three"));
  for (const char* name : {"one", "two", "three"}) {
    // Every name has a counter of its own. A counter shared by all names would have logged 1, 2
    // and 3 here.
    EXPECT_EQ(logger_.count(std::string("Overflow unmonitored backend [") + name + "], count [1]"), 1u) << name;
  }
  EXPECT_EQ(unmonitoredCalls(), 3);
  EXPECT_TRUE(registry_.overflowMetrics().registered());
  EXPECT_EQ(second->backend(), first->backend());
  EXPECT_EQ(third->backend(), first->backend());
  EXPECT_EQ(first->backend()->displayName(), "All other traffic for HTTP");
  // The overflow backend is identified by its own display name, used as a property name and
  // therefore in upper case like other property names.
  EXPECT_TRUE(first->backend()->identifyingProperties().has("ALL OTHER TRAFFIC FOR HTTP"));
  call(http("one"));
  EXPECT_TRUE(logged(LogLevel::INFO, "Overflow unmonitored backend [one], count [2]"));
  ASSERT_TRUE(dropped("one"));
  EXPECT_EQ(dropped("one")->count, 2u);
  EXPECT_EQ(dropped("one")->exitType, "HTTP");

  // Another effective exit type gets its own, found again later.
  const auto db = call(key("DB", {{"HOST", "db"}}, "orders"));
  // The subtype takes the place of the type only for CUSTOM exits, so this call belongs to MONGO
  // traffic, while the next one, with subtype CUSTOM, stays with CUSTOM.
  const auto custom = call(key("CUSTOM", {{"HOST", "m"}}, "mongo", false, "MONGO"));
  const auto plainCustom = call(key("CUSTOM", {{"HOST", "c"}}, "c", false, "CUSTOM"));
  EXPECT_EQ(db->backend()->displayName(), "All other traffic for DB");
  EXPECT_EQ(custom->backend()->displayName(), "All other traffic for MONGO");
  EXPECT_EQ(plainCustom->backend()->displayName(), "All other traffic for CUSTOM");
  EXPECT_EQ(call(key("DB", {{"HOST", "db2"}}, "b"))->backend(), db->backend());
  // One overflow backend each for HTTP, DB, MONGO and CUSTOM. The dropped names live in the
  // handler's table and do not count as backends.
  EXPECT_EQ(registry_.backendCount(), 4u);
}

TEST_F(BackendOverflowTest, FiftyNamesThenTheGenericBucket) {
  // Names h0 to h49 fill the table exactly, so the next call is the first to need the generic
  // bucket.
  for (int i = 0; i < 50; ++i) call(http("h" + std::to_string(i)));
  EXPECT_EQ(registry_.overflowHandler().droppedBackends().size(), 50u);
  call(http("h50"));
  // Once the table is full, a name that already has a record goes to the bucket too. That is why
  // the bucket reaches 2, from h50 and h0, while h0 keeps its count of 1.
  call(http("h0"));
  ASSERT_TRUE(dropped(kGenericOverflowBucket));
  EXPECT_EQ(dropped(kGenericOverflowBucket)->count, 2u);
  EXPECT_EQ(dropped("h0")->count, 1u);
  EXPECT_FALSE(dropped("h50"));
  // The bucket is kept in the same table on top of the 50 names.
  EXPECT_EQ(registry_.overflowHandler().droppedBackends().size(), 51u);
  // The line names the backend given, with the bucket's count.
  EXPECT_TRUE(logged(LogLevel::INFO, "Overflow unmonitored backend [h0], count [2]"));
  // The metric counts calls whatever record they land in: 50 first calls, then h50 and h0 once
  // more.
  EXPECT_EQ(unmonitoredCalls(), 52);
}

TEST_F(BackendOverflowTest, ReportsListEveryRecordEachTime) {
  // With no records a report logs nothing, not even its heading.
  state_.reportOverflows();
  EXPECT_EQ(logger_.count("Dropped Backends:"), 0u);
  call(http("one"));
  call(http("one"));
  state_.reportOverflows();
  // Reporting does not reset the records, so the second report repeats the same count of 2 and
  // does not start from zero.
  state_.reportOverflows();
  EXPECT_EQ(logger_.count("Dropped Backends:"), 2u);
  std::size_t records = 0;
  for (const auto& line : logger_.lines()) {
    if (line.text.rfind("DroppedBackend{Display Name= one, count=2", 0) == 0) ++records;
  }
  EXPECT_EQ(records, 2u);
}

TEST_F(BackendOverflowTest, ALogFailureLeavesCountMetricAndBackendAlone) {
  // Set before the first call, so that logging fails in the middle of the overflow handling. The
  // count, the metric and the returned backend must not depend on the log line getting out.
  logger_.throwOnLog();
  const auto first = call(http("one"));
  ASSERT_TRUE(first->backend());
  EXPECT_EQ(dropped("one")->count, 1u);
  EXPECT_EQ(unmonitoredCalls(), 1);
  EXPECT_EQ(logger_.errors().size(), 1u);
}

// --- Rules ------------------------------------------------------------------------

TEST_F(BackendRegistryTest, RulesAreSortedStablyByPriorityHighestFirst) {
  BackendRegistry::BackendConfigList rules;
  // Rules a and c share priority 5 to show that equal priorities keep their given order. Zero and
  // -3 show that negative values sort below zero, which gives b, a, c, d, f, e.
  const std::pair<const char*, int> given[] = {{"a", 5}, {"b", 10}, {"c", 5}, {"d", 1}, {"e", -3}, {"f", 0}};
  for (const auto& rule : given) {
    auto* config = rules.Add();
    config->set_id(rule.first);
    config->set_priority(rule.second);
  }
  EXPECT_FALSE(registry_.hasBackendConfigs());
  registry_.setBackendConfigs(rules);
  EXPECT_TRUE(registry_.hasBackendConfigs());
  // Reads the registry's list anew at each call, so one lambda serves before and after each change
  // of the rules.
  const auto order = [this] {
    std::string ids;
    for (const auto& config : registry_.backendConfigs()) ids += config.id();
    return ids;
  };
  EXPECT_EQ(order(), "bacdfe");

  // The registry's own list keeps its contents and is only sorted again.
  registry_.setBackendConfigs(registry_.backendConfigs());
  // Here the registry was given a reference to its own list. Clearing the list before copying
  // would have emptied the argument as well, leaving no rules.
  EXPECT_EQ(order(), "bacdfe");
  registry_.setBackendConfigs(BackendRegistry::BackendConfigList());
  EXPECT_FALSE(registry_.hasBackendConfigs());
}

// --- Deletion ----------------------------------------------------------------------

class BackendDeletionTest : public BackendRegistryFixture {
 protected:
  // Deletion goes by the controller's id, as given in a registration answer, and not by the local
  // id. The registry takes a whole list, so a single id is wrapped in one.
  void remove(std::int64_t id) {
    google::protobuf::RepeatedField<std::int64_t> ids;
    ids.Add(id);
    registry_.deleteBackends(ids);
  }
};

TEST_F(BackendDeletionTest, ARegisteredBackendLeavesTheRegistryAndFreesAPlace) {
  setLimit("1");
  const auto a = call(http("a"));
  registrationAnswer(List::REGISTERED, record(*a->backend(), 10));
  // A registered but unresolved backend still takes a place, so a fills the limit of 1 and b has
  // nowhere else to go.
  EXPECT_TRUE(call(http("b"))->backend()->overflow());
  remove(10);
  EXPECT_TRUE(logged(LogLevel::DEBUG, "Looking up backend with id 10 for deletion"));
  EXPECT_TRUE(logged(LogLevel::DEBUG,
                     "Attempting to delete backend with ID 10 of type HTTP/ with properties {HOST=a PORT=80 }"));
  EXPECT_TRUE(logged(LogLevel::INFO, "Deleted backend with id 10"));
  EXPECT_FALSE(registry_.isRegisteredUnresolved(10));
  EXPECT_FALSE(registry_.isKnownBackendId(10));
  // The overflow backend is still pending: the limit of 1 is still passed.
  EXPECT_EQ(registry_.discoveryCount(), 1u);
  // The overflow backend holds one place, so the limit has to rise to 2 before the freed place can
  // be used: 1 is below 2.
  setLimit("2");
  const auto again = call(http("a"));
  // The first exit call still holds the deleted backend, so the two addresses cannot be equal by
  // reuse of memory.
  EXPECT_NE(again->backend(), a->backend());
  EXPECT_FALSE(again->backend()->overflow());
  EXPECT_EQ(a->backend()->state(), BackendState::REGISTERED);  // lives on in its exit call
  EXPECT_EQ(assertions("(iter->get()->backendId() == deletedBackendId)"), 0u);
}

// Deletion searches the registered, unresolved backends. A resolved one is not among them, so the
// log says it was not found, although its id is forgotten all the same.
TEST_F(BackendDeletionTest, AResolvedBackendOnlyLosesItsIdEntry) {
  const auto a = call(http("a"));
  registrationAnswer(List::RESOLVED, record(*a->backend(), 10, 5));
  remove(10);
  EXPECT_TRUE(logged(LogLevel::DEBUG, "Could not find backend to delete with id 10, perhaps was already deleted"));
  EXPECT_FALSE(logger_.contains("Deleted backend"));
  EXPECT_FALSE(registry_.isKnownBackendId(10));
  // The backend stays reachable by its key after its id entry is gone, so calls go on using the
  // same object.
  EXPECT_EQ(call(http("a"))->backend(), a->backend());
  EXPECT_EQ(registry_.findBackendById(10), nullptr);
}

TEST_F(BackendDeletionTest, AnUnknownIdChangesNothing) {
  call(http("a"));
  // Drops the lines from the creation of a, so that the deletion's two lines can be checked by
  // number and position.
  logger_.clear();
  remove(77);
  const auto lines = logger_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "Looking up backend with id 77 for deletion");
  EXPECT_EQ(lines[1].text, "Could not find backend to delete with id 77, perhaps was already deleted");
  EXPECT_EQ(registry_.backendCount(), 1u);
  EXPECT_EQ(registry_.discoveryCount(), 1u);
}

}  // namespace
}  // namespace agent
}  // namespace zent
