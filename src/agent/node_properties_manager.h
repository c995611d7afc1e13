#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "agent/logger.h"

namespace com {
namespace corvanthine {
namespace ee {
namespace dto {
namespace pb {
class NodeProperties;
}  // namespace pb
}  // namespace dto
}  // namespace ee
}  // namespace corvanthine
}  // namespace com

namespace zent {
namespace agent {

// The live value of one node property. Holders keep the handle and read it at
// each use, so a value the controller changes takes effect at the next read.
// Reads are relaxed atomic loads: the scheduler thread reads some limits while
// the JavaScript thread applies an update.
class NodePropertyHandle {
 public:
  NodePropertyHandle() = default;
  explicit NodePropertyHandle(const std::atomic<std::int64_t>* value) : value_(value) {}

  std::int64_t value() const { return value_->load(std::memory_order_relaxed); }
  std::int64_t operator*() const { return value(); }
  // Boolean properties: any non-zero value is on.
  bool isOn() const { return value() != 0; }
  bool isNull() const { return value_ == nullptr; }

 private:
  const std::atomic<std::int64_t>* value_ = nullptr;
};

enum class NodePropertyKind { INTEGER, BOOLEAN };

// One registered node property: the exact key the controller sends, its kind
// and the default its holder registers.
struct NodePropertyDefinition {
  const char* name;
  NodePropertyKind kind;
  std::int64_t defaultValue;
};

// The registered node properties, by holder. "disable-agent" is read by the
// configuration answer's handler itself and is never registered.
// Metric registry.
extern const NodePropertyDefinition kMetricLimits;                      // "zentrovalis.agent.metricLimits" 5000
// Backend and federation registries.
extern const NodePropertyDefinition kMaxDiscoveredBackends;             // "max-discovered-backends" 300
extern const NodePropertyDefinition kSupportFederatedAppCorrelation;    // "support-federated-app-correlation" on
// Instance tracking.
extern const NodePropertyDefinition kEnableInstanceMonitoring;          // "enable-instance-monitoring" off
// Snapshot manager.
extern const NodePropertyDefinition kMinLoadPerMinuteDiagnosticSessionTrigger;  // 10
extern const NodePropertyDefinition kTxErrorDetailErrorIdsLimit;        // "Tx-ErrorDetail-errorIds-limit" 40
extern const NodePropertyDefinition kMaxSnapshotReporterQueueSizeKb;    // "max-snapshot-reporter-queue-size-kb" 1000
// Diagnostic registry.
extern const NodePropertyDefinition kMaxErrorAddRegistrationLimit;      // "max-error-add-registration-limit" 500
extern const NodePropertyDefinition kMaxAsyncTaskRegistrationsAllowed;  // "max-async-task-registrations-allowed" 500
// Transaction limits.
extern const NodePropertyDefinition kMaxBusinessTransactions;           // "max-business-transactions" 50
extern const NodePropertyDefinition kMaxExitCallsPerSnapshot;           // "max-exit-calls-per-snapshot" 2000
extern const NodePropertyDefinition kMaxJdbcCallsPerSnapshot;           // "max-jdbc-calls-per-snapshot" 500
extern const NodePropertyDefinition kMaxCallElementsPerSnapshot;        // "max-call-elements-per-snapshot" 5000
extern const NodePropertyDefinition kCaptureRawSql;                     // "capture-raw-sql" off
extern const NodePropertyDefinition kDevModeSuspendCpm;                 // "dev-mode-suspend-cpm" 500
extern const NodePropertyDefinition kSupportThreadAddIdChain;           // "support-thread-addId-chain" on
// Snapshot overflow handler.
extern const NodePropertyDefinition kMaxOriginatingConcurrentSnapshots; // "max-originating-concurrent-snapshots" 10
extern const NodePropertyDefinition kMaxSnapshotsPerMinute;             // "max-snapshots-per-minute" 20
extern const NodePropertyDefinition kMaxContinuingConcurrentSnapshots;  // "max-continuing-concurrent-snapshots" 200
extern const NodePropertyDefinition kMaxContinuingSnapshotsPerMinute;   // "max-continuing-snapshots-per-minute" 100
extern const NodePropertyDefinition kMaxErrorSnapshotsPerMinute;        // "max-error-snapshots-per-minute" 5

constexpr std::size_t kNumNodeProperties = 21;
// All of the above, in the order of the list.
extern const NodePropertyDefinition* const kAllNodeProperties[kNumNodeProperties];

// Reads a value text sent by the controller: an optional "+" or "-" and at
// least one decimal digit, the digits fitting 64 unsigned bits, a "-" negating
// modulo 2^64 (so "18446744073709551615" is -1); failing that, exactly "true"
// (1) or "false" (0). Returns false for anything else.
bool parseNodePropertyValue(const std::string& text, std::int64_t* result);

// The agent's named tunables for one agent state. Entries are only added, and
// each value keeps its address for the manager's life, so handles stay valid.
// Registration and update run on the JavaScript thread and take no lock.
class NodePropertiesManager : public Loggable {
 public:
  explicit NodePropertiesManager(Logger& logger);
  NodePropertiesManager(const NodePropertiesManager&) = delete;
  NodePropertiesManager& operator=(const NodePropertiesManager&) = delete;

  // Adds the property with its default and returns its handle. A name
  // registered twice keeps its first entry and value (reported as an internal
  // consistency failure); the handle of that entry is returned.
  NodePropertyHandle registerProperty(const std::string& name, std::int64_t defaultValue);
  NodePropertyHandle registerProperty(const NodePropertyDefinition& definition) {
    return registerProperty(definition.name, definition.defaultValue);
  }

  // Applies the controller's values: unregistered names are ignored silently,
  // unreadable values are refused with a warning and leave the stored value.
  void updateProperties(const com::corvanthine::ee::dto::pb::NodeProperties& properties);

  // Applies one name/value pair as updateProperties does.
  void updateProperty(const std::string& name, const std::string& valueText);

 private:
  std::unordered_map<std::string, std::atomic<std::int64_t>> properties_;
};

}  // namespace agent
}  // namespace zent
