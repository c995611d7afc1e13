#pragma once

// A metric container that its owner can register lazily and unregister from
// outside: the owned containers (slow, percentile and tier exit-call
// metrics) are registered and unregistered by the containers that own them.

#include "agent/metrics/metric_container.h"

namespace zent {
namespace agent {
namespace metrics {

class LazyMetricContainer : public MetricContainer {
 public:
  using MetricContainer::MetricContainer;

  // Lazy registration only: registers the metrics once canRegister allows
  // it, and never again.
  virtual void ensureRegistered() { registerLazily(); }

  // Unregisters the metrics when they were registered and clears the flag,
  // so that a later lazy registration registers them afresh.
  void unregisterIfRegistered() {
    if (registered_) {
      unregisterMetrics();
      registered_ = false;
    }
  }
};

}  // namespace metrics
}  // namespace agent
}  // namespace zent
