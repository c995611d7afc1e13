/*
 * Closes a metric's interval and turns its aggregate into an upload record. The roll-up runs the
 * interval-end hook, fills a record if the metric is registered, and then clears the samples, with
 * each metric type supplying its own fill and reset.
 */
#include "agent/metrics/metric.h"

#include "AppAgentMetricData.pb.h"
#include "agent/metrics/percentile_store.h"

namespace zent {
namespace agent {
namespace metrics {

namespace {
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
}  // namespace

void Metric::rollUp(MetricDataRequest& request) {
  if (rollupCount_ < kForcedRollups) {
    ++rollupCount_;
  } else if (isEmpty()) {
    return;
  }
  onIntervalEnd();
  if (state_ == METRIC_REGISTERED) {
    MetricRecord* record = request.add_data();
    record->set_metricid(id_);
    fill(*record);
  }
  // Clearing happens for unregistered metrics too, so what they gathered in this interval is
  // dropped and not carried into a later record.
  sampleCount_ = 0;
  reset();
}

void SumMetric::fill(MetricRecord& record) const {
  record.set_sum(sum_);
  record.set_count(1);
  record.set_min(sum_);
  record.set_max(sum_);
  record.set_current(sum_);
}

void AverageMetric::fill(MetricRecord& record) const {
  record.set_sum(sum_);
  record.set_count(count());
  // Without samples min_ still holds the largest int64, so 0 is sent in its place.
  record.set_min(min_ == kMinStart ? 0 : min_);
  record.set_max(max_);
  record.set_current(current_);
}

void AdvancedAverageMetric::fill(MetricRecord& record) const {
  AverageMetric::fill(record);
  if (max() == kInt64Min) record.set_max(0);
}

std::int64_t PercentileMetric::count() const { return store_->count(); }

void PercentileMetric::fill(MetricRecord& record) const {
  const std::int64_t q = store_->quantile(index_);
  const std::int64_t n = count();
  // The sum is rebuilt so that sum divided by count gives the percentile back: 250 over 4 samples
  // is sent as 1000.
  record.set_sum(detail::wrapMul(q, n));
  record.set_count(n);
  record.set_min(store_->minValue());
  record.set_max(store_->maxValue());
  record.set_current(q);
}

}  // namespace metrics
}  // namespace agent
}  // namespace zent
