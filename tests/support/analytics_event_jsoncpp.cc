/*
 * Turns an AnalyticsEventSource into JSON text by way of a JsonCpp value tree.
 * buildAnalyticsEventValue fills an event object holding one segment, and small helpers decide how
 * texts, name-value lists and user data are written. Empty lists leave their member out, while
 * missing texts stay visible as null. buildAnalyticsEventWithJsonCpp runs that step on a new value
 * and prints the result.
 */
#include "support/analytics_event_jsoncpp.h"

#include <json/value.h>
#include <json/writer.h>

namespace zent {
namespace test {

using agent::AnalyticsErrorRecord;
using agent::AnalyticsEventSource;
using agent::AnalyticsExitCallRecord;
using agent::AnalyticsHttpData;
using agent::AnalyticsIdentityRecord;
using agent::AnalyticsNameValues;
using agent::AnalyticsTransactionRecord;
using agent::AnalyticsUserDataValue;

namespace {

// Empty, "null" and "undefined" texts (what a JavaScript agent passes for a
// missing value) are written as null.
Json::Value textValue(const std::string& text) {
  if (text.empty() || text == "null" || text == "undefined") {
    return Json::Value(Json::nullValue);
  }
  return Json::Value(text);
}

// With no values the member is not created at all, so the output has no "cookies" key instead of
// an empty object.
void setNameValues(Json::Value& parent, const char* member, const AnalyticsNameValues& values) {
  if (values.empty()) {
    return;
  }
  // Indexing inserts the member and returns a reference into the parent, so the entries land
  // directly in the tree.
  Json::Value& object = parent[member];
  object = Json::Value(Json::objectValue);
  for (const auto& entry : values) {
    object[entry.first] = textValue(entry.second);
  }
}

Json::Value userDataValue(const AnalyticsUserDataValue& value) {
  switch (value.kind()) {
    case AnalyticsUserDataValue::Kind::REAL:
      return Json::Value(value.asReal());
    case AnalyticsUserDataValue::Kind::UNSIGNED:
      // Json::Value has constructors for several integer types; the cast picks one and keeps
      // unsigned values apart from signed ones.
      return Json::Value(static_cast<Json::UInt>(value.asUnsigned()));
    case AnalyticsUserDataValue::Kind::SIGNED:
      return Json::Value(static_cast<Json::Int>(value.asSigned()));
    case AnalyticsUserDataValue::Kind::BOOLEAN:
      return Json::Value(value.asBoolean());
    case AnalyticsUserDataValue::Kind::TEXT:
      // Text leaves the switch for the shared return, so a user value of "undefined" becomes null
      // like any other text.
      break;
  }
  return textValue(value.asText());
}

}  // namespace

void buildAnalyticsEventValue(const AnalyticsEventSource& source, Json::Value& event) {
  const AnalyticsTransactionRecord& transaction = source.transaction;
  const AnalyticsIdentityRecord& identity = source.identity;

  // Replaces whatever the caller's value held before.
  event = Json::Value(Json::objectValue);
  // Bypasses textValue, unlike segmentTimestamp below: an empty timestamp stays an empty string
  // here and becomes null in the segment.
  event["eventTimestamp"] = Json::Value(transaction.timestamp);
  event["applicationId"] = textValue(identity.applicationId);
  event["application"] = textValue(identity.application);
  event["requestGUID"] = textValue(transaction.requestGUID);
  event["transactionName"] = textValue(transaction.transactionName);
  event["transactionId"] = Json::Value(static_cast<Json::UInt64>(transaction.transactionId));

  // Indexing the absent member with 0 makes it an array with one element. The reference points
  // into event, so event must not be reassigned from here on.
  Json::Value& segment = event["segments"][0];
  segment["segmentTimestamp"] = textValue(transaction.timestamp);
  segment["tierId"] = textValue(identity.tierId);
  segment["tier"] = textValue(identity.tier);
  segment["nodeId"] = textValue(identity.nodeId);
  segment["node"] = textValue(identity.node);
  segment["requestExperience"] = textValue(transaction.requestExperience);
  segment["transactionTime"] = Json::Value(static_cast<Json::UInt>(transaction.transactionTime));
  segment["entryPoint"] = Json::Value(transaction.entryPoint);
  segment["clientRequestGUID"] = textValue(transaction.clientRequestGUID);

  if (!source.errors.empty()) {
    Json::Value& errorList = segment["errorList"];
    errorList = Json::Value(Json::arrayValue);
    for (const AnalyticsErrorRecord& error : source.errors) {
      // append returns a reference to the stored element, so the fields set through item end up in
      // the list.
      Json::Value& item = errorList.append(Json::Value(Json::objectValue));
      item["errorDetail"] = textValue(error.errorDetail);
      item["errorType"] = textValue(error.errorType);
      item["errorCode"] = textValue(error.errorCode);
    }
  }
  if (!source.exitCalls.empty()) {
    Json::Value& exitCalls = segment["exitCalls"];
    exitCalls = Json::Value(Json::arrayValue);
    for (const AnalyticsExitCallRecord& exitCall : source.exitCalls) {
      Json::Value& item = exitCalls.append(Json::Value(Json::objectValue));
      item["exitCallType"] = textValue(exitCall.exitCallType);
      item["avgResponseTimeMillis"] = Json::Value(static_cast<Json::UInt>(exitCall.avgResponseTimeMillis));
      item["numberOfCalls"] = Json::Value(static_cast<Json::UInt>(exitCall.numberOfCalls));
      item["numberOfErrors"] = Json::Value(static_cast<Json::UInt>(exitCall.numberOfErrors));
      item["isSynchronous"] = Json::Value(exitCall.isSynchronous);
      item["isCustomExitCall"] = Json::Value(exitCall.isCustomExitCall);
      item["customExitCallDefinitionId"] = textValue(exitCall.customExitCallDefinitionId);
      Json::Value& toEntity = item["toEntity"];
      toEntity["entityId"] = textValue(exitCall.entityId);
      toEntity["entityType"] = textValue(exitCall.entityType);
    }
  }

  const AnalyticsHttpData& http = source.httpData;
  // Written for every event; with no HTTP data it holds url, principal and sessionId as null.
  Json::Value& httpData = segment["httpData"];
  httpData["url"] = textValue(http.url);
  httpData["principal"] = textValue(http.principal);
  httpData["sessionId"] = textValue(http.sessionId);
  setNameValues(httpData, "sessionObjects", http.sessionObjects);
  setNameValues(httpData, "uriPathSegments", http.uriPathSegments);
  setNameValues(httpData, "cookies", http.cookies);
  setNameValues(httpData, "headers", http.headers);
  setNameValues(httpData, "parameters", http.parameters);

  if (!source.userData.empty()) {
    // Needs no explicit object type: there is at least one entry, and the first assignment by name
    // turns the null member into an object.
    Json::Value& userData = segment["userData"];
    for (const auto& entry : source.userData) {
      userData[entry.first] = userDataValue(entry.second);
    }
  }
}

std::string buildAnalyticsEventWithJsonCpp(const AnalyticsEventSource& source) {
  Json::Value event;
  buildAnalyticsEventValue(source, event);
  // The styled writer is the event's format; newer JsonCpp releases mark it
  // deprecated in favour of the stream writers, whose layout differs.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::StyledWriter writer;
  // JsonCpp keeps object members sorted by name, so the order of assignments above doesn't affect
  // the text. The writer ends it with a newline.
  return writer.write(event);
#pragma GCC diagnostic pop
}

}  // namespace test
}  // namespace zent
