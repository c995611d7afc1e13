// A backend under the real metric families: its destination texts, the
// metric paths its exit calls reach, what each controller answer does to its
// metrics and to the records of the transactions that call it, and who lets
// go of what when a backend or a transaction goes away.

#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DTOProtocolBuffers.pb.h"
#include "app_agent/backends/backend.h"
#include "app_agent/metrics/backend_metrics.h"
#include "app_agent/metrics/exit_call_metrics.h"
#include "app_agent/metrics/metric_family_fixture.h"
#include "support/recording_calling_transaction.h"

namespace zent {
namespace agent {
namespace {

using Info = com::corvanthine::ee::dto::pb::UnresolvedBackendCallInfo;
using Federated = com::corvanthine::ee::dto::pb::FederatedBackendResolution;
using metrics::NUM_METRIC_CATEGORIES;
using metrics::READ;
using metrics::WRITE;
using testing::RecordingCallingTransaction;
using Call = RecordingCallingTransaction::Call;

// Logged as an ERROR whenever a destination comes out empty, once for each text asked for.
const char kInvalidState[] = "Invalid state - backend destination cannot be generated";
// Only the beginning of the line. What follows names the place of the check, so the tests match
// this as a prefix.
const char kNoBackendId[] = "Assertion \"(hasBackendId())\" failed at ";

// What the registry builds for a new backend.
std::unique_ptr<Info> discovered(const std::string& displayName, const std::string& exitType,
                                 const std::string& exitSubType = "",
                                 const std::vector<std::pair<std::string, std::string>>& properties = {}) {
  auto info = std::make_unique<Info>();
  info->set_displayname(displayName);
  auto* resolution = info->mutable_resolutioninfo();
  resolution->set_exitpointtype(exitType);
  // An empty subtype leaves the field unset, as opposed to set to an empty text.
  if (!exitSubType.empty()) resolution->set_exitpointsubtype(exitSubType);
  for (const auto& property : properties) {
    auto* pair = resolution->add_properties();
    pair->set_name(property.first);
    pair->set_value(property.second);
  }
  return info;
}

// A controller record about the backend: its id, component and destination
// application (0: not set), and a display name (empty: none).
Info answer(const Info& base, std::int64_t backendId, std::int64_t componentId = 0, std::int64_t applicationId = 0,
            const std::string& displayName = "") {
  // Starting from a copy keeps the exit type and properties equal to the backend's own, so a test
  // changes just the fields it names and the comparison in the update sees no other difference.
  Info info(base);
  info.clear_displayname();
  if (!displayName.empty()) info.set_displayname(displayName);
  // Zero skips the setter and does not clear the field, so an id already present in the base
  // record is carried over into the answer.
  if (backendId != 0) info.mutable_parent()->set_id(backendId);
  if (componentId != 0) info.set_applicationcomponentid(componentId);
  if (applicationId != 0) info.set_destinationapplicationid(applicationId);
  return info;
}

// Only the entity id varies between calls. Two results with the same number are equal, so a test
// can tell a repeated resolution from a different one.
Federated federated(std::int64_t entityId) {
  Federated resolution;
  resolution.set_unresolvedbackendid(42);
  resolution.set_acctguid("friend-account");
  resolution.set_appid("77");
  resolution.set_federatedapplicationentityid(entityId);
  return resolution;
}

// The formats are given in the order unresolved, component, application, federated, and %1% takes
// the id. A registered backend with id 42 gives {[UNRESOLVED][42]}.
std::string exitCallDestination(const Backend& backend) {
  return backend.destination("{[UNRESOLVED][%1%]}", "%1%", "App:%1%", "ExApp:%1%");
}

// Same order of formats as above. Only the first two gain the prefix Component:, so application
// and federated destinations read the same in both sets.
std::string backendDestination(const Backend& backend) {
  return backend.destination("Component:{[UNRESOLVED][%1%]}", "Component:%1%", "App:%1%", "ExApp:%1%");
}

class BackendTest : public metrics::MetricFamilyTest {
 protected:
  // Builds a backend without any backend registry, so the test itself plays that part: it supplies
  // the record, which the backend takes over, and the local ids, which start at 0 in each test.
  std::unique_ptr<Backend> make(std::unique_ptr<Info> info, bool overflow = false) {
    return std::make_unique<Backend>(logger_, registry(), nextId_++, std::move(info), overflow);
  }
  std::unique_ptr<Backend> makeDb() {
    return make(discovered("orders-db", "DB", "", {{"host", "h"}, {"Port", "5432"}}));
  }

