#pragma once

// Correlation with upstream transactions of friend accounts. For a header
// from another account the agent needs the controller's ids of the upstream
// account, application and calling component, and must learn whether the
// upstream exit call was resolved to this application. The registry keeps
// the friend accounts, the entities waiting for registration and those
// registered, the entities that never registered (blacklisted after 100
// attempts), and the upstream backends waiting for resolution. It fills its
// part of each objects-registration request and takes its part of the
// answer.
//
// Keys come from received headers, so every table is capped; inserts that do
// not fit are counted per table and the first one logs a warning.
//
// One registry per application agent state; JavaScript thread only, no locks.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "agent/constants.h"  // the federated entity types
#include "agent/logger.h"
#include "agent/node_properties_manager.h"

namespace google {
namespace protobuf {
template <typename Element>
class RepeatedPtrField;
}  // namespace protobuf
}  // namespace google

namespace com {
namespace corvanthine {
namespace ee {
namespace dto {
namespace pb {
class FederationFriendsConfig;
class RegisteredMetadata;
}  // namespace pb
}  // namespace dto
}  // namespace ee
}  // namespace corvanthine
}  // namespace com

namespace zentrovalis {
namespace pb {
namespace Agent {
namespace Objects {
class RegistrationRequest;
}  // namespace Objects
}  // namespace Agent
}  // namespace pb
}  // namespace zentrovalis

namespace zent {
namespace agent {

class AgentState;
class CorrelationHeader;

// An upstream entity: the upstream account key, the entity's id within that
// account and its entity type.
struct FederatedEntityKey {
  std::string accountKey;
  std::string id;
  std::string entityType;

  bool operator==(const FederatedEntityKey& other) const {
    return accountKey == other.accountKey && id == other.id && entityType == other.entityType;
  }
  bool operator!=(const FederatedEntityKey& other) const { return !(*this == other); }
};

// "acctKey = <key>, id = <id>, type = <type>"; the received texts are cut and
// escaped for the log.
std::ostream& operator<<(std::ostream& out, const FederatedEntityKey& key);

// An upstream backend waiting for resolution: the upstream's unresolved exit
// id, its account key and its application id.
struct FederatedBackendKey {
  std::int64_t unresolvedBackendId = 0;
  std::string accountKey;
  std::int64_t applicationId = 0;

  bool operator==(const FederatedBackendKey& other) const {
    return unresolvedBackendId == other.unresolvedBackendId && accountKey == other.accountKey &&
           applicationId == other.applicationId;
  }
  bool operator!=(const FederatedBackendKey& other) const { return !(*this == other); }
};

// "backendId = <id>, acctKey = <key>, appId = <id>"; the account key is cut
// and escaped for the log.
std::ostream& operator<<(std::ostream& out, const FederatedBackendKey& key);

struct FederatedEntityKeyHash {
  std::size_t operator()(const FederatedEntityKey& key) const;
};
struct FederatedBackendKeyHash {
  std::size_t operator()(const FederatedBackendKey& key) const;
};

// The controller's ids of an upstream transaction's entities; -1 while an
// entity is not registered, 0 for a component when the header has no chain.
struct FederatedEntityIds {
  std::int64_t component = -1;
  std::int64_t application = -1;
  std::int64_t account = -1;
};

class FederationRegistry : public Loggable {
 public:
  static constexpr std::size_t kMaxPendingEntities = 1000;
  static constexpr std::size_t kMaxPendingBackends = 1000;
  static constexpr std::size_t kMaxRegisteredEntities = 10000;
  static constexpr std::size_t kMaxBlacklistedEntities = 10000;
  // Registration requests an entity goes out in before it is blacklisted.
  static constexpr std::uint32_t kMaxRegistrationAttempts = 100;

  // Registers "support-federated-app-correlation" (default on). The state
  // gives the node's application id and account GUID, read at each use.
  explicit FederationRegistry(AgentState& state);
  FederationRegistry(const FederationRegistry&) = delete;
  FederationRegistry& operator=(const FederationRegistry&) = delete;

