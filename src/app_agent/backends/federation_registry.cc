/*
 * Turns the account, application and calling component named in a received correlation header into
 * controller ids through table lookups and batched registration. A lookup without a result gives
 * -1 and queues the key. fillEntitiesToRegister later copies queued keys into a request, and
 * onEntitiesRegistered moves the answered ones to the registered table, where the next lookup
 * finds them. Backends awaiting resolution take a shorter path: they are queued, copied into
 * requests, and dropped together by clearPendingBackends.
 */
#include "app_agent/backends/federation_registry.h"

#include <ostream>
#include <sstream>

#include <boost/functional/hash.hpp>

#include "AppAgentObjectsRegistration.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "agent/agent_state.h"
#include "agent/log.h"
#include "agent/node_identity.h"
#include "agent/protobuf_util.h"
#include "app_agent/transactions/correlation_header.h"

namespace zent {
namespace agent {

namespace {

const std::string kAccountGuidKey = "acctguid";

template <typename Key>
std::string textOf(const Key& key) {
  std::ostringstream out;
  out << key;
  return out.str();
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const FederatedEntityKey& key) {
  return out << "acctKey = " << outsideText(key.accountKey) << ", id = " << outsideText(key.id)
             << ", type = " << key.entityType;
}

std::ostream& operator<<(std::ostream& out, const FederatedBackendKey& key) {
  return out << "backendId = " << key.unresolvedBackendId << ", acctKey = " << outsideText(key.accountKey)
             << ", appId = " << key.applicationId;
}

// Mixes in the same three fields that operator== compares. A field added to the key belongs in
// both, since equal keys must hash equal.
std::size_t FederatedEntityKeyHash::operator()(const FederatedEntityKey& key) const {
  std::size_t seed = 0;
  boost::hash_combine(seed, key.accountKey);
  boost::hash_combine(seed, key.id);
  boost::hash_combine(seed, key.entityType);
  return seed;
}

std::size_t FederatedBackendKeyHash::operator()(const FederatedBackendKey& key) const {
  std::size_t seed = 0;
  boost::hash_combine(seed, key.unresolvedBackendId);
  boost::hash_combine(seed, key.accountKey);
  boost::hash_combine(seed, key.applicationId);
  return seed;
}

FederationRegistry::FederationRegistry(AgentState& state)
    : Loggable(state.logger()),
      state_(&state),
      enabled_(state.nodePropertiesManager().registerProperty(kSupportFederatedAppCorrelation)) {}

// The post-increment makes the test true for the first refused insert of a counter only, so a
// flood of new keys costs one warning while the count goes on.
void FederationRegistry::countDrop(std::uint64_t& counter, const char* table, std::size_t cap) {
  if (counter++ == 0) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN,
             "Federation keeps at most %1% %2%; further entries are dropped", cap, table);
  }
}

void FederationRegistry::clearFriends() {
  if (isEnabled()) friends_.clear();
}

// Replaces the friends rather than merging, so accounts missing from the new configuration stop
// being friends. While the feature is off the message is ignored and the old set stays, though
// isFriend then answers false.
void FederationRegistry::setConfig(const com::corvanthine::ee::dto::pb::FederationFriendsConfig& config) {
  if (!isEnabled()) return;
  friends_.clear();
  for (const std::string& accountKey : config.federatedfriendaccountkeys()) friends_.insert(accountKey);
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::INFO, "Using federation configuration %1%",
           renderMessageSingleLine(config));
}

bool FederationRegistry::isFriend(const std::string& accountKey) const {
  return isEnabled() && friends_.count(accountKey) > 0;
}

// Looks up three keys under one account key, so a single header can queue up to three entities.
// For account "A", application 7 and a last hop from "12", the ids within the account are "12" for
// the component, "7" for the application and "A" for the account itself.
FederatedEntityIds FederationRegistry::entityIds(const CorrelationHeader& header) {
  const std::string& accountKey = header.getValue(kAccountGuidKey);
  const std::int64_t applicationId = header.getAppId();
  FederatedEntityIds ids;
  const auto& chain = header.getExitChain();
  // back() needs a non-empty chain. Without one nothing is queued for the component, and 0 keeps
  // that case apart from -1.
  ids.component = chain.empty() ? 0 : entityId({accountKey, chain.back().from(), kFederatedComponent});
  ids.application = entityId({accountKey, std::to_string(applicationId), kFederatedApplication});
  ids.account = entityId({accountKey, accountKey, kFederatedAccount});
  return ids;
}

std::int64_t FederationRegistry::entityId(const FederatedEntityKey& key) {
  // Asked before the blacklist, so an id that arrives after an entity was blacklisted is still
  // used.
  const auto found = registeredEntities_.find(key);
  if (found != registeredEntities_.end()) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "Found registered federated entity %1%", textOf(key));
    return found->second;
  }
  queueEntityRegistration(key);
  return -1;
}

