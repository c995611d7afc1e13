#pragma once

// What the application metric families read of the business transactions
// and backends they measure. The business transaction and backend classes
// implement these interfaces; the families hold them without owning them.

#include <cstdint>
#include <string>

namespace zent {
namespace agent {

namespace metrics {
class MetricRegistry;
}  // namespace metrics

// The controller's view of a backend.
enum class BackendState : std::int32_t {
  UNREGISTERED = 0,
  RESOLVED = 1,
  REGISTERED = 2,
  FEDERATED = 3,  // resolved to an application of a federated account
  INVALID = 4,
};

namespace metrics {

// A named business transaction as its metric containers see it.
class BusinessTransactionInfo {
 public:
  virtual ~BusinessTransactionInfo() = default;

  // The controller's id of the transaction, 0 while it has none.
  virtual std::int64_t getId() const = 0;
  virtual bool hasBtId() const = 0;
  // Set when the incoming transaction comes from a federated application.
  virtual std::int64_t federatedApplicationId() const = 0;
  virtual std::int64_t federatedComponentId() const = 0;
  // The registry of the agent state the transaction belongs to.
  virtual MetricRegistry& metricRegistry() const = 0;
};

// The backend an exit call reaches, as its metric containers see it.
class BackendInfo {
 public:
  virtual ~BackendInfo() = default;

  virtual BackendState state() const = 0;
  // True when the controller gave the backend an id greater than 0.
  virtual bool hasBackendId() const = 0;
  // The destination text: one of the four "%1%" formats, chosen by the
  // backend's resolution (registered but unresolved, resolved to a component,
  // to an application, to a federated application), with the matching id.
  // Empty when the state gives no destination.
  virtual std::string destination(const std::string& unresolvedFormat, const std::string& componentFormat,
                                  const std::string& applicationFormat,
                                  const std::string& externalApplicationFormat) const = 0;
  // The exit type, or the subtype of a "CUSTOM" exit.
  virtual std::string effectiveExitType() const = 0;
  // The registry of the agent state that owns the backend registry.
  virtual MetricRegistry& metricRegistry() const = 0;
};

}  // namespace metrics
}  // namespace agent
}  // namespace zent
