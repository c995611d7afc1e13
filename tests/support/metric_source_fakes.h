#pragma once

// Stand-ins for the business transaction, the backend, the exit call and the
// diagnostic data item as the metric code reads them. Every value is a plain
// settable field.

#include <cstdint>
#include <string>

#include "app_agent/metrics/metric_sources.h"

namespace zent {
namespace testing {

class FakeBusinessTransaction : public agent::metrics::BusinessTransactionInfo {
 public:
  explicit FakeBusinessTransaction(agent::metrics::MetricRegistry& registry, std::int64_t id = 0)
      : registry_(&registry), id(id) {}

  std::int64_t getId() const override { return id; }
  bool hasBtId() const override { return id != 0; }
  std::int64_t federatedApplicationId() const override { return federatedAppId; }
  std::int64_t federatedComponentId() const override { return federatedCompId; }
  agent::metrics::MetricRegistry& metricRegistry() const override { return *registry_; }

 private:
  agent::metrics::MetricRegistry* registry_;

 public:
  std::int64_t id;
  std::int64_t federatedAppId = 0;
  std::int64_t federatedCompId = 0;
};

// The destination follows the backend's resolution: a resolved backend names
// its destination application or its component, a registered one its own id
// (unresolved), a federated one the external application; any other state
// gives the empty text.
class FakeBackend : public agent::metrics::BackendInfo {
 public:
  explicit FakeBackend(agent::metrics::MetricRegistry& registry) : registry_(&registry) {}

  agent::BackendState state() const override { return backendState; }
  bool hasBackendId() const override { return backendId > 0; }
  std::string destination(const std::string& unresolvedFormat, const std::string& componentFormat,
                          const std::string& applicationFormat,
                          const std::string& externalApplicationFormat) const override {
    ++destinationCalls;
    switch (backendState) {
      case agent::BackendState::RESOLVED:
        if (destinationAppId > 0) return fill(applicationFormat, destinationAppId);
        if (componentId > 0) return fill(componentFormat, componentId);
        return std::string();
      case agent::BackendState::REGISTERED:
        return fill(unresolvedFormat, backendId);
      case agent::BackendState::FEDERATED:
        return fill(externalApplicationFormat, federatedEntityId);
      default:
        return std::string();
    }
  }
  std::string effectiveExitType() const override { return exitType; }
  const std::string& displayName() const override { return name; }
  agent::metrics::MetricRegistry& metricRegistry() const override { return *registry_; }

  // Registered (unresolved) under the given backend id.
  FakeBackend& registered(std::int64_t id) {
    backendState = agent::BackendState::REGISTERED;
    backendId = id;
    return *this;
  }
  // Resolved to a component of this application.
  FakeBackend& resolvedToComponent(std::int64_t id, std::int64_t component) {
    backendState = agent::BackendState::RESOLVED;
    backendId = id;
    componentId = component;
    return *this;
  }

 private:
  static std::string fill(const std::string& format, std::int64_t value) {
    std::string out = format;
    const auto at = out.find("%1%");
    if (at != std::string::npos) out.replace(at, 3, std::to_string(value));
    return out;
  }

  agent::metrics::MetricRegistry* registry_;

 public:
  agent::BackendState backendState = agent::BackendState::UNREGISTERED;
  std::int64_t backendId = 0;
  std::int64_t componentId = 0;
  std::int64_t destinationAppId = 0;
  std::int64_t federatedEntityId = 0;
  std::string exitType = "HTTP";
  std::string name = "backend";
  mutable int destinationCalls = 0;
};

// The destination text follows the backend as the exit call writes it: empty
// without a backend, for an invalid one, or one without a controller id.
class FakeExitCall : public agent::metrics::ExitCallInfo {
 public:
  FakeExitCall() = default;
  FakeExitCall(FakeBackend* backend, std::int64_t ms) : backendPtr(backend), ms(ms) {}

  bool isStopped() const override { return stopped; }
  std::int64_t timeTaken() const override { return ms; }
  std::string destinationText() const override {
    if (backendPtr == nullptr || backendPtr->state() == agent::BackendState::INVALID || !backendPtr->hasBackendId()) {
      return std::string();
    }
    return backendPtr->destination("{[UNRESOLVED][%1%]}", "%1%", "App:%1%", "ExApp:%1%");
  }
  agent::metrics::BackendInfo* backend() const override { return backendPtr; }

  FakeBackend* backendPtr = nullptr;
  std::int64_t ms = 0;
  bool stopped = true;
};

// An item of the given type whose controller record carries `id` when
// `hasId` is set.
class FakeDiagnosticData : public agent::metrics::DiagnosticDataInfo {
 public:
  explicit FakeDiagnosticData(agent::DiagnosticDataType type = agent::DiagnosticDataType::ERROR) : type(type) {}
  FakeDiagnosticData(agent::DiagnosticDataType type, std::int64_t id) : type(type), hasId(true), id(id) {}

  agent::DiagnosticDataType diagnosticType() const override { return type; }
  bool hasRegisteredId() const override { return hasId; }
  std::int64_t registeredId() const override { return hasId ? id : 0; }

  agent::DiagnosticDataType type;
  bool hasId = false;
  std::int64_t id = 0;
};

}  // namespace testing
}  // namespace zent
