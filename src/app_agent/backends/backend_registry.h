#pragma once

// Every backend the agent has discovered. An exit call's key becomes a
// backend here: the controller's backend rules identify and name it, an
// existing backend with that identity is found again, and a new one is made
// while the discovery limit ("max-discovered-backends") allows; past it the
// overflow handler supplies its shared overflow backend. A key found in the
// table before is remembered (bounded, forgotten with every rule change and
// removal) so that it skips the naming rules. The registry also
// keeps the tables that registration with the controller and the
// controller's resolutions work on, the rule list, and hands the backends'
// metric containers to the minute's upload.
//
// Ownership: the registry alone owns the backends (exit calls share them and
// may keep one after the registry let go). The two controller-id tables hold
// weak pointers, checked at every read. The overflow handler belongs to the
// agent state's list of overflow handlers.
//
// One registry per application agent state; JavaScript thread only, no locks.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/logger.h"
#include "agent/node_properties_manager.h"
#include "app_agent/backends/backend.h"

namespace google {
namespace protobuf {
template <typename Element>
class RepeatedField;
template <typename Element>
class RepeatedPtrField;
}  // namespace protobuf
}  // namespace google

namespace com {
namespace corvanthine {
namespace ee {
namespace dto {
namespace pb {
class FederatedResolvedBackendResolution;
}  // namespace pb
}  // namespace dto
}  // namespace ee
}  // namespace corvanthine
}  // namespace com

namespace zentrovalis {
namespace pb {
namespace Agent {
class ResolvedBackendInfo;
}  // namespace Agent
namespace Config {
class BackendConfig;
}  // namespace Config
}  // namespace pb
}  // namespace zentrovalis

namespace zent {
namespace agent {

class AgentState;
class BackendAssociation;
class BackendKey;
class CompiledBackendRules;
class BackendOverflowHandler;
class BackendResolutionQueue;
class IdentifyingProperties;

namespace metrics {
class BackendOverflowMetricContainer;
class MetricContainer;
class MetricRegistry;
}  // namespace metrics

class BackendRegistry : public Loggable {
 public:
  using UnresolvedBackendCallInfo = com::corvanthine::ee::dto::pb::UnresolvedBackendCallInfo;
  using FederatedResolvedBackendResolution = com::corvanthine::ee::dto::pb::FederatedResolvedBackendResolution;
  using ResolvedBackendInfo = zentrovalis::pb::Agent::ResolvedBackendInfo;
  using BackendConfig = zentrovalis::pb::Config::BackendConfig;
  using BackendInfoList = google::protobuf::RepeatedPtrField<UnresolvedBackendCallInfo>;
  using BackendConfigList = google::protobuf::RepeatedPtrField<BackendConfig>;

  // Registers "max-discovered-backends" (default 300), builds the overflow
  // metric container and adds the overflow handler to the state's list.
  // enabled: the application agent's enabled flag, read at each use; it and
  // the queue outlive the registry.
  BackendRegistry(AgentState& state, const bool& enabled, BackendResolutionQueue& resolutionQueue);
  BackendRegistry(const BackendRegistry&) = delete;
  BackendRegistry& operator=(const BackendRegistry&) = delete;
  ~BackendRegistry();

  // --- Exit calls -----------------------------------------------------------

  // Finds or creates the backend of the key and attaches it to the exit call,
  // or disables the call's correlation when there is none to attach (key not
  // identified, backend INVALID); an overflow backend or one whose rule turns
  // correlation off is attached with correlation disabled.
  void associateExitCall(BackendAssociation& exitCall);
  // Null when the rules cannot identify the key. Past the discovery limit a
  // new identity gets the overflow handler's backend.
  std::shared_ptr<Backend> findOrCreateBackend(const BackendKey& key);
  // The same identification and lookup; creates nothing.
  std::shared_ptr<Backend> findBackend(const BackendKey& key);
  // Makes a backend pending registration; the discovery limit is not checked.
  std::shared_ptr<Backend> createBackend(const IdentifyingProperties& properties, const std::string& exitType,
                                         const std::string& exitSubType, const std::string& displayName,
                                         bool correlationEnabled, bool overflow);

  // The controller id's backend, or null.
  std::shared_ptr<Backend> findBackendById(std::int64_t backendId);

  // The overflow container, then every non-empty category and overall
  // container of every backend.
  void collectMetricContainers(std::vector<metrics::MetricContainer*>& containers) const;
  // Enabled and some backend waits for registration.
  bool hasObjectsToRegister() const;

