// The application agent's upload requests, built from a real application
// agent state and sent through a scripted HTTP delegate: what each body
// carries and from where, what building it hands over, and what each outcome
// does to the state and the slot.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppAgentObjectsRegistration.pb.h"
#include "AppAgentSnapshotData.pb.h"
#include "AppAgentTopSummaryStats.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "agent/log.h"
#include "agent/node_identity.h"
#include "analytics/analytics_event.h"
#include "app_agent/analytics_collector.h"
#include "app_agent/app_agent_info.h"
#include "app_agent/app_agent_state.h"
#include "app_agent/backends/backend_registry.h"
#include "app_agent/backends/backend_resolution_queue.h"
#include "app_agent/backends/federation_registry.h"
#include "app_agent/backends/identifying_properties.h"
#include "app_agent/diagnostics/diagnostic_registry.h"
#include "app_agent/http/analytics_data_request.h"
#include "app_agent/http/app_agent_controller_session.h"
#include "app_agent/http/mark_node_historical_request.h"
#include "app_agent/http/objects_registration_request.h"
#include "app_agent/http/snapshot_data_request.h"
#include "app_agent/http/top_summary_stats_request.h"
#include "app_agent/snapshots/deferred_release_queue.h"
#include "app_agent/snapshots/snapshot_manager.h"
#include "app_agent/top_summary_stats_collector.h"
#include "app_agent/transactions/business_transaction.h"
#include "app_agent/transactions/business_transaction_registry.h"
#include "support/analytics_samples.h"
#include "support/capturing_logger.h"
#include "support/recording_app_agent_delegate.h"
#include "support/recording_backend_association.h"
#include "support/scripted_http_delegate.h"

namespace zent {
namespace agent {
namespace {

namespace pb = zentrovalis::pb::Agent;
namespace dto = com::corvanthine::ee::dto::pb;
using http::ResponseStatus;
using testing::CapturingLogger;
using testing::ScriptedHttpDelegate;

// Milliseconds. The session's clock is pinned to this value, so timestamps and skews can be
// compared exactly.
constexpr std::int64_t kNow = 1700000000000;
const std::string kFriend = "1f0e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

template <typename M>
std::string wire(const M& message) {
  std::string out;
  message.SerializeToString(&out);
  return out;
}

template <typename M>
M decode(const std::string& body) {
  // A failed parse is recorded without stopping the test, because gtest's fatal assertions cannot
  // be used in a function that returns a value.
  M message;
  EXPECT_TRUE(message.ParseFromString(body));
  return message;
}

// The numbers of the fields present in a decoded message.
std::vector<int> presentFields(const google::protobuf::Message& message) {
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  // ListFields reports only fields that are set, or non-empty if repeated, in ascending order of
  // number. Callers can therefore compare the result with a sorted list.
  message.GetReflection()->ListFields(message, &fields);
  std::vector<int> numbers;
  for (const auto* field : fields) numbers.push_back(field->number());
  return numbers;
}

// Pairs a real agent state with a scripted transport. A test fills the state, sends a request
// through its slot, inspects what went out, and then delivers an outcome with complete(). The
// logger, delegate, info and transport are declared before the state, so they are built before it
// and outlive it.
class AppUploadRequestsTest : public ::testing::Test {
 protected:
  AppUploadRequestsTest()
      : http_(logger_),
        state_(std::make_shared<AppAgentState>(info_, logger_, delegate_, true,
                                               std::make_shared<DeferredReleaseQueue>())) {
    // The clock reads now_ through the fixture at each call; it does not keep a copy of the value.
    session().setClock([this] { return now_; });
    session().accountKey = "acct-key";
    // These values come back in the assertions: 7 in the request paths, 42 as the node id in the
    // bodies and 5 as the component id of registered transactions.
    session().machineId = "7";
    state_->nodeIdentity().componentNodeId = 42;
    state_->nodeIdentity().componentId = 5;
    state_->setInitialConfigUpdateReceived(true);
  }

  // Goes through state_, so it must not be called once a test has reset that pointer.
  http::AppAgentControllerSession& session() const { return state_->appControllerSession(); }

  // Sends a request of kind K through its slot and returns what went out.
  template <typename K, typename... Args>
  const ScriptedHttpDelegate::Exchange& send(http::RequestSlot& slot, Args&&... args) {
    // Sending only records the exchange. Nothing is answered until complete() is called with its
    // index, which lets a test look at the state in between.
    slot.send<K>(http_, std::forward<Args>(args)...);
    return http_.last();
  }

