#pragma once

// The read/write class of an exit call, which selects a backend's
// per-category metrics and prefixes their names.

#include <cstdint>
#include <string>

namespace zent {
namespace agent {
namespace metrics {

enum MetricCategory : std::int32_t {
  READ = 0,
  WRITE = 1,
  READ_WRITE = 2,
  MISC = 3,
  NUM_METRIC_CATEGORIES = 4,  // also: no category
};

// "READ", "WRITE", "READ_WRITE", "MISC" by exact comparison; anything else is
// NUM_METRIC_CATEGORIES. Callers upper-case the text first.
MetricCategory parseExitCallCategory(const std::string& text);

// The name of categories 0 to 3; the empty text for any other value.
const std::string& exitCallCategoryName(std::int32_t category);

// Writes the category's name and one blank; nothing for a value without name.
void appendCategoryNamePrefix(std::string& out, std::int32_t category);

}  // namespace metrics
}  // namespace agent
}  // namespace zent
