/*
 * Maps exit-call category text to its number and back through one name table, which is indexed by
 * the enum values and so must keep their order.
 */
#include "app_agent/metrics/metric_category.h"

namespace zent {
namespace agent {
namespace metrics {

namespace {
const std::string kCategoryNames[NUM_METRIC_CATEGORIES] = {"READ", "WRITE", "READ_WRITE", "MISC"};
const std::string kNoName;
}  // namespace

MetricCategory parseExitCallCategory(const std::string& text) {
  for (std::int32_t c = READ; c < NUM_METRIC_CATEGORIES; ++c) {
    if (text == kCategoryNames[c]) return static_cast<MetricCategory>(c);
  }
  return NUM_METRIC_CATEGORIES;
}

// Both bounds are checked before indexing, so -1 or 4 gives the empty text; the reference points
// to static storage and outlives the call.
const std::string& exitCallCategoryName(std::int32_t category) {
  return category >= READ && category < NUM_METRIC_CATEGORIES ? kCategoryNames[category] : kNoName;
}

void appendCategoryNamePrefix(std::string& out, std::int32_t category) {
  const std::string& name = exitCallCategoryName(category);
  if (!name.empty()) {
    out += name;
    out += ' ';
  }
}

}  // namespace metrics
}  // namespace agent
}  // namespace zent
