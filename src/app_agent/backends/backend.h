#pragma once

// One discovered destination of exit calls (a database, an HTTP service, a
// cache, a queue), identified by its exit type, subtype and identifying
// properties, with the controller's view of it (backend id, display name,
// the tier component or application it resolves to), its metrics and the
// business transactions that keep exit-call records for it.
//
// Ownership: the backend registry makes every backend and shares it with the
// exit calls that reach it; a backend outlives the registry's pointer while
// an exit call still holds one. The listed transactions are not owned: each
// is listed while it keeps records for this backend, and those records point
// at the backend (their metric paths read its destination). So the
// destructor first has every listed transaction erase its records, then lets
// go of the metrics, and only then of the controller record that
// `destination` reads. A backend is released on the JavaScript thread only.
//
// All operations run on the JavaScript thread; the backend takes no lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <iosfwd>
#include <memory>
#include <string>

#include "agent/logger.h"
#include "app_agent/backends/identifying_properties.h"
#include "app_agent/metrics/metric_category.h"
#include "app_agent/metrics/metric_sources.h"

namespace com {
namespace corvanthine {
namespace ee {
namespace dto {
namespace pb {
class UnresolvedBackendCallInfo;
class FederatedBackendResolution;
}  // namespace pb
}  // namespace dto
}  // namespace ee
}  // namespace corvanthine
}  // namespace com

namespace zent {
namespace agent {

namespace metrics {
class BackendMetrics;
class MetricRegistry;
}  // namespace metrics

class CallingTransaction;

// The subtype when the exit type is "CUSTOM" and the subtype is neither empty
// nor "CUSTOM"; the exit type otherwise.
std::string effectiveExitType(const std::string& exitType, const std::string& exitSubType);

class Backend final : public metrics::BackendInfo, public Loggable {
 public:
  using UnresolvedBackendCallInfo = com::corvanthine::ee::dto::pb::UnresolvedBackendCallInfo;
  using FederatedBackendResolution = com::corvanthine::ee::dto::pb::FederatedBackendResolution;

  // Takes the controller record the registry built (display name, exit point
  // type, subtype and properties) and copies its properties into the
  // identifying properties. The backend keeps the logger and the metric
  // registry for its whole life. The overall metrics exist from the start;
  // category metrics are made on first use.
  Backend(Logger& logger, metrics::MetricRegistry& registry, std::int32_t id,
          std::unique_ptr<UnresolvedBackendCallInfo> info, bool overflow);
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
  // Listed transactions erase their records, then the metrics go, then the
  // controller record.
  ~Backend() override;

  // metrics::BackendInfo
  BackendState state() const override { return state_; }
  // The controller record has a parent whose id is greater than 0.
  bool hasBackendId() const override;
  // Registered: the unresolved format with the backend id; resolved: the
  // application format with the destination application, else the component
  // format with the component; federated: the federated format with the
  // federated application entity id. Any other case logs an ERROR and gives
  // the empty text. Without a backend id the consistency check reports first.
  std::string destination(const std::string& unresolvedFormat, const std::string& componentFormat,
                          const std::string& applicationFormat,
                          const std::string& federatedFormat) const override;
  std::string effectiveExitType() const override;
  // The name the backend was created or first named with.
  const std::string& displayName() const override;
  metrics::MetricRegistry& metricRegistry() const override { return *registry_; }

  // The controller's view; absent fields read as 0 or the empty text.
  std::int64_t backendId() const;
  std::int64_t componentId() const;
  bool isResolvedToComponent() const { return componentId() > 0; }
  std::int64_t destinationApplicationId() const;
  bool isCrossApplication() const { return destinationApplicationId() > 0; }
  // The registry names a backend that has no display name.
  void setDisplayName(const std::string& name);
  const std::string& exitPointType() const;
  const std::string& exitPointSubtype() const;
  const UnresolvedBackendCallInfo& info() const { return *info_; }

