#pragma once

// A metric container groups the definitions one measured thing owns,
// registers them with the metric registry under their metric paths and rolls
// them into the metric data upload each minute.

#include <string>

#include <boost/core/noncopyable.hpp>

#include "agent/logger.h"
#include "agent/metrics/metric_proto_fwd.h"

namespace zent {
namespace agent {
namespace metrics {

class MetricDefinition;
class MetricRegistry;

class MetricContainer : private boost::noncopyable, public Loggable {
 public:
  // Takes the registry's logger; the container starts unregistered.
  explicit MetricContainer(MetricRegistry& registry);
  virtual ~MetricContainer() = default;

  // May the metrics be registered now.
  virtual bool canRegister() { return true; }
  // Registers every definition under its full metric name.
  virtual void registerMetrics() = 0;
  // Removes every definition from the registry.
  virtual void unregisterMetrics() = 0;
  // Rolls the definitions into the metric data request being built.
  virtual void reportMetrics(MetricDataRequest& request) = 0;

  // True when the metric was queued for registration.
  bool registerMetric(MetricDefinition& definition, const std::string& fullName);
  void unregisterMetric(MetricDefinition& definition);

  MetricRegistry& registry() const { return *registry_; }
  bool registered() const { return registered_; }

 protected:
  // The idiom of every recording operation: the first recording once
  // canRegister allows it registers the metrics; later ones do not try again.
  void registerLazily() {
    if (!registered_ && canRegister()) {
      registered_ = true;
      registerMetrics();
    }
  }

  MetricRegistry* registry_;
  // Set by subclasses (lazy registration), cleared by their unregistration.
  bool registered_ = false;
};

}  // namespace metrics
}  // namespace agent
}  // namespace zent