  // Configuration answers.
  bool isEnabled() const { return enabled_.isOn(); }
  // Empties the friends while enabled.
  void clearFriends();
  // While enabled: the friends become the configuration's account keys.
  void setConfig(const com::corvanthine::ee::dto::pb::FederationFriendsConfig& config);

  // Correlation at transaction start.
  bool isFriend(const std::string& accountKey) const;
  FederatedEntityIds entityIds(const CorrelationHeader& header);
  // The registered id, or -1 after queueing the entity for registration.
  std::int64_t entityId(const FederatedEntityKey& key);
  void queueEntityRegistration(const FederatedEntityKey& key);
  // The header's last hop was resolved to this node's account and
  // application.
  bool isResolvedToLocalApplication(const CorrelationHeader& header) const;
  void queueBackendResolution(const CorrelationHeader& header);

  // Objects registration.
  bool hasPendingEntities() const { return !pendingEntities_.empty(); }
  bool hasPendingBackends() const { return !pendingBackends_.empty(); }
  // Sends each pending entity with fewer than 100 attempts and counts the
  // attempt; blacklists the others.
  void fillEntitiesToRegister(zentrovalis::pb::Agent::Objects::RegistrationRequest& request);
  // Sends every pending backend; the set stays as it is.
  void fillBackendsToResolve(zentrovalis::pb::Agent::Objects::RegistrationRequest& request);
  // The first id the controller gives an entity is kept.
  void onEntitiesRegistered(
      const google::protobuf::RepeatedPtrField<com::corvanthine::ee::dto::pb::RegisteredMetadata>& registered);
  void clearPendingBackends() { pendingBackends_.clear(); }

  // Inspection.
  const std::unordered_set<std::string>& friends() const { return friends_; }
  // The attempt count of a pending entity; -1 when it is not pending.
  std::int64_t pendingAttempts(const FederatedEntityKey& key) const;
  bool isBlacklisted(const FederatedEntityKey& key) const { return blacklistedEntities_.count(key) > 0; }
  std::size_t pendingEntityCount() const { return pendingEntities_.size(); }
  std::size_t pendingBackendCount() const { return pendingBackends_.size(); }
  std::size_t registeredEntityCount() const { return registeredEntities_.size(); }
  std::size_t blacklistedEntityCount() const { return blacklistedEntities_.size(); }
  // Inserts refused because the table was full.
  std::uint64_t droppedPendingEntities() const { return droppedPendingEntities_; }
  std::uint64_t droppedPendingBackends() const { return droppedPendingBackends_; }
  std::uint64_t droppedRegisteredEntities() const { return droppedRegisteredEntities_; }
  std::uint64_t droppedBlacklistedEntities() const { return droppedBlacklistedEntities_; }

 private:
  // Counts a refused insert; the first of a table logs its cap.
  void countDrop(std::uint64_t& counter, const char* table, std::size_t cap);

  AgentState* state_;
  NodePropertyHandle enabled_;
  std::unordered_set<std::string> friends_;
  std::unordered_map<FederatedEntityKey, std::uint32_t, FederatedEntityKeyHash> pendingEntities_;
  std::unordered_map<FederatedEntityKey, std::int64_t, FederatedEntityKeyHash> registeredEntities_;
  std::unordered_set<FederatedEntityKey, FederatedEntityKeyHash> blacklistedEntities_;
  std::unordered_set<FederatedBackendKey, FederatedBackendKeyHash> pendingBackends_;
  std::uint64_t droppedPendingEntities_ = 0;
  std::uint64_t droppedPendingBackends_ = 0;
  std::uint64_t droppedRegisteredEntities_ = 0;
  std::uint64_t droppedBlacklistedEntities_ = 0;
};

}  // namespace agent
}  // namespace zent
