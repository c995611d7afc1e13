#pragma once

// The analytics event built as a JsonCpp value and written by JsonCpp's
// styled writer: the form the product's direct writer (analytics_event.h)
// must match byte for byte. The differential test and the benchmark's
// baseline use it; the product does not.

#include <string>

#include "analytics/analytics_event.h"

namespace Json {
class Value;
}

namespace zent {
namespace test {

// The event as a JSON value (replaces `event`).
void buildAnalyticsEventValue(const agent::AnalyticsEventSource& source, Json::Value& event);

// The value's text from JsonCpp's styled writer.
std::string buildAnalyticsEventWithJsonCpp(const agent::AnalyticsEventSource& source);

}  // namespace test
}  // namespace zent
