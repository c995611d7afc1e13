/*
 * Builds complete analytics events out of fixed literals, so that tests and benchmarks can compare
 * the text written for them with stored files. Each builder returns a bundle that owns its records
 * by value, and source() turns that bundle into the event source. The variants build on one
 * another: both samples take the same identity, and the every-text variant starts from the full
 * sample and overwrites it. A changed literal here also changes the expected text in the golden
 * files.
 */
#pragma once

// Sample analytics records shared by the event and queue tests and the
// benchmark: a minimal transaction and a full one (everything the profiling
// addon's recorder can fill). Their texts are the golden files under
// tests/data/analytics/, which the node suite of the recorder shares.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "analytics/analytics_event.h"
#include "analytics/analytics_records.h"

namespace zent {
namespace test {

struct AnalyticsEventParts {
  agent::AnalyticsTransactionRecord transaction;
  std::vector<agent::AnalyticsErrorRecord> errors;
  std::vector<agent::AnalyticsExitCallRecord> exitCalls;
  agent::AnalyticsIdentityRecord identity;
  agent::AnalyticsHttpData httpData;
  agent::AnalyticsUserData userData;

  // Passes the records by position, so their order here must follow that of AnalyticsEventSource.
  agent::AnalyticsEventSource source() const {
    return agent::AnalyticsEventSource{transaction, errors, exitCalls, identity, httpData, userData};
  }
};

inline agent::AnalyticsIdentityRecord sampleAnalyticsIdentity() {
  agent::AnalyticsIdentityRecord identity;
  identity.applicationId = "12";
  identity.application = "Shop";
  identity.tierId = "34";
  identity.tier = "web";
  identity.nodeId = "56";
  identity.node = "node-1";
  return identity;
}

// Fills only the identity and five transaction fields. Errors, exit calls, HTTP data and user data
// stay as their types initialise them, which shows how an event without them is written.
inline AnalyticsEventParts minimalAnalyticsEvent() {
  AnalyticsEventParts parts;
  parts.identity = sampleAnalyticsIdentity();
  parts.transaction.timestamp = "2024-05-01T09:03:07Z";
  parts.transaction.requestGUID = "0b6d1f3e-2a4c-4e8f-9a1b-3c5d7e9f1a2b";
  parts.transaction.transactionId = 7;
  parts.transaction.transactionName = "/";
  parts.transaction.requestExperience = "NORMAL";
  return parts;
}

// Leaves the error list empty, so the sample with errors is the every-text variant below.
inline AnalyticsEventParts fullAnalyticsEvent() {
  using agent::AnalyticsUserDataValue;
  AnalyticsEventParts parts;
  parts.identity = sampleAnalyticsIdentity();
  parts.transaction.timestamp = "2024-05-01T09:03:07.250000Z";
  parts.transaction.requestGUID = "6f1c2a7e-1b2c-4d5e-8f90-a1b2c3d4e5f6";
  parts.transaction.transactionId = 4101;
  parts.transaction.transactionName = "/checkout";
  parts.transaction.clientRequestGUID = "c0ffee00-0000-4000-8000-000000000001";
  parts.transaction.requestExperience = "SLOW";
  parts.transaction.transactionTime = 1234;
  parts.transaction.entryPoint = true;

  // The two exit calls differ on purpose in what they set: this one leaves numberOfErrors at its
  // default, while the DB call sets it to 1.
  agent::AnalyticsExitCallRecord http;
  http.exitCallType = "HTTP";
  http.avgResponseTimeMillis = 120;
  http.numberOfCalls = 1;
  http.customExitCallDefinitionId = "0";
  http.entityId = "77";
  http.entityType = "APPLICATION_COMPONENT";
  agent::AnalyticsExitCallRecord db;
  db.exitCallType = "DB";
  db.avgResponseTimeMillis = 45;
  db.numberOfCalls = 2;
  db.numberOfErrors = 1;
  db.customExitCallDefinitionId = "0";
  // Here "undefined" is ordinary text, not an absent value.
  db.entityId = "undefined";
  db.entityType = "undefined";
  parts.exitCalls = {http, db};

  parts.httpData.url = "http://shop.example/checkout?step=2";
  parts.httpData.principal = "alice";
  parts.httpData.sessionId = "s-42";
  parts.httpData.sessionObjects = {{"cart", "3 items"}};
  parts.httpData.uriPathSegments = {{"1", "checkout"}};
  parts.httpData.cookies = {{"JSESSIONID", "abc"}};
  // Covers two edge cases beside a normal header: an empty value, and the four-letter text "Null",
  // which is a string like the others.
  parts.httpData.headers = {{"Accept", "text/html"}, {"X-Empty", ""}, {"X-Null", "Null"}};
  // The value of q holds UTF-8 sequences of two, three and four bytes, so a writer that handles
  // only some lengths shows a difference.
  parts.httpData.parameters = {{"q", "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x9B\x92"}, {"step", "2"}};

  // Has at least one value of each kind used here. 4294967295 is the largest 32-bit unsigned
  // number and does not fit a signed 32-bit integer, so it needs the unsigned form.
  parts.userData = {
      {"big", AnalyticsUserDataValue::unsignedInt(4294967295u)},
      {"count", AnalyticsUserDataValue::signedInt(5)},
      {"debt", AnalyticsUserDataValue::signedInt(-3)},
      {"missing", AnalyticsUserDataValue::text("undefined")},
      {"note", AnalyticsUserDataValue::text("hello")},
      {"ratio", AnalyticsUserDataValue::real(1.5)},
      {"vip", AnalyticsUserDataValue::boolean(true)},
  };
  return parts;
}

// The full event with `bytes` in every text member, as one error's three
// texts, and as a name and a value in each of the five maps.
inline AnalyticsEventParts fullAnalyticsEventWithEveryText(const std::string& bytes) {
  AnalyticsEventParts parts = fullAnalyticsEvent();
  parts.errors.push_back({bytes, bytes, bytes});
  // Collects pointers to the members so that one loop can overwrite them. Index 0 relies on the
  // full sample having an exit call; the second call, the DB one, keeps its own texts.
  for (std::string* text : {&parts.transaction.timestamp, &parts.transaction.requestGUID,
                            &parts.transaction.transactionName, &parts.transaction.clientRequestGUID,
                            &parts.transaction.requestExperience, &parts.identity.applicationId,
                            &parts.identity.application, &parts.identity.tierId, &parts.identity.tier,
                            &parts.identity.nodeId, &parts.identity.node, &parts.httpData.url,
                            &parts.httpData.principal, &parts.httpData.sessionId,
                            &parts.exitCalls[0].exitCallType, &parts.exitCalls[0].customExitCallDefinitionId,
                            &parts.exitCalls[0].entityId, &parts.exitCalls[0].entityType}) {
    *text = bytes;
  }
  // Adds the entry beside those of the full sample, so the maps keep their ordinary names too.
  for (agent::AnalyticsNameValues* map : {&parts.httpData.sessionObjects, &parts.httpData.uriPathSegments,
                                          &parts.httpData.cookies, &parts.httpData.headers,
                                          &parts.httpData.parameters}) {
    (*map)[bytes] = bytes;
  }
  return parts;
}

// A file under tests/data, whole.
inline std::string readTestData(const std::string& relativePath) {
  // Binary mode keeps line endings as stored, which a byte-for-byte comparison needs. A file that
  // cannot be opened gives an empty string, not an exception.
  std::ifstream in(std::string(ZENT_TEST_DATA_DIR) + "/" + relativePath, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace test
}  // namespace zent
