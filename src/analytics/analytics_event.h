#pragma once

// The JSON text of one analytics event, as the analytics sink receives it.
//
// Members are written in ascending byte order of their names (the order in
// which the JSON library keeps them). A text member is written as null when
// the text is empty, "null" or "undefined", and as a string otherwise; this
// holds for every text member except "eventTimestamp", and for the values of
// the name-value maps and text user data. "errorList", "exitCalls",
// "userData" and each of the five maps are left out when empty. The text is
// the JSON library's styled form: one member per line, three spaces of
// indentation per level, " : " between name and value, a line end after the
// closing brace.

#include <string>
#include <vector>

#include "analytics/analytics_records.h"

namespace Json {
class Value;
}

namespace zent {
namespace agent {

// Everything one event is made of, by reference: the builder copies nothing
// it does not write.
struct AnalyticsEventSource {
  const AnalyticsTransactionRecord& transaction;
  const std::vector<AnalyticsErrorRecord>& errors;
  const std::vector<AnalyticsExitCallRecord>& exitCalls;
  const AnalyticsIdentityRecord& identity;
  const AnalyticsHttpData& httpData;
  const AnalyticsUserData& userData;
};

// The event as a JSON value (replaces `event`).
void buildAnalyticsEventValue(const AnalyticsEventSource& source, Json::Value& event);

// The event's text.
std::string buildAnalyticsEvent(const AnalyticsEventSource& source);

}  // namespace agent
}  // namespace zent
