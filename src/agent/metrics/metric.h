#pragma once

// The metric primitives: the aggregate of one metric over the current
// one-minute interval and its roll-up into a record of the metric data upload.
// Used on the JavaScript thread only; no locks.

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "agent/metrics/metric_proto_fwd.h"

namespace zent {
namespace agent {
namespace metrics {

class PercentileStore;

// Registration states of a metric, as the metric registry sets them.
enum MetricRegistrationState : std::int32_t {
  METRIC_NOT_REGISTERED = 0,
  METRIC_REGISTERED = 1,
  METRIC_BLACKLISTED = 2,
};

namespace detail {
// Two's-complement wrapping arithmetic (signed overflow is undefined in C++).
inline std::int64_t wrapAdd(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
inline std::int64_t wrapMul(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}
}  // namespace detail

class Metric {
 public:
  // Roll-ups that always go through, empty or not, counted from creation.
  static constexpr std::uint16_t kForcedRollups = 5;

  explicit Metric(std::string typeName) : typeName_(std::move(typeName)) {}
  Metric(const Metric&) = delete;
  Metric& operator=(const Metric&) = delete;
  virtual ~Metric() = default;

  // Samples of the current interval.
  virtual std::int64_t count() const { return sampleCount_; }
  virtual bool isEmpty() const { return count() == 0; }
  virtual void add(std::int64_t value) {}
  virtual void addTimes(std::int64_t value, std::int64_t times) {}
  // Called by the roll-up before the record is filled.
  virtual void onIntervalEnd() {}
  // Writes sum, count, min, max and current of the record.
  virtual void fill(MetricRecord& record) const = 0;
  // Clears the interval aggregate.
  virtual void reset() {}

  // Rolls the interval into the request: a record is appended only for a
  // registered metric; the first five roll-ups always run, later empty
  // intervals are skipped (and leave the metric untouched).
  void rollUp(MetricDataRequest& request);

  const std::string& typeName() const { return typeName_; }
  std::int64_t id() const { return id_; }
  void setId(std::int64_t id) { id_ = id; }
  std::int32_t state() const { return state_; }
  void setState(std::int32_t state) { state_ = state; }
  std::uint16_t rollupCount() const { return rollupCount_; }

  // The definition counts samples before it hands a value to the primitive.
  std::int64_t sampleCount() const { return sampleCount_; }
  void addToSampleCount(std::int64_t n) { sampleCount_ = detail::wrapAdd(sampleCount_, n); }

 private:
  std::string typeName_;
  std::int64_t id_ = 0;
  std::int32_t state_ = METRIC_NOT_REGISTERED;
  std::uint16_t rollupCount_ = 0;
  std::int64_t sampleCount_ = 0;
};

class SumMetric : public Metric {
 public:
  explicit SumMetric(std::string typeName) : Metric(std::move(typeName)) {}

  bool isEmpty() const override { return sum_ == 0; }
  void add(std::int64_t value) override { sum_ = detail::wrapAdd(sum_, value); }
  void addTimes(std::int64_t value, std::int64_t times) override {
    sum_ = detail::wrapAdd(sum_, detail::wrapMul(value, times));
  }
  void fill(MetricRecord& record) const override;
  void reset() override { sum_ = 0; }

  std::int64_t sum() const { return sum_; }

 private:
  std::int64_t sum_ = 0;
};

class AverageMetric : public Metric {
 public:
  explicit AverageMetric(std::string typeName) : AverageMetric(std::move(typeName), 0) {}

  void add(std::int64_t value) override {
    sum_ = detail::wrapAdd(sum_, value);
    observe(value);
  }
  void addTimes(std::int64_t value, std::int64_t times) override {
    sum_ = detail::wrapAdd(sum_, detail::wrapMul(value, times));
    observe(value);
  }
  void fill(MetricRecord& record) const override;
  void reset() override {
    sum_ = 0;
    min_ = kMinStart;
    max_ = maxStart_;
    current_ = 0;
  }

  std::int64_t sum() const { return sum_; }
  std::int64_t min() const { return min_; }
  std::int64_t max() const { return max_; }
  std::int64_t current() const { return current_; }

 protected:
  static constexpr std::int64_t kMinStart = std::numeric_limits<std::int64_t>::max();

  AverageMetric(std::string typeName, std::int64_t maxStart)
      : Metric(std::move(typeName)), max_(maxStart), maxStart_(maxStart) {}

 private:
  void observe(std::int64_t value) {
    if (value < min_) min_ = value;
    if (value > max_) max_ = value;
    current_ = value;
  }

  std::int64_t sum_ = 0;
  std::int64_t min_ = kMinStart;
  std::int64_t max_;
  std::int64_t current_ = 0;
  // 0 for the plain average (its max never goes below 0), the smallest value
  // for the advanced average.
  const std::int64_t maxStart_;
};

// An average whose max starts at the smallest value, so that all-negative
// samples report their true maximum.
class AdvancedAverageMetric : public AverageMetric {
 public:
  explicit AdvancedAverageMetric(std::string typeName)
      : AverageMetric(std::move(typeName), std::numeric_limits<std::int64_t>::min()) {}

  void fill(MetricRecord& record) const override;
};

// One percentile of a store that its container feeds and resets.
class PercentileMetric : public Metric {
 public:
  PercentileMetric(std::string typeName, PercentileStore& store, std::uint16_t index)
      : Metric(std::move(typeName)), store_(&store), index_(index) {}

  std::int64_t count() const override;
  void fill(MetricRecord& record) const override;

  std::uint16_t index() const { return index_; }

 private:
  PercentileStore* store_;
  std::uint16_t index_;
};

}  // namespace metrics
}  // namespace agent
}  // namespace zent
