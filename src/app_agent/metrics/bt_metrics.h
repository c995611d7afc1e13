#pragma once

// The metrics of one business transaction for one upstream key: calls,
// errors, response time, slow-request counts and response-time percentiles,
// under "BTM|BTs|BT:" + the transaction's id and a path completed from the
// key. Registers once the transaction has its controller id.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app_agent/metrics/app_agent_metrics.h"
#include "app_agent/metrics/metric_sources.h"
#include "app_agent/metrics/percentile_metrics.h"
#include "app_agent/metrics/slow_metrics.h"

namespace com {
namespace corvanthine {
namespace ee {
namespace dto {
namespace pb {
class PercentileConfiguration;
}  // namespace pb
}  // namespace dto
}  // namespace ee
}  // namespace corvanthine
}  // namespace com

namespace zent {
namespace agent {
namespace metrics {

// One hop of the incoming exit chain, as the metric paths write it.
struct MetricPathHop {
  std::string component;
  std::string destination;
  std::string exitType;
  std::vector<std::int64_t> threadTaskIds;

  bool operator==(const MetricPathHop& other) const {
    return component == other.component && destination == other.destination && exitType == other.exitType &&
           threadTaskIds == other.threadTaskIds;
  }
  bool operator!=(const MetricPathHop& other) const { return !(*this == other); }
};

// What a business transaction keeps one BTMetrics for.
struct BTMetricsKey {
  std::int64_t appId = -1;  // upstream application id
  bool continuing = false;  // continues an upstream transaction
  bool crossApp = false;    // upstream belongs to another application
  bool federatedApp = false;
  std::vector<MetricPathHop> exitChain;
  std::int64_t addId = -1;  // thread-task diagnostic data id, -1 for none

  bool operator==(const BTMetricsKey& other) const {
    return appId == other.appId && continuing == other.continuing && crossApp == other.crossApp &&
           federatedApp == other.federatedApp && addId == other.addId && exitChain == other.exitChain;
  }
  bool operator!=(const BTMetricsKey& other) const { return !(*this == other); }

  // "AppId %1%, continuing %2%, crossApp %3%, federatedApp %4%, addId %5%"
  std::string text() const;
};

struct BTMetricsKeyHash {
  std::size_t operator()(const BTMetricsKey& key) const;
};

// Writes each hop: "|Component:" + component, "|Th:" + each thread-task id,
// then "|Exit Call:" + exit type + "|To:" + destination when the hop has a
// destination or an exit type. Returns true when every hop had one of them.
bool appendExitChain(std::string& out, const std::vector<MetricPathHop>& chain);

class BTMetrics : public AppAgentMetrics {
 public:
  static constexpr std::uint16_t kDefaultPercentile = 95;

  // The registry is the transaction's. Starts with the percentile list {95}.
  BTMetrics(BusinessTransactionInfo& businessTransaction, const BTMetricsKey& key);
  ~BTMetrics() override;

  bool canRegister() override;
  // Own metrics, then the slow, then the percentile metrics that are registered.
  void unregisterMetrics() override;
  void reportMetrics(MetricDataRequest& request) override;
  void writePath(std::string& out) const override;

  // Logs the key and time at TRACE, then records the call and its percentile sample.
  void recordCall(std::int64_t ms) override;
  void recordCalls(std::int64_t ms, std::int64_t count) override;
  void recordRequestClass(std::int32_t requestClass);

  // errorCount / callCount x 100 for the current interval; 0 without calls.
  double errorPercentage() const;
  // Slow, very slow and stalled records / callCount x 100; 0 without calls.
  double slowPercentage() const;

  // Replaces the percentile metrics by those of the configured list
  // (whole values 0 to 100, ascending, without duplicates; none when the
  // configuration is disabled). Once this container is registered, the new
  // ones are registered at once.
  void parsePercentileConfiguration(const com::corvanthine::ee::dto::pb::PercentileConfiguration& configuration);

  const BTMetricsKey& key() const { return key_; }
  const SlowMetrics& slowMetrics() const { return slow_; }
  const PercentileMetrics& percentileMetrics() const { return *percentiles_; }

 protected:
  void registerMetricsUnder(const std::string& prefix) override;

 private:
  BusinessTransactionInfo* businessTransaction_;
  BTMetricsKey key_;
  SlowMetrics slow_;
  std::unique_ptr<PercentileMetrics> percentiles_;
};

}  // namespace metrics
}  // namespace agent
}  // namespace zent