void FederationRegistry::queueEntityRegistration(const FederatedEntityKey& key) {
  if (blacklistedEntities_.count(key) > 0) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG,
             "Ignore registration of federated entity %1% - already blacklisted", textOf(key));
    return;
  }
  // Comes before the cap check, so a key that already waits is not counted as dropped when the
  // table is full.
  if (pendingEntities_.count(key) > 0) return;
  if (pendingEntities_.size() >= kMaxPendingEntities) {
    countDrop(droppedPendingEntities_, "federated entities pending registration", kMaxPendingEntities);
    return;
  }
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "Queue registration of federated entity %1%", textOf(key));
  pendingEntities_.emplace(key, 0u);
}

// Account GUID and application id must both match; an empty chain or a last hop without an
// external application counts as not resolved here.
bool FederationRegistry::isResolvedToLocalApplication(const CorrelationHeader& header) const {
  const auto& chain = header.getExitChain();
  if (chain.empty()) return false;
  const ExitChainElement& lastHop = chain.back();
  const auto& external = lastHop.externalApplication();
  if (!external) return false;
  const NodeIdentity& identity = state_->nodeIdentity();
  if (external->accountGuid != identity.accountGUID || external->applicationId != identity.applicationId) {
    return false;
  }
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::TRACE, "Federated backend has been resolved cidTo %1%",
           outsideText(lastHop.to()));
  return true;
}

void FederationRegistry::queueBackendResolution(const CorrelationHeader& header) {
  FederatedBackendKey key;
  key.unresolvedBackendId = header.getUnresolvedExitId();
  key.accountKey = header.getValue(kAccountGuidKey);
  key.applicationId = header.getAppId();
  if (pendingBackends_.count(key) > 0) return;
  if (pendingBackends_.size() >= kMaxPendingBackends) {
    countDrop(droppedPendingBackends_, "federated backends pending resolution", kMaxPendingBackends);
    return;
  }
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "Queue resolution of federated backend %1%", textOf(key));
  // Moved last, since the log line above still reads the key.
  pendingBackends_.insert(std::move(key));
}

// An entity queued with 0 attempts goes out in 100 calls, the last raising its count from 99 to
// 100. The next call finds 100, adds no entry for it and takes it off the pending table.
void FederationRegistry::fillEntitiesToRegister(zentrovalis::pb::Agent::Objects::RegistrationRequest& request) {
  for (auto it = pendingEntities_.begin(); it != pendingEntities_.end();) {
    if (it->second < kMaxRegistrationAttempts) {
      auto* entry = request.add_unregisteredmetadatakeys();
      entry->set_accountkey(it->first.accountKey);
      entry->set_id(it->first.id);
      entry->set_entitytype(it->first.entityType);
      // Counts the filling of the request, whether or not an answer follows.
      ++it->second;
      ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "Schedule registeration of federated entity %1% - attempt %2%",
               textOf(it->first), it->second);
      ++it;
      continue;
    }
    // Never registered: it is not queued again. A full blacklist forgets it
    // instead, so a later transaction may queue it afresh.
    if (blacklistedEntities_.size() < kMaxBlacklistedEntities) {
      blacklistedEntities_.insert(it->first);
    } else {
      countDrop(droppedBlacklistedEntities_, "blacklisted federated entities", kMaxBlacklistedEntities);
    }
    // Must follow the insert above, which still reads the key from this element. erase returns the
    // next element, so this branch does not advance the iterator itself.
    it = pendingEntities_.erase(it);
  }
}

// Keeps no attempt count, so a pending backend goes into each request filled until
// clearPendingBackends is called.
void FederationRegistry::fillBackendsToResolve(zentrovalis::pb::Agent::Objects::RegistrationRequest& request) {
  for (const FederatedBackendKey& key : pendingBackends_) {
    auto* entry = request.add_federatedunresolvedbackendkeys();
    entry->set_unresolvedbackendid(key.unresolvedBackendId);
    entry->set_upstreamacctguid(key.accountKey);
    entry->set_upstreamappid(std::to_string(key.applicationId));
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "Schedule resolution of federated backend %1%", textOf(key));
  }
}

void FederationRegistry::onEntitiesRegistered(
    const google::protobuf::RepeatedPtrField<com::corvanthine::ee::dto::pb::RegisteredMetadata>& registered) {
  for (const auto& entry : registered) {
    const auto& metadataKey = entry.unregisteredmetadatakey();
    FederatedEntityKey key{metadataKey.accountkey(), metadataKey.id(), metadataKey.entitytype()};
    pendingEntities_.erase(key);
    // A repeated answer changes nothing: after id 5, a later 9 for the same key is ignored, and it
    // is not counted as a drop when the table is full.
    if (registeredEntities_.count(key) == 0) {
      if (registeredEntities_.size() < kMaxRegisteredEntities) {
        registeredEntities_.emplace(key, entry.registeredid());
      } else {
        countDrop(droppedRegisteredEntities_, "registered federated entities", kMaxRegisteredEntities);
      }
    }
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "Registered federated entity %1%", textOf(key));
  }
}

// 0 means queued but not yet put into a request, so an absent key needs a different answer.
std::int64_t FederationRegistry::pendingAttempts(const FederatedEntityKey& key) const {
  const auto found = pendingEntities_.find(key);
  return found == pendingEntities_.end() ? -1 : static_cast<std::int64_t>(found->second);
}

}  // namespace agent
}  // namespace zent
