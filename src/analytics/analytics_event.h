#pragma once

// The JSON text of one analytics event, as the analytics sink receives it.
//
// Members are written in ascending byte order of their names. A text member
// is written as null when the text is empty, "null" or "undefined", and as a
// string otherwise; this holds for every text member except "eventTimestamp",
// and for the values of the name-value maps and text user data. "errorList",
// "exitCalls", "userData" and each of the five maps are left out when empty.
// The text is JsonCpp's styled form, byte for byte: one member per line,
// three spaces of indentation per level, " : " between name and value, a line
// end after the closing brace; strings escape '"', '\\', control bytes and
// everything beyond ASCII as JsonCpp does (\uXXXX, surrogate pairs, U+FFFD
// for bytes that are not UTF-8), a map or user-data name ends at its first
// NUL byte, and reals take JsonCpp's number text.
//
// The text is written straight from the records, without a JSON value in
// between (tests/analytics/analytics_event_differential_test.cc holds it to
// the JsonCpp form).

#include <cstddef>
#include <string>
#include <vector>

#include "analytics/analytics_records.h"

namespace zent {
namespace agent {

// The event's text around the members of an identity record, each piece
// with the member names before and after it: the same for every event of a
// node, so a collector makes them once per identity.
struct AnalyticsIdentityPieces {
  std::string head;  // from the event's opening brace to "eventTimestamp"'s value
  std::string node;  // from after "entryPoint" or "httpData" to "requestExperience"'s value
  std::string tier;  // from after "segmentTimestamp" to "transactionTime"'s value
};

// Renders the pieces of `identity` into `pieces`.
void writeAnalyticsIdentityPieces(const AnalyticsIdentityRecord& identity, AnalyticsIdentityPieces& pieces);

// Everything one event is made of, by reference: the writer copies nothing.
struct AnalyticsEventSource {
  const AnalyticsTransactionRecord& transaction;
  const std::vector<AnalyticsErrorRecord>& errors;
  const std::vector<AnalyticsExitCallRecord>& exitCalls;
  const AnalyticsIdentityRecord& identity;
  const AnalyticsHttpData& httpData;
  const AnalyticsUserData& userData;
  // When given: the pieces of `identity`, copied instead of written again.
  const AnalyticsIdentityPieces* identityPieces = nullptr;
};

// Appends the event's text to `out`.
void writeAnalyticsEvent(const AnalyticsEventSource& source, std::string& out);

// Writes the event's text from the start of `buffer`, over what it holds,
// and returns its length; the buffer's size is only ever grown (bytes beyond
// the text are left as they are). For a buffer reused from event to event.
std::size_t writeAnalyticsEventOver(const AnalyticsEventSource& source, std::string& buffer);

// Writes the event's text into `buffer` from `from` on, over what it holds
// there, and returns where the text ends; the buffer's size is only ever
// grown, by at most kAnalyticsEventGrowStep beyond what a piece needs (bytes
// beyond the text are left as they are). For a batch written event by event.
std::size_t writeAnalyticsEventAt(const AnalyticsEventSource& source, std::string& buffer, std::size_t from);
constexpr std::size_t kAnalyticsEventGrowStep = 64 * 1024;

// The event's text.
std::string buildAnalyticsEvent(const AnalyticsEventSource& source);

}  // namespace agent
}  // namespace zent
