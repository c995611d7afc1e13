// Federation with friend accounts: friends from the configuration, the
// upstream entity ids a friend's header needs, their registration attempts
// and blacklist, the upstream backends waiting for resolution, and the caps
// on everything a received header can add.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppAgentObjectsRegistration.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "agent/log.h"
#include "agent/node_identity.h"
#include "app_agent/backends/federation_registry.h"
#include "app_agent/transactions/correlation_header.h"
#include "support/capturing_logger.h"
#include "support/test_agent_state.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;
using testing::TestAgentState;
using Request = zentrovalis::pb::Agent::Objects::RegistrationRequest;
using Response = zentrovalis::pb::Agent::Objects::RegistrationResponse;

// This is the identity the fixture gives the agent, together with application id 31. The
// local-application test builds cidto entries from it in the form Ex, account, colon, application
// id, so changing either value here means changing those cases as well.
const std::string kOurAccount = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
const std::string kFriend = "1f0e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// Fixture that plays both ends of the exchange: header() supplies what an upstream sends, fill()
// builds the agent's next registration request and answer() plays the controller's reply. The
// entity tests mostly walk that path: a lookup queues a key, fill() counts an attempt, answer()
// turns the pending key into a registered id.
class FederationRegistryTest : public ::testing::Test {
 protected:
  FederationRegistryTest() : state_(logger_), registry_(state_) {
    // The identity is set after registry_ has been constructed, so the tests rely on the registry
    // reading it from the state when asked, not copying it in its constructor.
    state_.nodeIdentity().accountGUID = kOurAccount;
    state_.nodeIdentity().applicationId = 31;
  }

  // Parsing logs to the same logger as the registry, so lines from both end up in one capture.
  CorrelationHeader header(const std::string& text) { return CorrelationHeader(text, 12, logger_); }

  // Builds a fresh configuration on each call, so the given accounts replace the earlier friends
  // and are not added to them.
  void befriend(const std::vector<std::string>& accounts) {
    com::corvanthine::ee::dto::pb::FederationFriendsConfig config;
    for (const auto& account : accounts) config.add_federatedfriendaccountkeys(account);
    registry_.setConfig(config);
  }

  // One call stands for one registration request and has a side effect: the attempt count of a
  // pending entity goes up by one. Tests repeat it to age an entity towards the blacklist.
  Request fill() {
    Request request;
    request.set_nodeid(1);
    registry_.fillEntitiesToRegister(request);
    registry_.fillBackendsToResolve(request);
    return request;
  }

  // The controller registers the entity under the id.
  void answer(const FederatedEntityKey& key, std::int64_t id) {
    Response response;
    auto* entry = response.add_registeredmetadata();
    // The reply repeats the whole key, account, id and type, because that triple is how the
    // registry finds the entity the new id belongs to.
    entry->mutable_unregisteredmetadatakey()->set_accountkey(key.accountKey);
    entry->mutable_unregisteredmetadatakey()->set_id(key.id);
    entry->mutable_unregisteredmetadatakey()->set_entitytype(key.entityType);
    entry->set_registeredid(id);
    registry_.onEntitiesRegistered(response.registeredmetadata());
    registry_.clearPendingBackends();
  }

  // Counts over everything captured since the logger was last cleared, so successive expectations
  // in one test are cumulative.
  std::size_t warnings() const {
    std::size_t n = 0;
    for (const auto& line : logger_.lines()) n += line.level == LogLevel::WARN ? 1 : 0;
    return n;
  }

  // The declaration order matters: members are built from top to bottom and destroyed in reverse,
  // and state_ is constructed from logger_ and registry_ from state_.
  CapturingLogger logger_;
  TestAgentState state_;
  FederationRegistry registry_;
};

TEST_F(FederationRegistryTest, FriendsFollowTheConfigurationWhileEnabled) {
  EXPECT_TRUE(registry_.isEnabled());
  befriend({kFriend, "other"});
  EXPECT_TRUE(registry_.isFriend(kFriend));
  EXPECT_TRUE(logger_.contains("Using federation configuration "));
  // The second configuration leaves kFriend out, which is enough to end that friendship without
  // clearFriends().
  befriend({"other"});
  EXPECT_FALSE(registry_.isFriend(kFriend));
  registry_.clearFriends();
  EXPECT_FALSE(registry_.isFriend("other"));

  befriend({kFriend});
  state_.nodePropertiesManager().updateProperty("support-federated-app-correlation", "0");
  // Drops the lines of the earlier configurations, so an empty log afterwards proves that
  // setConfig and clearFriends did nothing while the property is 0.
  logger_.clear();
  befriend({"third"});
  registry_.clearFriends();
  EXPECT_TRUE(logger_.lines().empty());
  // The stored set is read directly because isFriend() answers false for everyone asked while the
  // feature is off. It still holds kFriend, so neither the new list nor the clearing was applied.
  EXPECT_EQ(registry_.friends().count(kFriend), 1u);  // untouched while disabled
  EXPECT_FALSE(registry_.isFriend(kFriend));
}