  bool logged(const std::string& fragment) { return logger_.contains(fragment); }
  std::size_t linesStartingWith(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& line : logger_.lines()) n += line.text.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

 private:
  std::int32_t nextId_ = 0;
};

TEST_F(BackendTest, CreatedFromTheRegistrysRecord) {
  auto backend = make(discovered("mongo", "CUSTOM", "MONGODB", {{"z", "2"}, {"host", "h"}, {"A b", "3"}}), true);
  EXPECT_EQ(0, backend->id());
  EXPECT_TRUE(backend->overflow());
  EXPECT_EQ(BackendState::UNREGISTERED, backend->state());
  EXPECT_FALSE(backend->correlationEnabled());
  // Read through the base type, which is how the metrics side sees a backend, to show that it
  // reports the same name.
  EXPECT_EQ("mongo", static_cast<const metrics::BackendInfo&>(*backend).displayName());
  EXPECT_EQ("CUSTOM", backend->exitPointType());
  EXPECT_EQ("MONGODB", backend->exitPointSubtype());
  EXPECT_EQ("MONGODB", backend->effectiveExitType());
  std::ostringstream properties;
  properties << backend->identifyingProperties();
  // HOST is moved to the front and the rest follow by name. Names are put in upper case and values
  // stay as given, so z, host and "A b" come out as HOST, A B and Z.
  EXPECT_EQ("{HOST=h A B=3 Z=2 }", properties.str());
  EXPECT_FALSE(backend->hasBackendId());
  EXPECT_EQ(0, backend->backendId());
  EXPECT_EQ(0, backend->componentId());
  EXPECT_FALSE(backend->isResolvedToComponent());
  EXPECT_FALSE(backend->isCrossApplication());
  EXPECT_EQ("", backend->federatedAccountGuid());
  EXPECT_EQ(0, backend->federatedApplicationEntityId());
  // The overall metrics exist from the start, while those of a category are made by its first
  // call. Code that asks for a category has to expect null until then.
  EXPECT_TRUE(backend->hasCategoryMetrics(NUM_METRIC_CATEGORIES));
  EXPECT_NE(nullptr, backend->metricsFor(NUM_METRIC_CATEGORIES));
  for (std::int32_t category = READ; category < NUM_METRIC_CATEGORIES; ++category) {
    EXPECT_FALSE(backend->hasCategoryMetrics(category));
    EXPECT_EQ(nullptr, backend->metricsFor(category));
  }
  EXPECT_EQ(0u, backend->transactionCount());

  backend->setCorrelationEnabled(true);
  EXPECT_TRUE(backend->correlationEnabled());
  auto unnamed = make(discovered("", "HTTP"));
  EXPECT_EQ(1, unnamed->id());
  unnamed->setDisplayName("payments");
  EXPECT_EQ("payments", unnamed->displayName());
}

TEST(EffectiveExitTypeTest, SubtypeOnlyForCustomExits) {
  struct Case {
    std::string type, subtype, expected;
  };
  // Only the exact upper-case CUSTOM gives way to its subtype, and only to one that is not empty.
  // DB keeps its type despite MYSQL, and the lower-case custom counts as an ordinary type.
  const std::vector<Case> cases = {
      {"CUSTOM", "MONGODB", "MONGODB"}, {"CUSTOM", "", "CUSTOM"},  {"CUSTOM", "CUSTOM", "CUSTOM"},
      {"DB", "MYSQL", "DB"},            {"custom", "X", "custom"}, {"", "X", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, effectiveExitType(c.type, c.subtype)) << c.type << "/" << c.subtype;
  }
}

// Every state with and without ids, through both format sets; an empty text
// comes with the ERROR line, a backend without id with the consistency report.
TEST_F(BackendTest, DestinationByStateAndIds) {
  struct Case {
    std::string what;
    // Takes a new backend into the state under test; each row starts from its own backend.
    std::function<void(Backend&)> bring;
    std::string exitCall;
    std::string backendMetric;
  };
  // The state decides first. When RESOLVED, an application id wins over a component id, so 12 and
  // 7 give App:12; with neither the text is empty. When REGISTERED, both are ignored and the
  // backend's own id is used, or 0 if it has none.
  const std::vector<Case> cases = {
      {"resolved to application and component",
       [](Backend& b) { b.update(answer(b.info(), 42, 7, 12), BackendState::RESOLVED); }, "App:12", "App:12"},
      {"resolved to component", [](Backend& b) { b.update(answer(b.info(), 42, 7), BackendState::RESOLVED); }, "7",
       "Component:7"},
      {"resolved to neither", [](Backend& b) { b.update(answer(b.info(), 42), BackendState::RESOLVED); }, "", ""},
      {"registered", [](Backend& b) { b.update(answer(b.info(), 42), BackendState::REGISTERED); },
       "{[UNRESOLVED][42]}", "Component:{[UNRESOLVED][42]}"},
      {"registered, component ignored",
       [](Backend& b) { b.update(answer(b.info(), 42, 7, 12), BackendState::REGISTERED); }, "{[UNRESOLVED][42]}",
       "Component:{[UNRESOLVED][42]}"},
      {"registered without id", [](Backend& b) { b.setComponentId(7, BackendState::REGISTERED); },
       "{[UNRESOLVED][0]}", "Component:{[UNRESOLVED][0]}"},
      {"federated", [](Backend& b) { b.update(answer(b.info(), 42), federated(9), BackendState::FEDERATED); },
       "ExApp:9", "ExApp:9"},
      {"unregistered with id", [](Backend& b) { b.update(answer(b.info(), 42, 7), BackendState::UNREGISTERED); },
       "", ""},
      {"invalid", [](Backend& b) { b.update(answer(b.info(), 42, 7), BackendState::INVALID); }, "", ""},
      {"new", [](Backend&) {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto backend = makeDb();
    c.bring(*backend);
    // Drops what the change of state logged, so the counts below belong to the two destination
    // calls.
    logger_.clear();
    EXPECT_EQ(c.exitCall, exitCallDestination(*backend));
    EXPECT_EQ(c.backendMetric, backendDestination(*backend));
    // Each of the two calls checks the id once. A new backend fails both this check and the one
    // for a usable state, so it logs four lines in all.
    EXPECT_EQ(backend->hasBackendId() ? 0u : 2u, linesStartingWith(kNoBackendId));
    EXPECT_EQ(c.exitCall.empty() ? 2u : 0u, logger_.count(kInvalidState));
    for (const auto& line : logger_.lines()) {
      EXPECT_EQ("agent", line.channel);
      EXPECT_EQ(LogLevel::ERROR, line.level);
    }
  }
}

// A logger that fails does not change the answer.
TEST_F(BackendTest, DestinationWithAFailingLogger) {
  auto backend = makeDb();
  backend->update(answer(backend->info(), 42), BackendState::INVALID);
  // Set after the update, so it is the ERROR line for the empty destination that fails. The
  // failure must stay inside the logging and the caller must still get its empty text.
  logger_.throwOnLog("disk full", false);
  EXPECT_EQ("", exitCallDestination(*backend));
  EXPECT_FALSE(logger_.errors().empty());
}

// Exit calls to a registered backend, then its resolution to a component:
// the paths the backend, its tier entries and a transaction's records take.
TEST_F(BackendTest, MetricPathsUnderTheFamilies) {
  configure(7);
  auto backend = makeDb();
  RecordingCallingTransaction transaction(registry());
  // One record without a category and one for READ under ADD id 9, so that both forms of the
  // transaction's paths show up below.
  transaction.addRecord(*backend, NUM_METRIC_CATEGORIES);
  transaction.addRecord(*backend, READ, 9);
  backend->update(answer(backend->info(), 42), BackendState::REGISTERED);
  backend->recordExitCall(READ, 10, false, -1);
  backend->recordExitCall(READ, 20, true, 9);
  for (auto* record : transaction.records(*backend)) record->recordCall(10);

  const auto names = queuedNames();
  // The prefixes come in pairs: the backend's own metrics, its tier entries and the transaction's
  // records. The ADD id adds a Th: part to the path, and a category stands directly before the
  // metric's name.
  for (const std::string prefix : {
           "BTM|Backends|Component:{[UNRESOLVED][42]}|",
           "BTM|Backends|Component:{[UNRESOLVED][42]}|READ ",
           "BTM|Application Summary|Component:7|Exit Call:DB|To:{[UNRESOLVED][42]}|",
           "BTM|Application Summary|Component:7|Th:9|Exit Call:DB|To:{[UNRESOLVED][42]}|READ ",
           "BTM|BTs|BT:12|Component:7|Exit Call:DB|To:{[UNRESOLVED][42]}|",
           "BTM|BTs|BT:12|Component:7|Th:9|Exit Call:DB|To:{[UNRESOLVED][42]}|READ ",
       }) {
    EXPECT_EQ(1u, names.count(prefix + "Calls per Minute")) << prefix;
    EXPECT_EQ(1u, names.count(prefix + "Average Response Time (ms)")) << prefix;
  }
  // Takes the names queued so far out of the way. Without it the check at the end would still meet
  // the unresolved paths from the registration.
  answerAll();

  backend->update(answer(backend->info(), 42, 31), BackendState::RESOLVED);
  const auto resolved = queuedNames();
  // No READ path is expected for the backend itself, because the reset dropped its category
  // metrics and no call has come since. The transaction's READ record was made again and registers
  // under the new destination.
  for (const std::string prefix : {
           "BTM|Backends|Component:31|",
           "BTM|Application Summary|Component:7|Exit Call:DB|To:31|",
           "BTM|BTs|BT:12|Component:7|Exit Call:DB|To:31|",
           "BTM|BTs|BT:12|Component:7|Th:9|Exit Call:DB|To:31|READ ",
       }) {
    EXPECT_EQ(1u, resolved.count(prefix + "Errors per Minute")) << prefix;
  }
  for (const auto& name : resolved) EXPECT_EQ(std::string::npos, name.find("UNRESOLVED")) << name;
}

// Each controller answer to a REGISTERED backend that has recorded calls (one
// READ call among them) and a transaction with two records: whether the
// metrics were started afresh, and which calls reached the transaction.
TEST_F(BackendTest, UpdatesResetOrKeepMetrics) {
  struct Case {
    std::string what;
    std::function<void(Backend&)> apply;
    bool reset;
    std::vector<std::string> calls;
    BackendState state;
    std::string destination;
  };
  // A change of state starts everything afresh and makes the transaction recreate its records. A
  // find follows only for REGISTERED, RESOLVED and FEDERATED. New ids in the same REGISTERED state
  // keep the counts and only need a find, since the destination text has changed.
  const std::vector<Case> cases = {
      {"equal record", [](Backend& b) { b.update(answer(b.info(), 42), BackendState::REGISTERED); }, false, {},
       BackendState::REGISTERED, "{[UNRESOLVED][42]}"},
      {"display name only",
       [](Backend& b) { b.update(answer(b.info(), 42, 0, 0, "controller name"), BackendState::REGISTERED); },
       false, {}, BackendState::REGISTERED, "{[UNRESOLVED][42]}"},
      {"new state only", [](Backend& b) { b.update(answer(b.info(), 42), BackendState::RESOLVED); }, true,
       {"recreate", "find"}, BackendState::RESOLVED, ""},
      {"resolved to a component", [](Backend& b) { b.update(answer(b.info(), 42, 31), BackendState::RESOLVED); },
       true, {"recreate", "find"}, BackendState::RESOLVED, "31"},
      {"new ids, same state", [](Backend& b) { b.update(answer(b.info(), 43, 31), BackendState::REGISTERED); },
       false, {"find"}, BackendState::REGISTERED, "{[UNRESOLVED][43]}"},
      {"invalid", [](Backend& b) { b.update(answer(b.info(), 42), BackendState::INVALID); }, true, {"recreate"},
       BackendState::INVALID, ""},
      {"unregistered", [](Backend& b) { b.update(answer(b.info(), 42), BackendState::UNREGISTERED); }, true,
       {"recreate"}, BackendState::UNREGISTERED, ""},
      {"first federated resolution",
       [](Backend& b) { b.update(answer(b.info(), 42), federated(9), BackendState::FEDERATED); }, true,
       {"recreate", "find"}, BackendState::FEDERATED, "ExApp:9"},
      {"same component id", [](Backend& b) { b.setComponentId(0, BackendState::REGISTERED); }, false, {},
       BackendState::REGISTERED, "{[UNRESOLVED][42]}"},
      {"component mapping", [](Backend& b) { b.setComponentId(31, BackendState::RESOLVED); }, true,
       {"recreate", "find"}, BackendState::RESOLVED, "31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    configure(7);
    auto backend = makeDb();
    RecordingCallingTransaction transaction(registry());
    transaction.addRecord(*backend, NUM_METRIC_CATEGORIES);
    transaction.addRecord(*backend, READ);
    backend->update(answer(backend->info(), 42), BackendState::REGISTERED);
    backend->recordExitCall(READ, 10, false, -1);
    // Kept as an address to compare with later. After a reset the object behind it may be gone, so
    // it must not be read through.
    auto* const overall = backend->metricsFor(NUM_METRIC_CATEGORIES);
    const auto records = transaction.records(*backend);
    // Registering the backend has already reached the transaction; clearing leaves only the calls
    // caused by the answer under test.
    transaction.calls.clear();

    c.apply(*backend);

    EXPECT_EQ(c.state, backend->state());
    // The name from discovery survives each of these answers, even the one that brings another
    // name.
    EXPECT_EQ("orders-db", backend->displayName());
    std::vector<std::string> calls;
    for (const auto& call : transaction.calls) {
      EXPECT_EQ(backend.get(), call.backend);
      calls.push_back(call.what);
    }
    EXPECT_EQ(c.calls, calls);
    ASSERT_NE(nullptr, backend->metricsFor(NUM_METRIC_CATEGORIES));
    // The one call counted is the READ call above, which went into the overall metrics too. After
    // a reset the overall metrics are there again, but at zero.
    EXPECT_EQ(c.reset ? 0 : 1, backend->metricsFor(NUM_METRIC_CATEGORIES)->callCount());
    EXPECT_EQ(!c.reset, backend->hasCategoryMetrics(READ));
    EXPECT_EQ(c.reset, overall != backend->metricsFor(NUM_METRIC_CATEGORIES));
    EXPECT_EQ(c.reset, records != transaction.records(*backend));
    // An empty text means that the row makes no check here, not that the destination has to be
    // empty.
    if (!c.destination.empty()) {
      EXPECT_EQ(c.destination, exitCallDestination(*backend));
    }
  }
}

// A repeated federated resolution changes nothing; a different one in the
// same state starts afresh; a later plain answer keeps the display name.
TEST_F(BackendTest, FederatedResolutionsCompareOnlyInTheSameState) {
  auto backend = makeDb();
  RecordingCallingTransaction transaction(registry());
  transaction.addRecord(*backend, NUM_METRIC_CATEGORIES);
  backend->update(answer(backend->info(), 42), federated(9), BackendState::FEDERATED);
  EXPECT_EQ("friend-account", backend->federatedAccountGuid());
  EXPECT_EQ("77", backend->federatedAppId());
  backend->recordExitCall(NUM_METRIC_CATEGORIES, 5, false, -1);
  transaction.calls.clear();

  // Account, application and entity are as before and the state is the same, so this counts as a
  // repetition. The new display name is no reason for a reset either.
  backend->update(answer(backend->info(), 42, 0, 0, "other"), federated(9), BackendState::FEDERATED);
  EXPECT_TRUE(transaction.calls.empty());
  EXPECT_EQ(1, backend->metricsFor(NUM_METRIC_CATEGORIES)->callCount());

  // Only the entity id moves, from 9 to 10. Within FEDERATED that is enough for a reset, unlike
  // new ids within REGISTERED, because the calls now go to another application.
  backend->update(answer(backend->info(), 42), federated(10), BackendState::FEDERATED);
  EXPECT_EQ((std::vector<Call>{{"recreate", backend.get()}, {"find", backend.get()}}), transaction.calls);
  EXPECT_EQ("ExApp:10", exitCallDestination(*backend));
  EXPECT_EQ(0, backend->metricsFor(NUM_METRIC_CATEGORIES)->callCount());
  EXPECT_EQ("orders-db", backend->displayName());
}

// REGISTERED to RESOLVED: fresh metrics and records, all registered under the
// new destination; the old ones are given back to the registry.
TEST_F(BackendTest, ResolvingResetsThenRegisters) {
  configure(7);
  auto backend = makeDb();
  RecordingCallingTransaction transaction(registry());
  transaction.addRecord(*backend, NUM_METRIC_CATEGORIES);
  transaction.addRecord(*backend, WRITE);
  backend->update(answer(backend->info(), 42), BackendState::REGISTERED);
  // The records were added while the backend had no destination. It is the REGISTERED answer that
  // gets them registered.
  for (auto* record : transaction.records(*backend)) EXPECT_TRUE(record->registered());
  EXPECT_TRUE(backend->metricsFor(NUM_METRIC_CATEGORIES)->registered());
  backend->recordExitCall(WRITE, 10, false, -1);
  // These metrics are first made by the call above, when the backend is already registered, so
  // they have to register at once; no later update would do it for them.
  ASSERT_TRUE(backend->metricsFor(WRITE)->registered());
  answerAll();

  backend->update(answer(backend->info(), 42, 31), BackendState::RESOLVED);
  EXPECT_FALSE(backend->hasCategoryMetrics(WRITE));
  EXPECT_TRUE(backend->metricsFor(NUM_METRIC_CATEGORIES)->registered());
  for (auto* record : transaction.records(*backend)) {
    EXPECT_TRUE(record->registered());
    EXPECT_EQ(0, record->callCount());
  }
  // The path comes from the recreated record. The transaction's WRITE record is rebuilt at once,
  // whereas the backend's WRITE metrics wait for the next call.
  EXPECT_EQ(1u, queuedNames().count("BTM|BTs|BT:12|Component:7|Exit Call:DB|To:31|WRITE Calls per Minute"));
}

// Per category and ADD id: the overall metrics always, the category's
// metrics (made on first use) for READ to MISC only.
TEST_F(BackendTest, RecordExitCall) {
  struct Case {
    std::int32_t category;
    std::int64_t addId;
    bool hasError;
  };
  const std::vector<Case> cases = {
      {NUM_METRIC_CATEGORIES, -1, false}, {NUM_METRIC_CATEGORIES, 9, true}, {WRITE, -1, true},
      {WRITE, 9, false},                  {metrics::MISC, 3, true},         {7, -1, true},
      {-1, 9, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.category) + "/" + std::to_string(c.addId));
    auto backend = makeDb();
    backend->recordExitCall(c.category, 10, c.hasError, c.addId);
    // Same category and ADD id, but always without an error. That makes two calls, at most one
    // error and a single tier entry.
    backend->recordExitCall(c.category, 30, false, c.addId);
    // The category NUM_METRIC_CATEGORIES itself falls outside this range, as does -1. Such calls
    // are counted in the overall metrics and nowhere else.
    const bool categorised = c.category >= READ && c.category < NUM_METRIC_CATEGORIES;
    std::vector<metrics::BackendMetrics*> touched = {backend->metricsFor(NUM_METRIC_CATEGORIES)};
    if (categorised) {
      ASSERT_TRUE(backend->hasCategoryMetrics(c.category));
      touched.push_back(backend->metricsFor(c.category));
    }
    for (auto* metrics : touched) {
      ASSERT_NE(nullptr, metrics);
      EXPECT_EQ(2, metrics->callCount());
      EXPECT_EQ(c.hasError ? 1 : 0, metrics->errorCount());
      ASSERT_EQ(1u, metrics->tierCount());
      const auto* tier = metrics->findTierMetrics(c.addId);
      ASSERT_NE(nullptr, tier);
      EXPECT_EQ(2, tier->callCount());
    }
    for (std::int32_t other = READ; other < NUM_METRIC_CATEGORIES; ++other) {
      if (other != c.category) {
        EXPECT_FALSE(backend->hasCategoryMetrics(other)) << other;
      }
    }
    // A category out of range is ordinary input here and raises no consistency report.
    EXPECT_FALSE(logged("Assertion"));
  }
}

TEST(DroppedBackendTest, Text) {
  DroppedBackend dropped;
  dropped.displayName = "orders-db";
  dropped.exitType = "DB";
  dropped.identifyingProperties.set("host", "h");
  dropped.identifyingProperties.set("PORT", "1");
  dropped.count = 3;
  std::ostringstream out;
  out << dropped;
  // The space after "Display Name=" and the one before the closing brace of the properties belong
  // to the text. The overflow report writes records in this form, so a change here also breaks the
  // test that looks for them in the log.
  EXPECT_EQ(
      "DroppedBackend{Display Name= orders-db, count=3, identifyingProperties={HOST=h PORT=1 }, exitType=DB, "
      "exitSubType=}",
      out.str());

  std::ostringstream empty;
  // A record with nothing set still prints all its fields, with empty braces for the properties
  // and no space inside them.
  empty << DroppedBackend{};
  EXPECT_EQ("DroppedBackend{Display Name= , count=0, identifyingProperties={}, exitType=, exitSubType=}",
            empty.str());
}

// Lifetimes (meant to run under AddressSanitizer too): a backend that goes
// while a transaction holds records for it, a transaction that goes first,
// and removing a transaction that is not listed.
TEST_F(BackendTest, BackendGoesFirst) {
  configure(7);
  RecordingCallingTransaction transaction(registry());
  RecordingCallingTransaction other(registry());
  auto backend = makeDb();
  const Backend* const gone = backend.get();
  transaction.addRecord(*backend, NUM_METRIC_CATEGORIES);
  // A second record for the same backend does not list the transaction twice: three records from
  // two transactions give a count of 2 below.
  transaction.addRecord(*backend, READ, 9);
  other.addRecord(*backend, NUM_METRIC_CATEGORIES);
  backend->update(answer(backend->info(), 42), BackendState::REGISTERED);
  backend->recordExitCall(READ, 10, true, 9);
  for (auto* record : transaction.records(*backend)) record->recordCall(10);
  EXPECT_EQ(2u, backend->transactionCount());
  transaction.calls.clear();

  backend.reset();
  // The backend tells each listed transaction once, however many records it holds. The transaction
  // then has to let go of all of them, as they refer to a backend that is going away.
  EXPECT_EQ((std::vector<Call>{{"remove", gone}}), transaction.calls);
  EXPECT_TRUE(transaction.records(*gone).empty());
  EXPECT_TRUE(other.records(*gone).empty());
}

TEST_F(BackendTest, TransactionGoesFirst) {
  configure(7);
  auto backend = makeDb();
  auto transaction = std::make_unique<RecordingCallingTransaction>(registry());
  RecordingCallingTransaction staying(registry());
  transaction->addRecord(*backend, NUM_METRIC_CATEGORIES);
  staying.addRecord(*backend, NUM_METRIC_CATEGORIES);
  backend->update(answer(backend->info(), 42), BackendState::REGISTERED);
  for (auto* record : transaction->records(*backend)) record->recordCall(10);

  // A transaction has to take itself off the backend's list as it goes. Otherwise the update below
  // would call into a destroyed object.
  transaction.reset();
  EXPECT_EQ(1u, backend->transactionCount());
  staying.calls.clear();
  backend->update(answer(backend->info(), 42, 31), BackendState::RESOLVED);
  // The remaining transaction gets its recreate and its find as usual, so the removal did not
  // disturb its own entry.
  EXPECT_EQ(2u, staying.calls.size());
  backend.reset();
  EXPECT_EQ("remove", staying.calls.back().what);
}

TEST_F(BackendTest, RemovingTransactions) {
  auto backend = makeDb();
  RecordingCallingTransaction listed(registry());
  RecordingCallingTransaction unlisted(registry());
  listed.addRecord(*backend, NUM_METRIC_CATEGORIES);
  // addRecord has already listed the transaction. Adding it directly does not look for an existing
  // entry, so the same transaction now stands in the list twice.
  backend->addTransaction(listed);
  EXPECT_EQ(2u, backend->transactionCount());

  // Removing a transaction that is not listed is ignored and must not take another one's entry.
  backend->removeTransaction(unlisted);
  EXPECT_EQ(2u, backend->transactionCount());
  // One entry at a time.
  backend->removeTransaction(listed);
  EXPECT_EQ(1u, backend->transactionCount());
  backend->update(answer(backend->info(), 42), BackendState::INVALID);
  // One entry is left, so the update reaches the transaction once. INVALID has no destination to
  // register under, hence no find.
  EXPECT_EQ((std::vector<Call>{{"recreate", backend.get()}}), listed.calls);
  backend->removeTransaction(listed);
  // The first of these removals takes the last entry; the second finds nothing and leaves the
  // count at 0.
  backend->removeTransaction(listed);
  EXPECT_EQ(0u, backend->transactionCount());
  EXPECT_TRUE(unlisted.calls.empty());
}

}  // namespace
}  // namespace agent
}  // namespace zent
