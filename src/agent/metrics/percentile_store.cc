/*
 * Keeps exact count, minimum and maximum beside a Boost P-square estimator, which holds a fixed
 * set of markers instead of the samples, so memory does not grow with the count and percentiles
 * are approximations. Each added value feeds both sides, and reset starts both over.
 */
#include "agent/metrics/percentile_store.h"

#include <cmath>
#include <limits>

#include <boost/accumulators/accumulators.hpp>
#include <boost/accumulators/statistics/extended_p_square.hpp>
#include <boost/accumulators/statistics/stats.hpp>

namespace zent {
namespace agent {
namespace metrics {

namespace acc = boost::accumulators;

class PercentileStore::Estimator {
 public:
  explicit Estimator(const std::vector<double>& probabilities)
      : set_(acc::extended_p_square_probabilities = probabilities) {}

  void add(double value) { set_(value); }
  double estimate(std::size_t index) const { return acc::extended_p_square(set_)[index]; }

 private:
  acc::accumulator_set<double, acc::stats<acc::tag::extended_p_square>> set_;
};

PercentileStore::PercentileStore(const std::vector<std::uint16_t>& percentiles) {
  probabilities_.reserve(percentiles.size());
  // Dividing by 100.0 keeps the fraction: 95 becomes 0.95, where integer division would give 0.
  for (std::uint16_t p : percentiles) probabilities_.push_back(p / 100.0);
  estimator_ = std::make_unique<Estimator>(probabilities_);
}

PercentileStore::~PercentileStore() = default;

void PercentileStore::add(std::int64_t value) {
  // The first sample sets both bounds; otherwise the initial 0 would stay the minimum of 5 and 9.
  if (count_ == 0) {
    min_ = value;
    max_ = value;
  } else {
    if (value < min_) min_ = value;
    if (value > max_) max_ = value;
  }
  ++count_;
  estimator_->add(static_cast<double>(value));
}

void PercentileStore::addTimes(std::int64_t value, std::int64_t times) {
  for (std::int64_t i = 0; i < times; ++i) add(value);
}

void PercentileStore::reset() {
  count_ = 0;
  min_ = 0;
  max_ = 0;
  estimator_ = std::make_unique<Estimator>(probabilities_);
}

std::int64_t PercentileStore::quantile(std::size_t index) const {
  if (index >= probabilities_.size()) return 0;
  const double estimate = estimator_->estimate(index);
  // Converting a value that does not fit is undefined: clamp instead.
  if (std::isnan(estimate)) return 0;
  // The bound is 2^63, because the largest int64 has no exact double and would round up to it.
  // -2^63 is exact and fits, hence the strict comparison below.
  if (estimate >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (estimate < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(estimate);
}

}  // namespace metrics
}  // namespace agent
}  // namespace zent