  // The entry point type is fixed, so tests tell their transactions apart by name alone.
  std::shared_ptr<BusinessTransaction> transaction(const std::string& name) {
    BusinessTransactionKey key;
    key.name = name;
    key.entryPointType = "NODEJS_WEB";
    return state_->businessTransactionRegistry().findOrCreate(key, true);
  }

  bool warned(const std::string& text) const { return logger_.has(kChannelAgent, LogLevel::WARN, text); }

  CapturingLogger logger_;
  testing::RecordingAppAgentDelegate delegate_;
  AppAgentInfo info_;
  ScriptedHttpDelegate http_;
  std::shared_ptr<AppAgentState> state_;
  std::int64_t now_ = kNow;
};

// --- Object registration ---------------------------------------------------------

TEST_F(AppUploadRequestsTest, FirstRegistrationWithEmptyRegistriesCarriesOnlyNodeAndAccount) {
  const auto& sent = send<http::ObjectsRegistrationRequest>(session().objectRegistrationSlot, &delegate_, state_);
  EXPECT_EQ("Object registration", sent.name);
  EXPECT_EQ("POST", sent.method);
  EXPECT_EQ("/controller/instance/7/btregistration_PB_2", sent.path);
  EXPECT_EQ("application/x-protobuf", sent.contentType);
  const auto body = decode<pb::Objects::RegistrationRequest>(sent.body);
  // Compares the complete set of present fields, so an unexpected extra field fails the test just
  // as a missing one does.
  EXPECT_EQ((std::vector<int>{1, 2}), presentFields(body));
  EXPECT_EQ(42, body.nodeid());
  EXPECT_EQ("acct-key", body.accountkey());

  // An answer that carries nothing still ends the phase in which every call
  // registers.
  pb::Objects::RegistrationResponse answer;
  answer.set_issuccess(true);
  http_.complete(0, ResponseStatus::SUCCESS, 200, wire(answer));
  EXPECT_TRUE(state_->objectsRegistered());
  EXPECT_FALSE(session().objectRegistrationSlot.busy());
  EXPECT_EQ(nullptr, session().objectRegistrationSlot.request());
}

// Puts one object into each of five owners and follows them through two requests. The first is
// refused and must change nothing; the second is accepted and must deliver the ids to the objects
// they belong to.
TEST_F(AppUploadRequestsTest, RegistrationCollectsFromEveryOwnerAndHandsItOver) {
  BackendKey key("HTTP", "", "orders", false);
  key.addIdentifyingProperty("HOST", "orders");
  key.addIdentifyingProperty("PORT", "80");
  testing::RecordingBackendAssociation call(std::move(key));
  // Associating the call gives it a backend that is not registered yet. The later checks reach
  // that backend through call.backend().
  state_->backendRegistry().associateExitCall(call);
  DiagnosticData& error = state_->diagnosticRegistry().registerError("k1", "Broken", "summary");
  state_->backendResolutionQueue().add(77);
  const FederatedEntityKey entity{kFriend, "5", kFederatedApplication};
  state_->federationRegistry().queueEntityRegistration(entity);
  const auto checkout = transaction("Checkout");

  const auto& sent = send<http::ObjectsRegistrationRequest>(session().objectRegistrationSlot, &delegate_, state_);
  const auto body = decode<pb::Objects::RegistrationRequest>(sent.body);
  ASSERT_EQ(1, body.transactionstoregister_size());
  EXPECT_EQ("Checkout", body.transactionstoregister(0).internalname());
  // The component id is taken from the node identity set up by the fixture, not from the
  // transaction's key.
  EXPECT_EQ(5, body.transactionstoregister(0).componentid());
  ASSERT_EQ(1, body.backendstoregister_size());
  // Comparing the serialised forms covers the whole backend description without naming its fields.
  EXPECT_EQ(call.backend()->info().SerializeAsString(), body.backendstoregister(0).SerializeAsString());
  ASSERT_EQ(1, body.addstoregister_size());
  EXPECT_EQ("k1", body.addstoregister(0).key());
  EXPECT_EQ((std::vector<std::int64_t>{77}),
            std::vector<std::int64_t>(body.backendstoresolve().begin(), body.backendstoresolve().end()));
  ASSERT_EQ(1, body.unregisteredmetadatakeys_size());
  EXPECT_EQ("5", body.unregisteredmetadatakeys(0).id());
  // These two field numbers must stay absent even now that every owner above has something to
  // contribute.
  for (int never : {7, 8}) {
    const auto fields = presentFields(body);
    EXPECT_EQ(fields.end(), std::find(fields.begin(), fields.end(), never)) << never;
  }
  // The hand-over happened at construction, whatever becomes of the request.
  EXPECT_TRUE(error.sentToControllerForRegistration());
  EXPECT_TRUE(state_->backendResolutionQueue().isSent(77));
  // The attempt is counted when the request is built. The refusal below does not take it back, so
  // the next request brings the count to 2.
  EXPECT_EQ(1, state_->federationRegistry().pendingAttempts(entity));
  EXPECT_TRUE(logger_.contains("Object registration request:\n{"));

  // A refusal applies nothing; the slot is free again and the backend is
  // offered again by the next request.
  pb::Objects::RegistrationResponse refusal;
  // Success is left unset, which counts as a refusal even though the HTTP status is 200: the
  // message decides, not the status. Its text ends up between the braces of the warning.
  refusal.set_statusmessage("not now");
  http_.complete(0, ResponseStatus::SUCCESS, 200, wire(refusal));
  EXPECT_TRUE(warned("Object registration request failed {not now}"));
  EXPECT_FALSE(state_->objectsRegistered());
  EXPECT_FALSE(session().objectRegistrationSlot.busy());
  EXPECT_EQ(1, decode<pb::Objects::RegistrationRequest>(
                   send<http::ObjectsRegistrationRequest>(session().objectRegistrationSlot, &delegate_, state_).body)
                   .backendstoregister_size());
  EXPECT_EQ(2, state_->federationRegistry().pendingAttempts(entity));

  // A success without btRegistrationAttempted applies backends, diagnostic
  // data and federation.
  pb::Objects::RegistrationResponse answer;
  answer.set_issuccess(true);
  auto* registered = answer.add_registeredbackends();
  *registered = call.backend()->info();
  // The answer repeats the backend's description so that it can be matched, and carries the
  // assigned id in the nested parent message. 910 must arrive as the backend's id.
  registered->mutable_parent()->set_id(910);
  auto* metadata = answer.add_registeredmetadata();
  // All three parts of the entity's key are echoed, and the assigned id stands beside the key, not
  // inside it.
  metadata->mutable_unregisteredmetadatakey()->set_accountkey(entity.accountKey);
  metadata->mutable_unregisteredmetadatakey()->set_id(entity.id);
  metadata->mutable_unregisteredmetadatakey()->set_entitytype(entity.entityType);
  metadata->set_registeredid(31);
  auto* group = answer.add_applicationdiagnosticdatagroups();
  group->set_type(pb::Objects::ERROR);
  auto* item = group->add_applicationdiagnosticdatas();
  item->set_id(600);
  // The item is matched by the key under which the error was registered, k1, and not by its
  // display name, Broken.
  item->set_name("k1");
  // Index 1 is the second request; index 0 was used up by the refusal.
  http_.complete(1, ResponseStatus::SUCCESS, 200, wire(answer));
  EXPECT_TRUE(state_->objectsRegistered());
  EXPECT_EQ(910, call.backend()->backendId());
  EXPECT_EQ(31, state_->federationRegistry().entityId(entity));
  EXPECT_TRUE(error.isRegistered());
}

// Both passes work on the same state. The first answer leaves the attempted flag unset, so the
// transaction it lists must stay unregistered; the second sets the flag, and its listed
// transaction must receive its id.
TEST_F(AppUploadRequestsTest, TransactionListsCountOnlyWhenTheControllerAttemptedThem) {
  for (const bool attempted : {false, true}) {
    SCOPED_TRACE(attempted);
    const std::string name = attempted ? "attempted" : "not attempted";
    const auto bt = transaction(name);
    send<http::ObjectsRegistrationRequest>(session().objectRegistrationSlot, &delegate_, state_);
    pb::Objects::RegistrationResponse answer;
    answer.set_issuccess(true);
    if (attempted) answer.set_btregistrationattempted(true);
    // The transaction of an earlier, unattempted answer is offered again.
    const auto offered = decode<pb::Objects::RegistrationRequest>(http_.last().body).transactionstoregister();
    // The first pass offers one transaction. The second offers two: its own and the one left over
    // from the first.
    ASSERT_EQ(attempted ? 2 : 1, offered.size());
    auto* record = answer.add_registeredtransactions();
    for (const auto& r : offered) {
      // Only this pass's transaction goes into the answer, picked by name so that the order of the
      // offers does not matter. This is why the registered count ends at 1 although two were
      // offered.
      if (r.internalname() == name) *record = r;
    }
    // The id sits four parent levels deep in the transaction record, and 11 must surface from
    // there through getId().
    record->mutable_parent()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(11);
    // Exchanges accumulate over the passes, so the newest one is at the sent count minus one.
    http_.complete(http_.sentCount() - 1, ResponseStatus::SUCCESS, 200, wire(answer));
    // Holds in both passes: a successful answer marks the objects as registered even when its
    // transaction list is ignored.
    EXPECT_TRUE(state_->objectsRegistered());
    EXPECT_EQ(attempted, bt->hasBtId());
    EXPECT_EQ(attempted ? 1u : 0u, state_->businessTransactionRegistry().registeredCount());
    if (attempted) EXPECT_EQ(11, bt->getId());
    // Puts the flag back so that the next pass has to set it again; otherwise its check would pass
    // on the old value.
    state_->setObjectsRegistered(false);
  }
}

TEST_F(AppUploadRequestsTest, RegistrationErrorsFreeTheSlotAndApplyNothing) {
  struct Case {
    const char* name;
    ResponseStatus status;
    std::int32_t httpStatus;
    // Only the transport error adds to the failures. A 503 is still an answer from the controller,
    // and an abort does not count either, so both leave the number at 0.
    std::uint32_t failuresAfter;
  };
  const Case cases[] = {
      {"transport error", ResponseStatus::ERROR, 0, 1},
      {"status 503", ResponseStatus::SUCCESS, 503, 0},
      {"aborted", ResponseStatus::ABORTED, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The session is shared by all cases. Without this reset, the 1 from the transport error would
    // carry over into the next two.
    session().consecutiveFailures = 0;
    send<http::ObjectsRegistrationRequest>(session().objectRegistrationSlot, &delegate_, state_);
    http_.complete(http_.sentCount() - 1, c.status, c.httpStatus);
    EXPECT_FALSE(state_->objectsRegistered());
    EXPECT_FALSE(session().objectRegistrationSlot.busy());
    EXPECT_EQ(nullptr, session().objectRegistrationSlot.request());
    EXPECT_EQ(c.failuresAfter, session().consecutiveFailures);
  }
}

// --- Snapshot data -------------------------------------------------------------------

TEST_F(AppUploadRequestsTest, SnapshotDataCarriesTheQueuesAndTheSkewKnownAtConstruction) {
  // Must be set before sending, because the body is stamped while the request is built: the clock
  // plus 250.
  session().timeSkew = 250;
  auto psd = std::make_unique<dto::ProcessSnapshotData>();
  // 77 serves only to recognise this snapshot in the body. It is set before ownership moves to the
  // manager.
  psd->mutable_processsnapshotdatasummary()->set_timetakeninmillisecs(77);
  state_->snapshotManager().addProcessSnapshot(std::move(psd));

  const auto& sent = send<http::SnapshotDataRequest>(session().snapshotDataSlot, &delegate_, state_);
  EXPECT_EQ("Snapshot data", sent.name);
  EXPECT_EQ("/controller/instance/7/snapshotdata_PB_2", sent.path);
  const auto body = decode<pb::SnapshotDataRequest>(sent.body);
  EXPECT_EQ(42, body.nodeid());
  EXPECT_EQ("acct-key", body.accountkey());
  EXPECT_EQ(kNow + 250, body.skewadjustedtimestamp());
  EXPECT_EQ(0, body.rsds_size());
  ASSERT_EQ(1, body.psds_size());
  EXPECT_EQ(77, body.psds(0).processsnapshotdatasummary().timetakeninmillisecs());
  // Building the request drains the queue, so it is already empty before any answer arrives.
  EXPECT_EQ(0u, state_->snapshotManager().processSnapshotCount());
  EXPECT_TRUE(logger_.contains("Snapshot data request:\n{"));

  // The answer refreshes the skew and tells the delegate; the body kept the
  // skew of construction.
  pb::SnapshotDataResponse answer;
  answer.set_issuccess(true);
  // The new skew is the controller's time minus the local clock, 5000. It replaces the old 250 and
  // is not added to it.
  answer.set_controllertimestamp(kNow + 5000);
  http_.complete(0, ResponseStatus::SUCCESS, 200, wire(answer));
  EXPECT_EQ(5000, session().timeSkew);
  EXPECT_EQ(kNow + 250, decode<pb::SnapshotDataRequest>(http_.exchange(0).body).skewadjustedtimestamp());
  EXPECT_FALSE(session().snapshotDataSlot.busy());
}

TEST_F(AppUploadRequestsTest, SnapshotAndStatisticsAnswersMoveTheSkewOnlyWhenTheyCarryATimestamp) {
  struct Case {
    const char* name;
    bool snapshot;  // else top summary statistics
    ResponseStatus status;
    std::int32_t httpStatus;
    bool success;
    std::int64_t controllerTimestamp;  // 0: absent
    std::int64_t skewAfter;
  };
  // The limit is exclusive: with a stored skew of 0, a difference of 1000 changes nothing while
  // 1001 is taken over in full. The refused answer is 9000 ahead and still has no effect, so the
  // success flag is needed as well as the timestamp.
  const Case cases[] = {
      {"snapshot: 1000 ms apart stays", true, ResponseStatus::SUCCESS, 200, true, kNow + 1000, 0},
      {"snapshot: 1001 ms apart moves", true, ResponseStatus::SUCCESS, 200, true, kNow + 1001, 1001},
      {"snapshot: no timestamp leaves the skew", true, ResponseStatus::SUCCESS, 200, true, 0, 0},
      {"snapshot: refused", true, ResponseStatus::SUCCESS, 200, false, kNow + 9000, 0},
      {"snapshot: transport error", true, ResponseStatus::ERROR, 0, false, 0, 0},
      {"stats: 1001 ms apart moves", false, ResponseStatus::SUCCESS, 200, true, kNow + 1001, 1001},
      {"stats: no timestamp leaves the skew", false, ResponseStatus::SUCCESS, 200, true, 0, 0},
      {"stats: aborted", false, ResponseStatus::ABORTED, 0, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from 0, so a skew set by an earlier case cannot be mistaken for this one's
    // result.
    session().timeSkew = 0;
    std::string body;
    // The two answers are separate generated types with the same accessors, so each branch fills
    // in its own and sends the matching request.
    if (c.snapshot) {
      pb::SnapshotDataResponse answer;
      if (c.success) answer.set_issuccess(true);
      if (c.controllerTimestamp != 0) answer.set_controllertimestamp(c.controllerTimestamp);
      // With no success and no timestamp, as in the transport error case, nothing is set and this
      // is an empty string.
      body = wire(answer);
      send<http::SnapshotDataRequest>(session().snapshotDataSlot, &delegate_, state_);
    } else {
      pb::TopSummaryStatsResponse answer;
      if (c.success) answer.set_issuccess(true);
      if (c.controllerTimestamp != 0) answer.set_controllertimestamp(c.controllerTimestamp);
      body = wire(answer);
      send<http::TopSummaryStatsRequest>(session().topSummaryStatsSlot, &delegate_, state_);
    }
    http_.complete(http_.sentCount() - 1, c.status, c.httpStatus, body);
    EXPECT_EQ(c.skewAfter, session().timeSkew);
    EXPECT_FALSE(session().snapshotDataSlot.busy());
    EXPECT_FALSE(session().topSummaryStatsSlot.busy());
  }
}

// --- Top summary statistics -------------------------------------------------------

TEST_F(AppUploadRequestsTest, TopSummaryStatsCapsEachGroupAndEmptiesTheCollector) {
  // Twelve calls with different names and times go into a single group, two more than a request
  // carries.
  for (int i = 0; i < 12; ++i) {
    state_->topSummaryStatsCollector().record(nullptr, "HTTP", "call " + std::to_string(i), "57", 1, 100 + i);
  }
  const auto& sent = send<http::TopSummaryStatsRequest>(session().topSummaryStatsSlot, &delegate_, state_);
  EXPECT_EQ("Top summary stats", sent.name);
  EXPECT_EQ("/controller/instance/7/topsummarystats_PB_2", sent.path);
  const auto body = decode<pb::TopSummaryStatsRequest>(sent.body);
  EXPECT_EQ((std::vector<int>{1, 2}), presentFields(body));
  EXPECT_EQ(42, body.nodeid());
  // Ten of the twelve are sent. The other two are not kept for later: the collector is empty
  // afterwards, and so is the next request's list.
  EXPECT_EQ(10, body.stats().topsummarystatsitemlist_size());
  EXPECT_EQ(0u, state_->topSummaryStatsCollector().entryCount());

  // After a failed request nothing is resent: the list stays present, empty.
  http_.complete(0, ResponseStatus::ERROR, 500);
  const auto next = decode<pb::TopSummaryStatsRequest>(
      send<http::TopSummaryStatsRequest>(session().topSummaryStatsSlot, &delegate_, state_).body);
  // Presence is checked apart from the size, because an absent stats message would also read as an
  // empty list.
  EXPECT_TRUE(next.has_stats());
  EXPECT_EQ(0, next.stats().topsummarystatsitemlist_size());
}

TEST_F(AppUploadRequestsTest, TopSummaryStatsRendersItsMessageAtDebug) {
  for (const LogLevel level : {LogLevel::DEBUG, LogLevel::INFO}) {
    // The line rendered in the debug pass must be gone before the info pass looks for it.
    logger_.clear();
    logger_.setMinLevel(level);
    // Each send empties the collector, so each pass needs an entry of its own.
    state_->topSummaryStatsCollector().record(nullptr, "HTTP", "call", "57", 1, 100);
    send<http::TopSummaryStatsRequest>(session().topSummaryStatsSlot, &delegate_, state_);
    bool rendered = false;
    for (const auto& line : logger_.lines()) {
      // Channel, level and text must all match on the same line. Searching backwards from position
      // 0 can succeed only at the very start, which makes this a prefix test.
      rendered |= line.channel == kChannelProtobuf && line.level == LogLevel::DEBUG &&
                  line.text.rfind("Top summary stats request:\n{", 0) == 0;
    }
    EXPECT_EQ(level == LogLevel::DEBUG, rendered);
  }
}

// --- Analytics data ------------------------------------------------------------------

TEST_F(AppUploadRequestsTest, AnalyticsDataTakesTheQueuedEventsAsOneJsonArray) {
  AnalyticsCollector& collector = state_->analyticsCollector();
  collector.setEnabled(true);
  auto a = test::minimalAnalyticsEvent();
  auto b = test::minimalAnalyticsEvent();
  // A different name makes the two events distinguishable, so a swapped order would fail.
  b.transaction.transactionName = "/second";
  const std::string eventA = buildAnalyticsEvent(a.source());
  const std::string eventB = buildAnalyticsEvent(b.source());
  struct Case {
    std::vector<const test::AnalyticsEventParts*> events;
    std::string body;
  };
  // The second case reuses the collector and checks that a single event is wrapped without a
  // separator.
  const Case cases[] = {
      {{&a, &b}, "[" + eventA + ", " + eventB + "]"},
      {{&a}, "[" + eventA + "]"},
  };
  for (const Case& c : cases) {
    for (const auto* event : c.events) collector.queueEvent(event->source());
    // No body is passed, so the request takes its events from the state's collector.
    const auto& sent = send<http::AnalyticsDataRequest>(session().analyticsDataSlot, state_);
    EXPECT_EQ("Analytics data", sent.name);
    // This kind goes to the analytics service, not the controller, and its path contains no
    // machine id.
    EXPECT_EQ(http::RequestDestination::ANALYTICS, sent.destination);
    EXPECT_EQ("POST", sent.method);
    EXPECT_EQ("/v1/sinks/bt/", sent.path);
    EXPECT_EQ("application/json", sent.contentType);
    EXPECT_EQ(c.body, sent.body);
    // The events left the collector when the request was built; no outcome has been delivered yet.
    EXPECT_EQ(0u, collector.pendingEvents());
    // Dropped whatever the outcome: a failed request is not taken again.
    http_.complete(http_.sentCount() - 1, ResponseStatus::ERROR, 500);
  }
}

TEST_F(AppUploadRequestsTest, AnalyticsDataLogsEachOutcomeAndAlwaysFreesItsSlot) {
  struct Case {
    const char* name;
    ResponseStatus status;
    std::int32_t httpStatus;
    // Success is logged at debug and every other outcome at warning. An abort has no HTTP status,
    // so its line shows 0.
    LogLevel level;
    std::string line;
  };
  const Case cases[] = {
      {"success", ResponseStatus::SUCCESS, 200, LogLevel::DEBUG, "Analytics data response {200}"},
      {"server error", ResponseStatus::ERROR, 500, LogLevel::WARN, "Analytics data request error {http status 500}"},
      {"aborted", ResponseStatus::ABORTED, 0, LogLevel::WARN, "Analytics data request error {http status 0}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger_.clear();
    // Starting from 3 reveals a change in either direction: a reset would show 0 and a counted
    // failure 4.
    session().consecutiveFailures = 3;
    // A ready body is passed in, so no event has to be queued first.
    send<http::AnalyticsDataRequest>(session().analyticsDataSlot, state_, "[{}]");
    http_.complete(http_.sentCount() - 1, c.status, c.httpStatus, "ignored answer body");
    EXPECT_TRUE(logger_.has(kChannelAgent, c.level, c.line));
    EXPECT_FALSE(logger_.contains("ignored answer body"));
    EXPECT_FALSE(session().analyticsDataSlot.busy());
    EXPECT_EQ(nullptr, session().analyticsDataSlot.request());
    EXPECT_EQ(3u, session().consecutiveFailures);
  }
}

TEST_F(AppUploadRequestsTest, NonProtobufKindsFindingTheirStateGoneOnlyWarn) {
  // Neither request is answered here, so both slots still hold theirs when they are copied below.
  session().analyticsDataSlot.send<http::AnalyticsDataRequest>(http_, state_, "[{}]");
  session().markNodeHistoricalSlot.send<http::MarkNodeHistoricalRequest>(http_, state_);
  // Keep the requests alive past the state, as a late outcome would find them.
  const auto analytics = session().analyticsDataSlot.request();
  const auto mark = session().markNodeHistoricalSlot.request();
  // Destroys the state although both requests are still alive, which shows that they do not own
  // it. The slots and the session must not be used from here on.
  state_.reset();
  analytics->handleResponse(ResponseStatus::SUCCESS, 200, nullptr, 0);
  mark->handleResponse(ResponseStatus::SUCCESS, 200, nullptr, 0);
  // One warning for two outcomes: the analytics request looks for its state and finds it gone,
  // while the historical mark only logs its answer and never asks for the state.
  EXPECT_EQ(1u, logger_.count("Attempting to access invalid agent state"));
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::DEBUG, "Mark node historical response {200}"));
}

// --- Mark node historical -------------------------------------------------------

TEST_F(AppUploadRequestsTest, MarkNodeHistoricalPathCarriesTheNodeId) {
  for (const std::int64_t nodeId : {std::int64_t{1234}, std::int64_t{-1}}) {
    // Set before sending, because the path is built along with the request. A negative id is
    // written out with its sign.
    state_->nodeIdentity().componentNodeId = nodeId;
    // The slot accepts the second request although the first was never answered.
    const auto& sent = send<http::MarkNodeHistoricalRequest>(session().markNodeHistoricalSlot, state_);
    EXPECT_EQ("Mark node historical", sent.name);
    EXPECT_EQ("/controller/rest/mark-nodes-historical?application-component-node-ids=" + std::to_string(nodeId),
              sent.path);
    EXPECT_EQ("POST", sent.method);
    EXPECT_EQ("application/x-protobuf", sent.contentType);
    EXPECT_EQ("{}", sent.body);
  }
}

TEST_F(AppUploadRequestsTest, MarkNodeHistoricalOutcomesAreOnlyLogged) {
  session().consecutiveFailures = 2;
  send<http::MarkNodeHistoricalRequest>(session().markNodeHistoricalSlot, state_);
  // Keeps the request itself for comparison, so the later check proves that the slot still holds
  // this very object.
  const auto held = session().markNodeHistoricalSlot.request();
  http_.complete(0, ResponseStatus::ERROR, 404);
  EXPECT_TRUE(warned("Mark node historical request error {http status 404}"));
  // Unlike the other kinds, this one does not release its slot when the outcome arrives.
  EXPECT_EQ(held, session().markNodeHistoricalSlot.request());
  // The error is not counted either: 2 stays 2.
  EXPECT_EQ(2u, session().consecutiveFailures);
}

}  // namespace
}  // namespace agent
}  // namespace zent