  // Of the federated resolution; 0 or empty while there is none (callers ask
  // in state FEDERATED only).
  const std::string& federatedAccountGuid() const;
  const std::string& federatedAppId() const;
  std::int64_t federatedApplicationEntityId() const;

  const IdentifyingProperties& identifyingProperties() const { return identifyingProperties_; }
  std::int32_t id() const { return id_; }
  bool overflow() const { return overflow_; }
  // Set by the registry each time it hands this backend to an exit call.
  bool correlationEnabled() const { return correlationEnabled_; }
  void setCorrelationEnabled(bool enabled) { correlationEnabled_ = enabled; }

  // A controller answer about this backend. The held and the new record are
  // compared with their display names left out: a new state or a record that
  // differs otherwise replaces the record, sets the state and starts or
  // registers the metrics as the new state wants; the backend keeps its own
  // display name either way.
  void update(const UnresolvedBackendCallInfo& info, BackendState state);
  // The same for a federated resolution (state FEDERATED); a different
  // resolution in an unchanged state counts as a change too.
  void update(const UnresolvedBackendCallInfo& info, const FederatedBackendResolution& federatedResolution,
              BackendState state);
  // The controller's mapping of the backend to a tier component.
  void setComponentId(std::int64_t componentId, BackendState state);

  // One completed exit call: one call of timeTakenMs (and one error when
  // hasError) on the overall metrics and, for categories READ to MISC, on that
  // category's metrics, made on first use. addId selects the per-caller tier
  // entry (-1: none). Any other category value counts as no category.
  void recordExitCall(std::int32_t category, std::int64_t timeTakenMs, bool hasError, std::int64_t addId);
  // True for NUM_METRIC_CATEGORIES, or when that category's metrics exist.
  bool hasCategoryMetrics(std::int32_t category) const;
  // The overall metrics for NUM_METRIC_CATEGORIES, else that category's
  // (null while unused).
  metrics::BackendMetrics* metricsFor(std::int32_t category) const;

  // A transaction that made its first exit-call record for this backend;
  // listed at the front. Removing takes out its first entry, if any.
  void addTransaction(CallingTransaction& transaction);
  void removeTransaction(CallingTransaction& transaction);
  std::size_t transactionCount() const { return transactionCount_; }

 private:
  // Replaces the record (and the federated resolution, when given) and sets
  // the state.
  void replace(std::unique_ptr<UnresolvedBackendCallInfo> info,
               std::unique_ptr<FederatedBackendResolution> federatedResolution, BackendState state);
  void stateChanged();
  void resetMetrics();
  void registerMetrics();
  metrics::BackendMetrics& categoryMetrics(std::int32_t category);

  metrics::MetricRegistry* registry_;
  std::int32_t id_;
  BackendState state_ = BackendState::UNREGISTERED;
  bool overflow_;
  IdentifyingProperties identifyingProperties_;
  // Never null. Declared before the metrics, which read it through
  // `destination`.
  std::unique_ptr<UnresolvedBackendCallInfo> info_;
  std::unique_ptr<FederatedBackendResolution> federatedResolution_;
  std::unique_ptr<metrics::BackendMetrics> metrics_;
  std::array<std::unique_ptr<metrics::BackendMetrics>, metrics::NUM_METRIC_CATEGORIES> categoryMetrics_;
  std::forward_list<CallingTransaction*> transactions_;
  std::size_t transactionCount_ = 0;
  bool correlationEnabled_ = false;
};

// One entry of the overflow handler's list of dropped backends.
struct DroppedBackend {
  std::string displayName;
  std::string exitType;
  std::string exitSubType;
  IdentifyingProperties identifyingProperties;
  // Exit calls dropped under that name.
  std::uint64_t count = 0;
};

// "DroppedBackend{Display Name= <name>, count=<n>, identifyingProperties=
// <properties>, exitType=<type>, exitSubType=<subtype>}".
std::ostream& operator<<(std::ostream& out, const DroppedBackend& backend);

}  // namespace agent
}  // namespace zent
