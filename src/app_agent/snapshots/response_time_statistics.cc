/*
 * Turns response times into slow, very slow and stall thresholds. Samples accumulate in the
 * current interval; computing thresholds first folds that interval into a long-term average and
 * standard deviation, then derives the limits from these two. Each successful fold empties the
 * interval, so the calls are not repeatable reads.
 */
#include "app_agent/snapshots/response_time_statistics.h"

#include <algorithm>
#include <cmath>
#include <ostream>

#include "agent/log.h"

namespace zent {
namespace agent {

namespace {

// Nearest integer, halves away from zero, clamped to the 64-bit range (the
// ends included); NaN gives 0.
std::int64_t roundToMillis(double value) {
  // Tested first because NaN fails both range comparisons below and would reach the cast, which is
  // undefined for it.
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; every double below it converts safely.
  constexpr double kLimit = 9223372036854775808.0;
  const double rounded = std::round(value);
  if (rounded >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (rounded < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(rounded);
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t result;
  // Only operands of the same sign can overflow, so the sign of b tells which limit was passed.
  if (__builtin_add_overflow(a, b, &result)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return result;
}

}  // namespace

ResponseTimeStatistics::ResponseTimeStatistics(Logger& logger) : Loggable(logger) {}

void ResponseTimeStatistics::addSample(std::int64_t millis) {
  min_ = std::min(min_, millis);
  max_ = std::max(max_, millis);
  count_ += 1;
  sum_ = saturatingAdd(sum_, millis);
  // Updates the population variance without storing samples; the mean already includes the new
  // one. Samples 100 and 200 give mean 150, deviation 50 and variance 0 + 2500 / 1 = 2500. A first
  // sample is skipped, as n - 1 would be zero.
  if (count_ >= 2) {
    const double n = static_cast<double>(count_);
    const double mean = static_cast<double>(sum_) / n;
    const double deviation = static_cast<double>(millis) - mean;
    variance_ = variance_ * (n - 1.0) / n + deviation * deviation / (n - 1.0);
  }
}

void ResponseTimeStatistics::resetInterval() {
  // Inverted extremes let the next sample replace both.
  min_ = std::numeric_limits<std::int64_t>::max();
  max_ = std::numeric_limits<std::int64_t>::min();
  count_ = 0;
  sum_ = 0;
  variance_ = 0.0;
}

bool ResponseTimeStatistics::fold() {
  const std::uint64_t n = count_;
  if (n < 2) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "Skip updating statistics, completed transaction count=%1%", n);
    return foldedIntervals_ != 0;
  }
  const double mean = static_cast<double>(sum_) / static_cast<double>(n);
  // Rounding can leave a tiny negative variance for equal samples.
  const double sd = std::sqrt(std::max(variance_, 0.0));
  // Mean and deviation are taken above, since this clears their inputs.
  resetInterval();
  // The first ten folds form a plain mean: one fold at 100 followed by 200 gives 150. Later folds
  // are exponential: with weight 2/31, an average of 100 and a new mean of 200 give about 106.5.
  if (foldedIntervals_ > 9) {
    const double w = smoothingWeight_;
    average_ = w * mean + (1.0 - w) * average_;
    standardDeviation_ = w * sd + (1.0 - w) * standardDeviation_;
  } else {
    const double k = static_cast<double>(foldedIntervals_);
    average_ = (k * average_ + mean) / (k + 1.0);
    standardDeviation_ = (k * standardDeviation_ + sd) / (k + 1.0);
  }
  foldedIntervals_ += 1;
  return true;
}

void ResponseTimeStatistics::computeThresholds(std::int64_t& slow, std::int64_t& verySlow, std::int64_t& stall) {
  if (!fold()) {
    slow = kDefaultSlowMillis;
    verySlow = kDefaultVerySlowMillis;
    stall = kDefaultStallMillis;
    return;
  }
  const double a = average_;
  const double s = standardDeviation_;
  double base = 200.0;
  // The count includes the fold just made; up to 30 folds the margin stays at 200 ms, which is its
  // floor afterwards.
  if (foldedIntervals_ > 30) base = std::max(static_cast<double>(slowSdMultiplier_) * s, 200.0);

  // A non-zero percentage replaces the margin: average 500 gives 600 at 20 percent, otherwise 700
  // with a margin of 200.
  slow = roundToMillis(a + (slowPercentage_ != 0 ? static_cast<double>(slowPercentage_) * a / 100.0 : base));
  verySlow = roundToMillis(a + (verySlowPercentage_ != 0 ? static_cast<double>(verySlowPercentage_) * a / 100.0
                                                         : static_cast<double>(verySlowSdMultiplier_) * base));
  if (foldedIntervals_ < 2) {
    stall = kDefaultStallMillis;
  } else {
    const double k = static_cast<double>(stallMultiplier_);
    // For widely spread times the stall limit is at least k times the average: a = 100, s = 60, k
    // = 300 gives max(30000, 18100) = 30000.
    stall = s > a * 0.5 ? roundToMillis(std::max(a * k, a + s * k)) : roundToMillis(a + s * k);
  }
}

double ResponseTimeStatistics::averageTime() const {
  return count_ == 0 ? 0.0 : static_cast<double>(sum_) / static_cast<double>(count_);
}

double ResponseTimeStatistics::setSmoothingWindow(std::int32_t window) {
  // Windows under 30 count as 30, so the weight never exceeds 2/31.
  smoothingWeight_ = 2.0 / (static_cast<double>(std::max(window, kMinSmoothingWindow)) + 1.0);
  return smoothingWeight_;
}

void ResponseTimeStatistics::describe(std::ostream& out) const {
  out << "num " << count_;
  if (count_ > 1) {
    out << " min " << min_ << " avg " << averageTime() << " max " << max_ << " var " << variance_;
  }
}

}  // namespace agent
}  // namespace zent