  metrics::MetricRegistry& metricRegistry() const;
  metrics::BackendOverflowMetricContainer& overflowMetrics() const { return *overflowMetrics_; }
  BackendOverflowHandler& overflowHandler() const { return *overflowHandler_; }

  // --- Registration and resolution -------------------------------------------

  // While enabled, appends the record of every backend pending registration.
  // The backends stay pending until an answer lists them.
  void fillRegistrationRequest(BackendInfoList& backendsToRegister);
  // Controller ids of the registered, unresolved backends (stale entries are
  // dropped from both controller-id tables).
  std::vector<std::int64_t> backendIdsToResolve();
  // The objects-registration answer's four lists, in this order.
  void processRegistrationResponse(const BackendInfoList& resolvedBackends, const BackendInfoList& registeredBackends,
                                   const BackendInfoList& unregisteredBackends,
                                   const BackendInfoList& invalidBackends);
  // Configuration answer: backends registered under a controller id.
  void processResolvedBackends(const google::protobuf::RepeatedPtrField<ResolvedBackendInfo>& resolvedBackends);
  // Configuration answer: resolutions to a tier or another application.
  void processResolution(const BackendInfoList& resolutions);
  // Configuration answer: resolutions to an application of a federated
  // account.
  void processFederatedResolution(
      const google::protobuf::RepeatedPtrField<FederatedResolvedBackendResolution>& resolutions);
  // Configuration answer: controller backend id to tier component id.
  void processComponentMapping(const std::map<std::int64_t, std::int64_t>& componentIds);

  // --- Rules and deletion ------------------------------------------------------

  // Replaces the rules (the registry's own list is only sorted): stably by
  // priority, highest first.
  void setBackendConfigs(const BackendConfigList& configs);
  bool hasBackendConfigs() const;
  const BackendConfigList& backendConfigs() const { return *backendConfigs_; }
  // Removes the registered, unresolved backends the controller deleted.
  void deleteBackends(const google::protobuf::RepeatedField<std::int64_t>& deletedBackends);

  // --- Inspection ----------------------------------------------------------------

  std::size_t backendCount() const;
  // Backends pending registration plus registered, unresolved ones.
  std::size_t discoveryCount() const;
  bool isPendingRegistration(std::int32_t localId) const;
  bool isRegisteredUnresolved(std::int64_t backendId) const;
  bool isKnownBackendId(std::int64_t backendId) const;
  std::size_t pendingRegistrationCount() const;
  std::size_t registeredUnresolvedCount() const;
  std::size_t knownBackendIdCount() const;

 private:
  struct Tables;

  // What the rules make of a key. The pointers refer into the key or into
  // the naming's own buffers.
  struct Identification {
    const IdentifyingProperties* identity = nullptr;
    const std::string* displayName = nullptr;
    bool correlationEnabled = true;
  };
  // Applies the rules to the key. False (after the DEBUG line) when a key
  // that asks for rule-based identity is not identified. Otherwise the
  // identity is the naming properties, or the key's own properties when the
  // key does not ask for rule-based identity; the display name is the key's
  // backend name when it has one, else the rules' name.
  bool identify(const BackendKey& key, IdentifyingProperties& namingProperties, std::string& nameBuffer,
                Identification& result) const;
  std::shared_ptr<Backend> lookup(const std::string& exitType, const std::string& exitSubType,
                                  const IdentifyingProperties& properties) const;
  std::shared_ptr<Backend> findOrCreateBackendFromInfo(const UnresolvedBackendCallInfo& info);
  void onBackendRegistered(const UnresolvedBackendCallInfo& info);
  void onBackendResolved(const UnresolvedBackendCallInfo& info);
  void onBackendUnregistered(const UnresolvedBackendCallInfo& info);
  void onBackendInvalidated(const UnresolvedBackendCallInfo& info);
  // The removals of an unregistered or invalid backend.
  void removeBackend(const std::shared_ptr<Backend>& backend);
  void rebuildRules();

  AgentState* agentState_;
  const bool* enabled_;
  BackendResolutionQueue* resolutionQueue_;
  std::unique_ptr<Tables> tables_;
  std::int32_t nextBackendId_ = 0;
  NodePropertyHandle maxDiscoveredBackends_;
  std::unique_ptr<metrics::BackendOverflowMetricContainer> overflowMetrics_;
  BackendOverflowHandler* overflowHandler_ = nullptr;
  std::unique_ptr<BackendConfigList> backendConfigs_;
  // The rule list compiled; replaced with it.
  std::unique_ptr<CompiledBackendRules> rules_;
};

}  // namespace agent
}  // namespace zent