TEST_F(FederationRegistryTest, EntityIdsComeInComponentApplicationAccountOrder) {
  // The component comes from cidfrom, hence 77 and not 78, and the application from appId. The
  // account entity uses the account key twice, as its account and as its id.
  const auto withChain = header("appId=5*acctguid=" + kFriend + "*cidfrom=77*cidto=78*etypeorder=HTTP");
  // The lookup doubles as the queueing step: an id that is not known yet is returned as -1 and its
  // key is put on the pending list, which gives the three pending entities below.
  FederatedEntityIds ids = registry_.entityIds(withChain);
  EXPECT_EQ(ids.component, -1);
  EXPECT_EQ(ids.application, -1);
  EXPECT_EQ(ids.account, -1);
  const FederatedEntityKey component{kFriend, "77", kFederatedComponent};
  const FederatedEntityKey application{kFriend, "5", kFederatedApplication};
  const FederatedEntityKey account{kFriend, kFriend, kFederatedAccount};
  EXPECT_EQ(registry_.pendingEntityCount(), 3u);

  // Sent in the next request with attempt 1, in the request's own fields.
  const Request request = fill();
  ASSERT_EQ(request.unregisteredmetadatakeys_size(), 3);
  EXPECT_EQ(registry_.pendingAttempts(component), 1);
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG,
                          "Schedule registeration of federated entity acctKey = " + kFriend +
                              ", id = 77, type = FEDERATED_COMPONENT - attempt 1"));

  // A reply takes its entity off the pending list, so after three replies the count falls from 3
  // to 0 and the same header yields real ids.
  answer(component, 900);
  answer(application, 901);
  answer(account, 902);
  EXPECT_EQ(registry_.pendingEntityCount(), 0u);
  ids = registry_.entityIds(withChain);
  EXPECT_EQ(ids.component, 900);
  EXPECT_EQ(ids.application, 901);
  EXPECT_EQ(ids.account, 902);
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG,
                          "Found registered federated entity acctKey = " + kFriend + ", id = 5, type = "
                                                                                      "FEDERATED_APPLICATION"));

  // Without a chain the component is 0 and is never queued.
  const auto noChain = header("appId=6*acctguid=" + kFriend);
  // Here 0 means there is no component to name, while -1 means an id is still awaited. Application
  // 6 is new and gets queued, but the account was registered as 902 above, so one entity is
  // pending.
  ids = registry_.entityIds(noChain);
  EXPECT_EQ(ids.component, 0);
  EXPECT_EQ(ids.application, -1);
  EXPECT_EQ(ids.account, 902);
  EXPECT_EQ(registry_.pendingEntityCount(), 1u);
  // An application id that does not parse goes into the key as -1.
  registry_.entityIds(header("appId=x*acctguid=" + kFriend));
  // The attempt count is 0 because no request has been filled since the key was queued.
  EXPECT_EQ(registry_.pendingAttempts({kFriend, "-1", kFederatedApplication}), 0);
}

TEST_F(FederationRegistryTest, AnEntityIsSentAHundredTimesThenBlacklisted) {
  const FederatedEntityKey key{kFriend, "5", kFederatedApplication};
  registry_.queueEntityRegistration(key);
  registry_.queueEntityRegistration(key);  // pending: silently ignored
  EXPECT_EQ(logger_.count("Queue registration of federated entity acctKey = " + kFriend +
                          ", id = 5, type = FEDERATED_APPLICATION"),
            1u);
  // The same key goes out in requests 1 to 100. ASSERT stops at the first request that lacks it
  // and prints its number.
  for (int i = 1; i <= 100; ++i) ASSERT_EQ(fill().unregisteredmetadatakeys_size(), 1) << i;
  EXPECT_EQ(registry_.pendingAttempts(key), 100);
  // The limit is checked while a request is being filled: the 100th send leaves the entity pending
  // with count 100, and it is the 101st fill that skips it and moves it to the blacklist.
  EXPECT_EQ(fill().unregisteredmetadatakeys_size(), 0);
  EXPECT_TRUE(registry_.isBlacklisted(key));
  EXPECT_EQ(registry_.pendingEntityCount(), 0u);

  // Looking up a blacklisted entity still gives -1, but it is not queued again, so the pending
  // count stays 0.
  EXPECT_EQ(registry_.entityId(key), -1);
  EXPECT_TRUE(logger_.has("agent", LogLevel::DEBUG,
                          "Ignore registration of federated entity acctKey = " + kFriend +
                              ", id = 5, type = FEDERATED_APPLICATION - already blacklisted"));
  EXPECT_EQ(registry_.pendingEntityCount(), 0u);
}

