#pragma once

#include <cstdint>
#include <iosfwd>
#include <limits>

#include "agent/logger.h"

namespace zent {
namespace agent {

// Response times of one business transaction's completed requests: the
// current interval's accumulators, folded once per runtime-statistics step
// into a smoothed average and standard deviation, from which the slow, very
// slow and stall thresholds follow. Owned by its business transaction.
//
// All operations run on the JavaScript thread; no lock.
class ResponseTimeStatistics : public Loggable {
 public:
  // Thresholds while the statistics are not valid yet (no interval with at
  // least two samples folded).
  static constexpr std::int64_t kDefaultSlowMillis = 300;
  static constexpr std::int64_t kDefaultVerySlowMillis = 400;
  static constexpr std::int64_t kDefaultStallMillis = 1800000;  // 30 minutes
  // The smoothing window of a new statistics object, and the shortest one.
  static constexpr std::int32_t kMinSmoothingWindow = 30;

  explicit ResponseTimeStatistics(Logger& logger);

  // Adds one response time (ms) to the current interval. The sum saturates
  // instead of overflowing.
  void addSample(std::int64_t millis);

  // Closes the interval when it holds at least two samples (an interval with
  // fewer is kept and merged with the next one). Returns whether the
  // statistics are valid, that is whether any interval was folded so far.
  bool fold();

  // Folds, then computes the three thresholds (ms). Roundings saturate at the
  // limits of 64-bit integers.
  void computeThresholds(std::int64_t& slow, std::int64_t& verySlow, std::int64_t& stall);

  // Mean of the current interval's samples; 0 for an interval without any.
  double averageTime() const;

  // Sets the weight of the newest interval once smoothing is exponential to
  // 2 / (max(window, 30) + 1) and returns it.
  double setSmoothingWindow(std::int32_t window);

  // "num <count>", followed for more than one sample by
  // " min <min> avg <mean> max <max> var <variance>".
  void describe(std::ostream& out) const;

  // Written by the business transaction from the controller's thresholds.
  void setStallMultiplier(std::int32_t value) { stallMultiplier_ = value; }
  void setSlowSdMultiplier(std::int32_t value) { slowSdMultiplier_ = value; }
  void setVerySlowSdMultiplier(std::int32_t value) { verySlowSdMultiplier_ = value; }
  void setSlowPercentage(std::int32_t value) { slowPercentage_ = value; }
  void setVerySlowPercentage(std::int32_t value) { verySlowPercentage_ = value; }

  std::uint64_t count() const { return count_; }
  std::int32_t foldedIntervals() const { return foldedIntervals_; }
  double average() const { return average_; }
  double standardDeviation() const { return standardDeviation_; }
  double smoothingWeight() const { return smoothingWeight_; }

 private:
  void resetInterval();

  std::int64_t min_ = std::numeric_limits<std::int64_t>::max();
  std::int64_t max_ = std::numeric_limits<std::int64_t>::min();
  std::uint64_t count_ = 0;
  std::int64_t sum_ = 0;
  double variance_ = 0.0;
  std::int32_t stallMultiplier_ = 300;
  std::int32_t foldedIntervals_ = 0;
  double average_ = 0.0;
  double standardDeviation_ = 0.0;
  double smoothingWeight_ = 2.0 / (kMinSmoothingWindow + 1);
  std::int32_t slowSdMultiplier_ = 3;
  std::int32_t verySlowSdMultiplier_ = 3;
  std::int32_t slowPercentage_ = 0;
  std::int32_t verySlowPercentage_ = 0;
};

}  // namespace agent
}  // namespace zent
