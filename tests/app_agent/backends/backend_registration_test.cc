// A discovered backend through the controller's answers, called in the order
// the controller exchange calls them: the objects-registration request and
// answer, then the configuration answer's resolved backends, resolutions,
// federated resolutions and tier components. Also what stale table entries
// do.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/protobuf_util.h"
#include "app_agent/backends/backend_registry_fixture.h"

namespace zent {
namespace agent {
namespace {

using BackendRegistrationTest = BackendRegistryFixture;
using ResolvedList = google::protobuf::RepeatedPtrField<zentrovalis::pb::Agent::ResolvedBackendInfo>;
using FederatedList =
    google::protobuf::RepeatedPtrField<com::corvanthine::ee::dto::pb::FederatedResolvedBackendResolution>;

// Filling a request does not take a backend off the pending list, so two fills in a row both carry
// a and b. An answer from the controller is what removes one.
TEST_F(BackendRegistrationTest, PendingBackendsAreRepeatedUntilAnswered) {
  const auto a = call(http("a"));
  call(http("b"));
  // Neither backend has an id from the controller yet, so there is nothing to ask it to resolve.
  EXPECT_TRUE(registry_.backendIdsToResolve().empty());
  EXPECT_EQ(fillRequest().size(), 2u);
  const auto again = fillRequest();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_TRUE(logged(LogLevel::DEBUG,
                     "scheduling backend: " + renderMessageSingleLine(a->backend()->info()) + " for registration"));

  // The registry was constructed with this flag, and flipping it here changes what the next
  // request holds. While it is off nothing is offered for registration, but the pending entries
  // stay for when it is turned on again.
  enabled_ = false;
  EXPECT_TRUE(fillRequest().empty());
  EXPECT_FALSE(registry_.hasObjectsToRegister());
  EXPECT_EQ(registry_.discoveryCount(), 2u);  // still pending and counted
  enabled_ = true;

  // The answer names a alone, so the next request shrinks from two records to one, which is b. The
  // record has id 10 but no component, so a counts as registered but unresolved and 10 becomes an
  // id to resolve.
  registrationAnswer(List::REGISTERED, record(*a->backend(), 10));
  ASSERT_EQ(fillRequest().size(), 1u);
  EXPECT_TRUE(registry_.isRegisteredUnresolved(10));
  EXPECT_EQ(registry_.backendIdsToResolve(), std::vector<std::int64_t>{10});
}

// Each row starts from one freshly discovered, pending backend, applies one or two controller
// answers and then checks the state, the id and every table the backend could sit in.
TEST_F(BackendRegistrationTest, EachAnswerMovesTheBackendBetweenTheTables) {
  struct Expect {
    BackendState state;
    // Also the id used for the two table lookups below. Rows that expect 0 therefore check that no
    // entry was stored under id 0.
    std::int64_t backendId;
    bool pending;
    bool registeredUnresolved;
    bool known;
    // True when looking up the same key returns the same object; false means the registry had let
    // it go and made another.
    bool inRegistry;
  };
  struct Case {
    const char* name;
    std::function<void(BackendRegistryHarness&, const Backend&)> act;
    Expect expect;
    // These lines must be present, but other lines are allowed. An empty list checks no logging at
    // all.
    std::vector<std::pair<LogLevel, std::string>> logs;  // "%r" stands for the backend's record text
  };
  // Configuration answers go straight to the registry's own methods, whereas the registration rows
  // go through registrationAnswer.
  const auto config = [](BackendRegistryHarness& t, const std::function<void(BackendRegistry&)>& apply) {
    apply(t.registry_);
  };
  const Case cases[] = {
      {"registered",
       [](BackendRegistryHarness& t, const Backend& b) { t.registrationAnswer(List::REGISTERED, record(b, 10)); },
       {BackendState::REGISTERED, 10, false, true, true, true},
       {{LogLevel::DEBUG, "registered backend: %r"}}},
      {"registered with a component is resolved",
       [](BackendRegistryHarness& t, const Backend& b) { t.registrationAnswer(List::REGISTERED, record(b, 10, 5)); },
       {BackendState::RESOLVED, 10, false, false, true, true},
       {{LogLevel::DEBUG, "registered backend: %r"}, {LogLevel::DEBUG, "resolved backend: %r"}}},
      {"resolved",
       [](BackendRegistryHarness& t, const Backend& b) {
         // Registering first puts id 10 among the unresolved ones, so the second answer has an
         // entry to move. Its record has component 0, which record() leaves unset, and application
         // 3, so a destination application without a component is enough here.
         t.registrationAnswer(List::REGISTERED, record(b, 10));
         t.registrationAnswer(List::RESOLVED, record(b, 10, 0, 3));
       },
       {BackendState::RESOLVED, 10, false, false, true, true},
       {{LogLevel::DEBUG, "resolved backend: %r"}}},
      {"unregistered",
       [](BackendRegistryHarness& t, const Backend& b) {
         // The backend needs its id before it can be unregistered from the known ids. Afterwards
         // it still carries id 10 itself, but no table lists it and its key no longer finds it.
         t.registrationAnswer(List::REGISTERED, record(b, 10));
         t.registrationAnswer(List::UNREGISTERED, record(b, 10));
       },
       {BackendState::UNREGISTERED, 10, false, false, false, false},
       {{LogLevel::DEBUG, "unregistered backend: %r"}}},
      {"invalid",
       [](BackendRegistryHarness& t, const Backend& b) { t.registrationAnswer(List::INVALID, record(b, 10)); },
       {BackendState::INVALID, 10, false, false, false, false},
       {{LogLevel::DEBUG, "invalidated backend: %r"}}},
      {"record without resolution info",
       [](BackendRegistryHarness& t, const Backend& b) {
         Info info = record(b, 10);
         // The record still carries id 10, but without resolution info it cannot be matched to a
         // backend. The answer is skipped with a warning, and the backend keeps id 0 and stays
         // pending.
         info.clear_resolutioninfo();
         t.registrationAnswer(List::REGISTERED, info);
       },
       {BackendState::UNREGISTERED, 0, true, false, false, true},
       {{LogLevel::WARN, "Backend a has no resolution info"}}},
      {"configuration resolved backend 42",
       [config](BackendRegistryHarness& t, const Backend& b) {
         // The backend has no id yet, so entry 42 has to be matched by its resolution info. The
         // match gives it the id and ends the pending state, but leaves it REGISTERED rather than
         // RESOLVED, since no component came with it.
         ResolvedList list;
         auto* entry = list.Add();
         entry->set_backendid(42);
         entry->mutable_noderesolutioninfo()->CopyFrom(b.info().resolutioninfo());
         list.Add()->set_backendid(43);  // no resolution info
         config(t, [&](BackendRegistry& r) { r.processResolvedBackends(list); });
       },
       {BackendState::REGISTERED, 42, false, true, true, true},
       {{LogLevel::WARN, "Resolved backend 43 has no resolution info"}}},
      {"resolution not yet resolved",
       [config](BackendRegistryHarness& t, const Backend& b) {
         // An id without a component or application is no resolution. Even the id 10 is not taken
         // over, and the backend stays pending.
         BackendRegistry::BackendInfoList list;
         *list.Add() = record(b, 10);
         config(t, [&](BackendRegistry& r) { r.processResolution(list); });
       },
       {BackendState::UNREGISTERED, 0, true, false, false, true},
       {{LogLevel::DEBUG, "backend %r is not yet resolved by controller"}}},
      {"resolution of a registered backend",
       [config](BackendRegistryHarness& t, const Backend& b) {
         // Same call as in the row above, but now the record has component 5, so the backend
         // leaves the unresolved ids and becomes RESOLVED while staying known under 10.
         t.registrationAnswer(List::REGISTERED, record(b, 10));
         BackendRegistry::BackendInfoList list;
         *list.Add() = record(b, 10, 5);
         config(t, [&](BackendRegistry& r) { r.processResolution(list); });
       },
       {BackendState::RESOLVED, 10, false, false, true, true},
       {{LogLevel::DEBUG, "resolved backend: %r"}}},
      {"federated without an application",
       [config](BackendRegistryHarness& t, const Backend& b) {
         FederatedList list;
         auto* entry = list.Add();
         *entry->mutable_unresolvedbackendcallinfo() = record(b, 10);
         // An account alone does not make the backend federated; the next row sets an application
         // id and does. The backend stays pending with id 0.
         entry->mutable_federatedbackendresolution()->set_acctguid("g");
         list.Add()->mutable_federatedbackendresolution()->set_appid("9");  // no record: skipped
         config(t, [&](BackendRegistry& r) { r.processFederatedResolution(list); });
       },
       {BackendState::UNREGISTERED, 0, true, false, false, true},
       {{LogLevel::DEBUG, "federated backend HTTP/ is not yet resolved by controller"}}},
      {"federated",
       [config](BackendRegistryHarness& t, const Backend& b) {
         // Federation also ends the unresolved state: id 10 stays known but is no longer among the
         // ids to resolve.
         t.registrationAnswer(List::REGISTERED, record(b, 10));
         FederatedList list;
         auto* entry = list.Add();
         *entry->mutable_unresolvedbackendcallinfo() = record(b, 10);
         entry->mutable_federatedbackendresolution()->set_appid("9");
         entry->mutable_federatedbackendresolution()->set_federatedapplicationentityid(77);
         config(t, [&](BackendRegistry& r) { r.processFederatedResolution(list); });
       },
       {BackendState::FEDERATED, 10, false, false, true, true},
       {}},
      {"tier component",
       [config](BackendRegistryHarness& t, const Backend& b) {
         t.registrationAnswer(List::REGISTERED, record(b, 10));
         // Maps backend ids to component ids. Component 7 resolves backend 10; id 99 belongs to no
         // backend and must not disturb the other entry.
         config(t, [&](BackendRegistry& r) { r.processComponentMapping({{10, 7}, {99, 8}}); });
       },
       {BackendState::RESOLVED, 10, false, false, true, true},
       {}},
      {"tier component -1",
       [config](BackendRegistryHarness& t, const Backend& b) {
         t.registrationAnswer(List::REGISTERED, record(b, 10));
         // With -1 the backend is left registered and unresolved, so its id stays among those to
         // resolve, and a debug line reports it.
         config(t, [&](BackendRegistry& r) { r.processComponentMapping({{10, -1}}); });
       },
       {BackendState::REGISTERED, 10, false, true, true, true},
       {{LogLevel::DEBUG, "Backend with id 10 was not mapped to any tier. Could be that it was deleted"}}},
      {"tier component 0",
       [config](BackendRegistryHarness& t, const Backend& b) {
         t.registrationAnswer(List::REGISTERED, record(b, 10));
         // Component 0 leaves the backend as it was, like -1, but no log line is expected for it.
         config(t, [&](BackendRegistry& r) { r.processComponentMapping({{10, 0}}); });
       },
       {BackendState::REGISTERED, 10, false, true, true, true},
       {}},
  };
  // A new harness per row keeps ids, tables and log lines of one row from reaching the next.
  for (const Case& c : cases) {
    BackendRegistryHarness t;
    const auto exitCall = t.call(http("a"));
    // This reference keeps the backend alive after the registry drops it, so its state can still
    // be read and the pointer comparison below stays meaningful.
    const std::shared_ptr<Backend> backend = exitCall->backend();
    ASSERT_TRUE(backend);
    // Drops the lines logged during discovery, so a match below must come from the answers.
    t.logger_.clear();
    c.act(t, *backend);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(backend->state(), c.expect.state);
    EXPECT_EQ(backend->backendId(), c.expect.backendId);
    EXPECT_EQ(t.registry_.isPendingRegistration(backend->id()), c.expect.pending);
    EXPECT_EQ(t.registry_.isRegisteredUnresolved(c.expect.backendId), c.expect.registeredUnresolved);
    EXPECT_EQ(t.registry_.isKnownBackendId(c.expect.backendId), c.expect.known);
    // For a dropped backend this lookup creates a new one, so it comes after the table checks.
    EXPECT_EQ(t.registry_.findOrCreateBackend(http("a")) == backend, c.expect.inRegistry);
    EXPECT_EQ(backend->displayName(), "a");
    for (const auto& log : c.logs) {
      std::string text = log.second;
      // The record text is not compared; a line matches when it has the right level, starts with
      // the part before %r and ends with the part after it.
      const auto at = text.find("%r");
      if (at != std::string::npos) {
        // The record as the controller sent it.
        bool found = false;
        for (const auto& line : t.logger_.lines()) {
          // The length check takes off the two characters of %r, so start and end cannot overlap
          // and the subtraction below cannot wrap. In "registered backend: %r" the marker is at 20
          // of 22 characters, so the end part has length 22 - 20 - 2 = 0 and matches every line
          // with that start.
          if (line.level == log.first && line.text.rfind(text.substr(0, at), 0) == 0 &&
              line.text.size() >= text.size() - 2 &&
              line.text.compare(line.text.size() - (text.size() - at - 2), std::string::npos, text.substr(at + 2)) ==
                  0) {
            found = true;
          }
        }
        EXPECT_TRUE(found) << log.second;
      } else {
        EXPECT_TRUE(t.logged(log.first, text)) << text;
      }
    }
  }
}

// A record that matches no local backend is not lost: the registry builds a backend from it,
// already resolved and never pending.
TEST_F(BackendRegistrationTest, RecordsOfUnknownBackendsCreateThem) {
  Info info;
  info.mutable_resolutioninfo()->set_exitpointtype("DB");
  // The name arrives in lower case, but the log line and the key at the end of the test use HOST,
  // so the registry must normalise it for later calls to match.
  auto* property = info.mutable_resolutioninfo()->add_properties();
  property->set_name("host");
  property->set_value("db1");
  info.set_displayname("orders");
  info.mutable_parent()->set_id(20);
  info.set_applicationcomponentid(4);
  registrationAnswer(List::RESOLVED, info);
  EXPECT_TRUE(logged(LogLevel::INFO, "Created backend orders of type DB/ with properties {HOST=db1 }"));
  const auto backend = registry_.findBackendById(20);
  ASSERT_TRUE(backend);
  EXPECT_EQ(backend->state(), BackendState::RESOLVED);
  EXPECT_FALSE(registry_.isPendingRegistration(backend->id()));
  // A backend created from a controller record does not add to the discovery count.
  EXPECT_EQ(registry_.discoveryCount(), 0u);
  // The call's name is x, not orders, yet it gets the same backend: the name is not part of the
  // match.
  EXPECT_EQ(call(key("DB", {{"HOST", "db1"}}, "x"))->backend(), backend);
}

// Ids 10 and 11 wait in the resolution queue, then each is answered by a different path, a
// registration answer and a configuration answer. Both paths must tell the queue.
TEST_F(BackendRegistrationTest, ResolutionsRetireSelfResolvedIds) {
  const auto a = call(http("a"));
  const auto b = call(http("b"));
  queue_.add(10);
  queue_.add(11);
  google::protobuf::RepeatedField<std::int64_t> sent;
  // Lets the queue hand out both ids before the answers arrive, as in a real exchange; the list
  // itself is not checked.
  queue_.fillBackendsToResolve(sent);
  registrationAnswer(List::RESOLVED, record(*a->backend(), 10, 5));
  BackendRegistry::BackendInfoList list;
  *list.Add() = record(*b->backend(), 11, 5);
  registry_.processResolution(list);
  EXPECT_TRUE(queue_.isResolvedByController(10));
  EXPECT_TRUE(queue_.isResolvedByController(11));
}

// Three ways of touching an id whose backend no longer exists: listing the ids to resolve, mapping
// components and deleting.
TEST_F(BackendRegistrationTest, StaleEntriesAreReportedAndDropped) {
  {
    // The call is local to this block, so its hold on the backend ends at the closing brace and
    // does not keep the backend alive for the checks.
    const auto a = call(http("a"));
    // Registered under 10, then again under 11: both ids point at it.
    registrationAnswer(List::REGISTERED, record(*a->backend(), 10));
    registrationAnswer(List::REGISTERED, record(*a->backend(), 11));
    // Removes the entries under 11 and the backend itself, but not the older ones under 10.
    registrationAnswer(List::UNREGISTERED, record(*a->backend(), 11));
  }
  // The backend is gone; the entries under 10 are stale.
  EXPECT_TRUE(registry_.isRegisteredUnresolved(10));
  // Collecting the ids meets the dead entry, reports one failed assertion and leaves 10 out of the
  // result.
  EXPECT_EQ(registry_.backendIdsToResolve(), std::vector<std::int64_t>{});
  EXPECT_EQ(assertions("(backend)"), 1u);
  EXPECT_FALSE(registry_.isRegisteredUnresolved(10));
  EXPECT_FALSE(registry_.isKnownBackendId(10));

  {
    const auto b = call(http("b"));
    registrationAnswer(List::REGISTERED, record(*b->backend(), 20));
    registrationAnswer(List::REGISTERED, record(*b->backend(), 21));
    registrationAnswer(List::INVALID, record(*b->backend(), 21));
  }
  // The mapping would resolve 20, but the entry points at nothing. It is dropped from the
  // unresolved ids with a second assertion; the counts run on through the whole test.
  registry_.processComponentMapping({{20, 5}});
  EXPECT_EQ(assertions("(backend)"), 2u);
  EXPECT_FALSE(registry_.isRegisteredUnresolved(20));
  // The known ids are a separate table that still held 20, so this lookup reports a third
  // assertion and drops it there.
  EXPECT_EQ(registry_.findBackendById(20), nullptr);
  EXPECT_EQ(assertions("(backend)"), 3u);
  EXPECT_FALSE(registry_.isKnownBackendId(20));

  // Deleting a stale id warns twice and deletes nothing.
  {
    const auto c = call(http("c"));
    registrationAnswer(List::REGISTERED, record(*c->backend(), 30));
    registrationAnswer(List::REGISTERED, record(*c->backend(), 31));
    registrationAnswer(List::UNREGISTERED, record(*c->backend(), 31));
  }
  google::protobuf::RepeatedField<std::int64_t> ids;
  // 31 went with its own answer, so 30 is the id left behind in both tables. Each table logs its
  // own warning, followed by one debug line for the deletion as a whole.
  ids.Add(30);
  registry_.deleteBackends(ids);
  EXPECT_TRUE(logged(LogLevel::WARN, "Registered backend for deletion with ID 30 is missing"));
  EXPECT_TRUE(logged(LogLevel::WARN, "Known backend for deletion with ID 30 is missing"));
  EXPECT_TRUE(logged(LogLevel::DEBUG, "Could not find backend to delete with id 30, perhaps was already deleted"));
}

}  // namespace
}  // namespace agent
}  // namespace zent
