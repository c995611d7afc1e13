#pragma once

// The samples of one percentile container for the current interval: count,
// min, max and an extended P-square estimator over the container's
// percentiles. The estimator lives behind a pointer so that this header stays
// free of Boost.Accumulators.

#include <cstdint>
#include <memory>
#include <vector>

namespace zent {
namespace agent {
namespace metrics {

class PercentileStore {
 public:
  // percentiles: 95 stands for the probability 0.95.
  explicit PercentileStore(const std::vector<std::uint16_t>& percentiles);
  PercentileStore(const PercentileStore&) = delete;
  PercentileStore& operator=(const PercentileStore&) = delete;
  ~PercentileStore();

  void add(std::int64_t value);
  // The same as `times` calls of add; nothing for times <= 0.
  void addTimes(std::int64_t value, std::int64_t times);
  // Count 0 and a fresh estimator over the same probabilities.
  void reset();

  std::int64_t count() const { return count_; }
  std::int64_t minValue() const { return count_ == 0 ? 0 : min_; }
  std::int64_t maxValue() const { return count_ == 0 ? 0 : max_; }
  std::size_t size() const { return probabilities_.size(); }
  const std::vector<double>& probabilities() const { return probabilities_; }

  // The current estimate for the probability at index, truncated toward zero;
  // 0 for an index outside the list or an estimate that is not a number.
  std::int64_t quantile(std::size_t index) const;

 private:
  class Estimator;

  std::vector<double> probabilities_;
  std::int64_t count_ = 0;
  std::int64_t min_ = 0;
  std::int64_t max_ = 0;
  std::unique_ptr<Estimator> estimator_;
};

}  // namespace metrics
}  // namespace agent
}  // namespace zent