TEST_F(FederationRegistryTest, TheFirstRegisteredIdIsKept) {
  const FederatedEntityKey key{kFriend, kFriend, kFederatedAccount};
  registry_.queueEntityRegistration(key);
  answer(key, 40);
  // By now the key is no longer pending. The second reply is logged like the first, hence the
  // count of 2, but 40 stays in place and 41 is discarded.
  answer(key, 41);
  EXPECT_EQ(registry_.entityId(key), 40);
  EXPECT_EQ(logger_.count("Registered federated entity acctKey = " + kFriend + ", id = " + kFriend +
                          ", type = FEDERATED_ACCOUNT"),
            2u);
}

TEST_F(FederationRegistryTest, UpstreamBackendsAreQueuedOnceAndClearedByTheNextAnswer) {
  const auto upstream =
      header("appId=5*acctguid=" + kFriend + "*unresolvedexitid=42*cidfrom=77*cidto=78*etypeorder=HTTP");
  registry_.queueBackendResolution(upstream);
  // Same backend, account and application as the pending entry, so nothing is added and no second
  // queue line is logged.
  registry_.queueBackendResolution(upstream);
  EXPECT_EQ(registry_.pendingBackendCount(), 1u);
  const std::string text = "backendId = 42, acctKey = " + kFriend + ", appId = 5";
  EXPECT_EQ(logger_.count("Queue resolution of federated backend " + text), 1u);

  // Filling a request does not remove a backend, so it appears in both requests, unlike an entity
  // without any attempt limit showing here.
  for (int i = 0; i < 2; ++i) {
    const Request request = fill();
    ASSERT_EQ(request.federatedunresolvedbackendkeys_size(), 1);
    const auto& key = request.federatedunresolvedbackendkeys(0);
    EXPECT_EQ(key.unresolvedbackendid(), 42);
    EXPECT_EQ(key.upstreamacctguid(), kFriend);
    EXPECT_EQ(key.upstreamappid(), "5");
  }
  EXPECT_EQ(logger_.count("Schedule resolution of federated backend " + text), 2u);
  // An answer without entities still ends the wait, as the clearing does not depend on its
  // content. The temporary Response lives until the end of the full expression, long enough for
  // the reference passed in.
  registry_.onEntitiesRegistered(Response().registeredmetadata());
  registry_.clearPendingBackends();
  EXPECT_FALSE(registry_.hasPendingBackends());
  EXPECT_EQ(fill().federatedunresolvedbackendkeys_size(), 0);
}

TEST_F(FederationRegistryTest, ResolvedToLocalApplicationOnlyForOurAccountAndApplication) {
  struct Case {
    std::string chain;
    bool resolved;
  };
  // A chain counts as resolved to us when cidto names both our account and application 31; a wrong
  // application, a foreign account or a plain component id like 78 does not. In the last case our
  // entry is followed by 78, so it is not the end of the chain and does not count.
  const Case cases[] = {
      {"", false},
      {"*cidfrom=77*cidto=78*etypeorder=HTTP", false},
      {"*cidfrom=77*cidto=Ex" + kOurAccount + ":31*etypeorder=HTTP", true},
      {"*cidfrom=77*cidto=Ex" + kOurAccount + ":32*etypeorder=HTTP", false},
      {"*cidfrom=77*cidto=Ex" + kFriend + ":31*etypeorder=HTTP", false},
      {"*cidfrom=1,77*cidto=Ex" + kOurAccount + ":31,78*etypeorder=HTTP,HTTP", false},
  };
  for (const Case& c : cases) {
    // Without this the line logged by the matching case would still be found in the cases after
    // it.
    logger_.clear();
    const auto h = header("appId=5*acctguid=" + kFriend + c.chain);
    EXPECT_EQ(registry_.isResolvedToLocalApplication(h), c.resolved) << c.chain;
    EXPECT_EQ(logger_.contains("Federated backend has been resolved cidTo Ex" + kOurAccount + ":31"), c.resolved)
        << c.chain;
  }
  // The check is a pure query: it leaves both pending lists empty.
  EXPECT_EQ(registry_.pendingEntityCount() + registry_.pendingBackendCount(), 0u);
}

