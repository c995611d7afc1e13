#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/logger.h"
#include "agent/node_properties_manager.h"
#include "app_agent/diagnostics/diagnostic_data.h"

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
class ApplicationDiagnosticData;
class ApplicationDiagnosticDataInfo;
}  // namespace pb
}  // namespace dto
}  // namespace ee
}  // namespace corvanthine
}  // namespace com

namespace zentrovalis {
namespace pb {
namespace Agent {
namespace Objects {
class RegisteredApplicationDiagnosticDataGroup;
}  // namespace Objects
}  // namespace Agent
}  // namespace pb
}  // namespace zentrovalis

namespace zent {
namespace agent {

class AgentState;
class SnapshotManager;

namespace http {
struct AppAgentControllerSession;
}  // namespace http

namespace metrics {
class MetricContainer;
}  // namespace metrics

// Most items the registry holds per type (errors and their stack traces
// together). A new key beyond gets the type's shared agent-limited item.
constexpr std::size_t kMaxDiagnosticItemsPerType = 10000;

// Told which tracked-object classes the controller registered and which it
// refused or left unanswered. Instance tracking implements it.
class TrackedObjectRegistrationListener {
 public:
  virtual ~TrackedObjectRegistrationListener() = default;
  virtual void onRegistration(const std::vector<std::string>& succeeded, const std::vector<std::string>& failed) = 0;
};

// The application diagnostic data items of one agent state: forms their keys,
// finds or creates them, decides locally whether each may be registered (the
// agent-side limit per type, the limit on controller refusals, the
// controller's own limit, a stack trace's dependency on its error), queues
// them for the objects-registration request and applies the controller's
// answers, telling the snapshot manager whenever an item's outcome is known.
//
// Owns every item for its own life; items are never removed, so callers may
// keep the references the registration operations return while the agent
// state lives. The snapshot manager must outlive the registry.
//
// All operations run on the JavaScript thread; no locking.
class DiagnosticRegistry : public Loggable {
 public:
  // Registers "max-error-add-registration-limit" and
  // "max-async-task-registrations-allowed" (both 500).
  DiagnosticRegistry(AgentState& state, const http::AppAgentControllerSession& session,
                     SnapshotManager& snapshotManager);
  DiagnosticRegistry(const DiagnosticRegistry&) = delete;
  DiagnosticRegistry& operator=(const DiagnosticRegistry&) = delete;
  ~DiagnosticRegistry();

  // Registration operations: each returns the item (never empty) and queues it
  // for registration when it may be registered.
  DiagnosticData& registerError(const std::string& key, const std::string& name, const std::string& summary);
  DiagnosticData& registerErrorByName(const std::string& name, const std::string& summary);
  DiagnosticData& registerErrorWithStackTraces(const std::string& keySource, const std::string& name,
                                               const std::string& summary);
  DiagnosticData& registerErrorByNameWithStackTraces(const std::string& name);
  DiagnosticData& registerStackTrace(const std::string& errorKey, std::unique_ptr<StackTrace> stackTrace);
  DiagnosticData& registerThreadTask(const std::string& taskKey);
  DiagnosticData& registerTrackedObject(const std::string& name, bool unused);

  bool isErrorTypeLimited() const { return isTypeAgentLimited(kDiagnosticTypeError); }
  // The initial configuration has arrived and items wait for registration.
  bool hasQueuedRegistrations() const;
  // Appends the metric container of every item with an id of 0 or more.
  void collectMetricContainers(std::vector<metrics::MetricContainer*>& containers) const;

  // The exchange with the controller.
  // Fills the queued items into an objects-registration request.
  void fillRegistrationRequest(
      google::protobuf::RepeatedPtrField<com::corvanthine::ee::dto::pb::ApplicationDiagnosticData>& addsToRegister);
  // Applies a successful answer of that request.
  void processRegistrationResponse(
      const google::protobuf::RepeatedPtrField<zentrovalis::pb::Agent::Objects::RegisteredApplicationDiagnosticDataGroup>&
          groups);
  // Marks the items whose ids the configuration excludes.
  void applyConfiguration(const com::corvanthine::ee::dto::pb::ApplicationDiagnosticDataInfo& info);

  // Instance tracking hears the tracked-object outcomes; none set: dropped.
  void setTrackedObjectRegistrationListener(TrackedObjectRegistrationListener* listener) { listener_ = listener; }

  // Keys refused by kMaxDiagnosticItemsPerType since the registry was built.
  std::uint64_t droppedItems() const { return droppedItems_; }

 private:
  class DiagnosticRegistrationLimit;
  using Items = std::unordered_map<std::string, std::shared_ptr<DiagnosticData>>;

  DiagnosticData& requestRegistration(const std::string& key, const std::string& name, const std::string& summary,
                                      std::unique_ptr<StackTrace> stackTrace, std::int32_t type, bool hasStackTraces,
                                      const std::string& keySource);
  DiagnosticData* findDiagnostic(const std::string& key, std::int32_t type);
  DiagnosticData* lookup(const std::string& key, std::int32_t type) const;
  DiagnosticData* findOrCreateDiagnostic(const std::string& key, std::int32_t type);
  DiagnosticData* insert(const std::string& key, const std::string& name, const std::string& summary,
                         std::unique_ptr<StackTrace> stackTrace, std::int32_t type, bool hasStackTraces);
  DiagnosticData& limitedItem(std::int32_t type);
  void queueForRegistration(DiagnosticData& diagnosticToRegister);
  void markStackTraces(const DiagnosticData& error);
  void countBlacklisted(DiagnosticData& diagnosticData);
  void notifyOutcome(DiagnosticData& diagnosticData);
  bool isTypeAgentLimited(std::int32_t type) const;
  std::size_t itemCount(std::int32_t type) const;
  void onRegistered(std::int32_t groupType,
                    const zentrovalis::pb::Agent::Objects::RegisteredApplicationDiagnosticData& entry);
  void fillEntry(com::corvanthine::ee::dto::pb::ApplicationDiagnosticData& entry, const DiagnosticData& item) const;

  // Key derivations; none reads outside the text.
  std::string nameFromKey(const std::string& key, std::int32_t type, bool hasStackTraces) const;
  std::string defaultSummary(const std::string& key, std::int32_t type) const;
  std::string errorKeyOf(const std::string& stackTraceKey) const;
  bool validType(std::int32_t type) const;

  AgentState& state_;
  const http::AppAgentControllerSession& session_;
  metrics::MetricRegistry& metricRegistry_;
  SnapshotManager& snapshotManager_;
  std::array<Items, kNumDiagnosticTypes> diagnostics_;
  std::array<std::unordered_map<std::int64_t, std::weak_ptr<DiagnosticData>>, kNumDiagnosticTypes> registeredIds_;
  std::unordered_map<std::int32_t, std::unordered_set<std::string>> queued_;
  std::unordered_map<std::string, std::unordered_set<std::string>> pendingStackTraces_;
  std::array<std::shared_ptr<DiagnosticRegistrationLimit>, kNumDiagnosticTypes> registrationLimits_;
  NodePropertyHandle maxErrorAddRegistrationLimit_;
  NodePropertyHandle maxAsyncTaskRegistrationsAllowed_;
  // One shared agent-limited item per type for keys beyond the item cap.
  std::array<std::unique_ptr<DiagnosticData>, kNumDiagnosticTypes> limitedItems_;
  std::uint64_t droppedItems_ = 0;
  TrackedObjectRegistrationListener* listener_ = nullptr;
};

}  // namespace agent
}  // namespace zent
