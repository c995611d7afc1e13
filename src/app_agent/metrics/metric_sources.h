#pragma once

// What the application metric families and the top summary statistics read
// of the business transactions, backends, exit calls and diagnostic data
// items they measure. Those classes implement these interfaces; the metric
// code holds them without owning them.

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

// The kinds of application diagnostic data, with the controller's values.
enum class DiagnosticDataType : std::int32_t {
  ERROR = 1,
  MEMORY = 2,
  CACHE = 3,
  TRACKED_OBJECT = 4,
  COLLECTIONS = 5,
  STACK_TRACE = 6,
  THREAD_TASK = 7,
  BASE_PAGE = 8,
  IFRAME = 9,
  AJAX_REQUEST = 10,
  SYNTH_JOB_REF = 11,
  MOBILE_REQUEST = 12,
  SERVICE_ENDPOINT = 13,
  VIRTUAL_PAGE = 14,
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
  // The display name from the controller's resolution record.
  virtual const std::string& displayName() const = 0;
  // The registry of the agent state that owns the backend registry.
  virtual MetricRegistry& metricRegistry() const = 0;
};

// An exit call as the top summary statistics see it when its transaction
// stops.
class ExitCallInfo {
 public:
  virtual ~ExitCallInfo() = default;

  // True once the call has stopped.
  virtual bool isStopped() const = 0;
  // Milliseconds: the time the caller set, when set, otherwise the measured one.
  virtual std::int64_t timeTaken() const = 0;
  // The backend's destination in the forms "{[UNRESOLVED][%1%]}", "%1%",
  // "App:%1%" and "ExApp:%1%"; empty when the call has no backend, the backend
  // is invalid or has no controller id.
  virtual std::string destinationText() const = 0;
  // The backend the call reaches, null when none.
  virtual BackendInfo* backend() const = 0;
};

// An application diagnostic data item (an error kind, a tracked object class,
// a service end point...) as its metric container sees it.
class DiagnosticDataInfo {
 public:
  virtual ~DiagnosticDataInfo() = default;

  virtual DiagnosticDataType diagnosticType() const = 0;
  // True when the controller's registration record exists and carries an id.
  virtual bool hasRegisteredId() const = 0;
  // The id of that record; 0 when there is none. A controller-limited item
  // carries -3.
  virtual std::int64_t registeredId() const = 0;
};

}  // namespace metrics
}  // namespace agent
}  // namespace zent