TEST_F(FederationRegistryTest, HeaderTextsAreCutAndEscapedInLogLines) {
  // The hex escape ends at the bracket, which is no hex digit, so the string holds one ESC byte
  // followed by plain text.
  const std::string account = "evil\x1b[2Jkey";
  logger_.clear();
  registry_.queueEntityRegistration({account, std::string(300, 'x'), kFederatedComponent});
  const auto lines = logger_.lines();
  ASSERT_EQ(lines.size(), 1u);
  // ESC appears as the four characters \x1B. The type follows directly after 128 x, which shows
  // that the 300 character id was cut there.
  EXPECT_NE(lines[0].text.find("acctKey = evil\\x1B[2Jkey, id = " + std::string(128, 'x') + ", type"),
            std::string::npos)
      << lines[0].text;
}

TEST_F(FederationRegistryTest, EachTableIsCappedWithItsCounterAndOneWarning) {
  // Keeps the DEBUG line per queued entity out of the capture, which would otherwise grow by
  // thousands of lines; the warnings being counted still get through.
  logger_.setMinLevel(LogLevel::INFO);
  const auto pendingCap = static_cast<int>(FederationRegistry::kMaxPendingEntities);
  // Going two past the cap separates the counter from the log: two drops are counted, but one
  // warning is written.
  for (int i = 0; i < pendingCap + 2; ++i) {
    registry_.queueEntityRegistration({kFriend, std::to_string(i), kFederatedComponent});
  }
  EXPECT_EQ(registry_.pendingEntityCount(), FederationRegistry::kMaxPendingEntities);
  EXPECT_EQ(registry_.droppedPendingEntities(), 2u);
  EXPECT_EQ(warnings(), 1u);

  for (int i = 0; i < static_cast<int>(FederationRegistry::kMaxPendingBackends) + 2; ++i) {
    registry_.queueBackendResolution(
        header("appId=5*acctguid=" + kFriend + "*unresolvedexitid=" + std::to_string(i + 1)));
  }
  EXPECT_EQ(registry_.pendingBackendCount(), FederationRegistry::kMaxPendingBackends);
  EXPECT_EQ(registry_.droppedPendingBackends(), 2u);
  EXPECT_EQ(warnings(), 2u);

  // Registered entities: the controller names more than the cap.
  Response response;
  const auto registeredCap = static_cast<int>(FederationRegistry::kMaxRegisteredEntities);
  // None of these keys was queued before, so an answer can add entities the agent never asked for.
  // With a cap of 10000 the response holds 10003 distinct ids, and the last three find no room.
  for (int i = 0; i < registeredCap + 3; ++i) {
    auto* entry = response.add_registeredmetadata();
    entry->mutable_unregisteredmetadatakey()->set_accountkey(kFriend);
    entry->mutable_unregisteredmetadatakey()->set_id("r" + std::to_string(i));
    entry->mutable_unregisteredmetadatakey()->set_entitytype(kFederatedAccount);
    entry->set_registeredid(i + 1);
  }
  registry_.onEntitiesRegistered(response.registeredmetadata());
  EXPECT_EQ(registry_.registeredEntityCount(), FederationRegistry::kMaxRegisteredEntities);
  EXPECT_EQ(registry_.droppedRegisteredEntities(), 3u);
  EXPECT_EQ(warnings(), 3u);
  EXPECT_TRUE(logger_.contains("10000 registered federated entities"));
}

TEST_F(FederationRegistryTest, AFullBlacklistForgetsTheEntityInstead) {
  logger_.setMinLevel(LogLevel::INFO);
  // Fill the blacklist in rounds of at most the pending cap.
  const auto cap = static_cast<int>(FederationRegistry::kMaxBlacklistedEntities);
  int next = 0;
  // Queues one entity more than the blacklist holds, in batches small enough that the pending cap
  // never drops one and adds a warning of its own.
  while (next < cap + 1) {
    const int end = std::min(next + static_cast<int>(FederationRegistry::kMaxPendingEntities), cap + 1);
    for (int i = next; i < end; ++i) registry_.queueEntityRegistration({kFriend, std::to_string(i), kFederatedAccount});
    // Runs 101 times: 100 sends, then the fill that takes the batch off the pending list and makes
    // room for the next one.
    for (int attempt = 0; attempt <= 100; ++attempt) {
      Request request;
      registry_.fillEntitiesToRegister(request);
    }
    next = end;
  }
  EXPECT_EQ(registry_.blacklistedEntityCount(), FederationRegistry::kMaxBlacklistedEntities);
  EXPECT_EQ(registry_.droppedBlacklistedEntities(), 1u);
  EXPECT_EQ(registry_.pendingEntityCount(), 0u);
  EXPECT_EQ(warnings(), 1u);
  // The forgotten one may be queued afresh.
  registry_.queueEntityRegistration({kFriend, std::to_string(cap), kFederatedAccount});
  // Had this key been blacklisted, the call would have been ignored and the count would be 0.
  EXPECT_EQ(registry_.pendingEntityCount(), 1u);
}

}  // namespace
}  // namespace agent
}  // namespace zent
