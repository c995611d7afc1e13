// The analytics event text: golden events, the null rule, optional members,
// member order, user-data kinds, and that any bytes still make valid JSON.

#include "analytics/analytics_event.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/analytics_samples.h"

namespace zent {
namespace agent {
namespace {

using test::AnalyticsEventParts;
using test::fullAnalyticsEvent;
using test::fullAnalyticsEventWithEveryText;
using test::minimalAnalyticsEvent;
using test::readTestData;

// Checks the JSON text written for an analytics event against golden texts, a strict JsonCpp parse
// and searches in the raw text. Tests take a minimal or full set of sample parts, change some
// records and hand parts.source() to the writer; build then parses the result with parseStrict, so
// a test that uses it also checks that the text is valid. Order and spacing are read from the text
// itself, since parsing loses both. A parse error is reported along with its text, but the calling
// test goes on.
Json::Value parseStrict(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors << "\n" << text;
  return value;
}

Json::Value build(const AnalyticsEventParts& parts) { return parseStrict(buildAnalyticsEvent(parts.source())); }

TEST(AnalyticsEventTest, MinimalAndFullEventsMatchTheirGoldenTexts) {
  std::string minimal = readTestData("analytics/minimal_event.json");
  std::string full = readTestData("analytics/full_event.json");
  ASSERT_FALSE(minimal.empty());
  ASSERT_FALSE(full.empty());
  EXPECT_EQ(buildAnalyticsEvent(minimalAnalyticsEvent().source()), minimal);
  EXPECT_EQ(buildAnalyticsEvent(fullAnalyticsEvent().source()), full);
}

// The identity's members copied from pieces written before give the bytes
// written member by member, whatever the texts hold.
TEST(AnalyticsEventTest, IdentityPiecesGiveTheSameText) {
  const std::string texts[] = {"", "null", "undefined", "shop", "\"quote\\", std::string("a\0b", 3),
                               "caf\xC3\xA9", "\xFF\xFE", "\xF0\x9F\x9B\x92", "\x01\n"};
  for (const AnalyticsEventParts& base : {minimalAnalyticsEvent(), fullAnalyticsEvent()}) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(::testing::PrintToString(text));
      AnalyticsEventParts parts = base;
      // The pieces are written from these members, so the identity must be final before that step.
      // The added letter mixes the cases: with "null" in two members, the tier is the ordinary
      // text "nullt".
      parts.identity.application = text;
      parts.identity.nodeId = text;
      parts.identity.tier = text + "t";
      AnalyticsIdentityPieces pieces;
      writeAnalyticsIdentityPieces(parts.identity, pieces);
      AnalyticsEventSource copied = parts.source();
      // The source takes the pieces by address, so they must outlive the builds that read them.
      copied.identityPieces = &pieces;
      EXPECT_EQ(buildAnalyticsEvent(copied), buildAnalyticsEvent(parts.source()));
      // Written at an offset into a buffer that held other text, too.
      std::string buffer(5000, 'x');
      // The result is the position after the last byte, not a length: a 900-byte event written at
      // 7 would end at 907. Old x bytes may follow it, so the text is cut out by both positions.
      const std::size_t end = writeAnalyticsEventAt(copied, buffer, 7);
      EXPECT_EQ(buffer.substr(7, end - 7), buildAnalyticsEvent(parts.source()));
    }
  }
}

TEST(AnalyticsEventTest, NullRuleForTextMembers) {
  struct Case {
    std::string text;
    bool null;
  };
  // The rule matches whole texts in exact case: an empty text, "null" and "undefined" turn into
  // null, while "NULL", or "null " with its trailing space, stays a string.
  const Case cases[] = {
      {"", true}, {"null", true}, {"undefined", true}, {"Null", false}, {"NULL", false},
      {"Undefined", false}, {" ", false}, {"null ", false}, {"0", false}, {"x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text '" + c.text + "'");
    AnalyticsEventParts parts = minimalAnalyticsEvent();
    // The one timestamp feeds two members: segmentTimestamp follows the null rule, while
    // eventTimestamp does not, so "undefined" gives null in the first and a string in the second.
    parts.transaction.timestamp = c.text;
    parts.transaction.transactionName = c.text;
    parts.identity.node = c.text;
    parts.httpData.url = c.text;
    parts.httpData.headers["h"] = c.text;
    parts.userData["u"] = AnalyticsUserDataValue::text(c.text);
    AnalyticsExitCallRecord call;
    call.entityType = c.text;
    parts.exitCalls.push_back(call);
    AnalyticsErrorRecord error;
    error.errorDetail = c.text;
    parts.errors.push_back(error);
    Json::Value event = build(parts);
    const Json::Value& segment = event["segments"][0];
    const Json::Value* members[] = {
        &event["transactionName"], &segment["node"], &segment["segmentTimestamp"], &segment["httpData"]["url"],
        &segment["httpData"]["headers"]["h"], &segment["userData"]["u"],
        &segment["exitCalls"][0]["toEntity"]["entityType"], &segment["errorList"][0]["errorDetail"],
    };
    for (const Json::Value* member : members) {
      if (c.null) {
        EXPECT_TRUE(member->isNull()) << *member;
      } else {
        ASSERT_TRUE(member->isString()) << *member;
        EXPECT_EQ(member->asString(), c.text);
      }
    }
    // The event timestamp is always a string.
    ASSERT_TRUE(event["eventTimestamp"].isString());
    EXPECT_EQ(event["eventTimestamp"].asString(), c.text);
  }
}

TEST(AnalyticsEventTest, OptionalMembersAppearOnlyWithContent) {
  AnalyticsEventParts bare = minimalAnalyticsEvent();
  Json::Value event = build(bare);
  const Json::Value& segment = event["segments"][0];
  EXPECT_EQ(event["segments"].size(), 1u);
  for (const char* absent : {"errorList", "exitCalls", "userData"}) {
    EXPECT_FALSE(segment.isMember(absent)) << absent;
  }
  const Json::Value& httpData = segment["httpData"];
  // The name list proves that the three members are there; isNull by itself would also hold for an
  // absent member, which JsonCpp reads as null.
  EXPECT_EQ(httpData.getMemberNames(), (std::vector<std::string>{"principal", "sessionId", "url"}));
  for (const char* member : {"principal", "sessionId", "url"}) {
    EXPECT_TRUE(httpData[member].isNull()) << member;
  }

  // Each optional member on its own.
  struct Case {
    const char* member;
    void (*fill)(AnalyticsEventParts&);
    const char* path;  // "segment" or "httpData"
  };
  // Content means an entry, whatever it holds: a default exit call or a user-data value of false
  // is enough for its member to appear.
  const Case cases[] = {
      {"errorList", [](AnalyticsEventParts& p) { p.errors.push_back({"boom", "THROWABLE", "0"}); }, "segment"},
      {"exitCalls", [](AnalyticsEventParts& p) { p.exitCalls.emplace_back(); }, "segment"},
      {"userData", [](AnalyticsEventParts& p) { p.userData["k"] = AnalyticsUserDataValue::boolean(false); },
       "segment"},
      {"cookies", [](AnalyticsEventParts& p) { p.httpData.cookies["c"] = "1"; }, "httpData"},
      {"headers", [](AnalyticsEventParts& p) { p.httpData.headers["h"] = "1"; }, "httpData"},
      {"parameters", [](AnalyticsEventParts& p) { p.httpData.parameters["p"] = "1"; }, "httpData"},
      {"sessionObjects", [](AnalyticsEventParts& p) { p.httpData.sessionObjects["s"] = "1"; }, "httpData"},
      {"uriPathSegments", [](AnalyticsEventParts& p) { p.httpData.uriPathSegments["0"] = "1"; }, "httpData"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    AnalyticsEventParts parts = minimalAnalyticsEvent();
    c.fill(parts);
    Json::Value filled = build(parts);
    const Json::Value& seg = filled["segments"][0];
    const Json::Value& parent = std::string(c.path) == "segment" ? seg : seg["httpData"];
    EXPECT_TRUE(parent.isMember(c.member));
    // Nothing else optional came with it.
    std::size_t expected = std::string(c.path) == "segment" ? segment.size() + 1 : segment.size();
    // A segment member adds one to the segment's size. An httpData member leaves that size as it
    // was and takes httpData from its three fixed members to four, so an extra member at either
    // level fails the count.
    EXPECT_EQ(seg.size(), expected);
    EXPECT_EQ(seg["httpData"].size(), std::string(c.path) == "httpData" ? 4u : 3u);
  }

  // Errors carry their three texts, exit calls their fixed shape.
  AnalyticsEventParts parts = minimalAnalyticsEvent();
  // The records are filled in the order detail, type, code, while the text lists the members by
  // name. The list keeps the order of the records.
  parts.errors = {{"Not Found", "HTTP_ERROR_CODE", "404"}, {"boom", "THROWABLE", "0"}};
  Json::Value withErrors = build(parts);
  const Json::Value& errorList = withErrors["segments"][0]["errorList"];
  ASSERT_EQ(errorList.size(), 2u);
  EXPECT_EQ(errorList[0]["errorCode"].asString(), "404");
  EXPECT_EQ(errorList[0]["errorType"].asString(), "HTTP_ERROR_CODE");
  EXPECT_EQ(errorList[1]["errorDetail"].asString(), "boom");
  EXPECT_EQ(errorList[1].getMemberNames(), (std::vector<std::string>{"errorCode", "errorDetail", "errorType"}));
}

// The member names of an object as the text lists them, at one indentation.
std::vector<std::string> membersInText(const std::string& text, const std::string& indent) {
  std::vector<std::string> names;
  std::size_t at = 0;
  // The quote right after the indentation keeps deeper lines out, as they have a further space
  // there. Closing brackets at this depth do not match either.
  while ((at = text.find("\n" + indent + "\"", at)) != std::string::npos) {
    // The parts skipped are the newline, the indentation and the opening quote: with three spaces
    // and a match at 10, the name starts at 15.
    std::size_t start = at + 1 + indent.size() + 1;
    std::size_t end = text.find('"', start);
    names.push_back(text.substr(start, end - start));
    at = end;
  }
  return names;
}

TEST(AnalyticsEventTest, MembersFollowByteOrderOfTheirNames) {
  std::string text = buildAnalyticsEvent(fullAnalyticsEvent().source());
  // Three spaces reach the members of the event and nine those of its segment; objects nested
  // deeper are indented further and stay out.
  EXPECT_EQ(membersInText(text, "   "),
            (std::vector<std::string>{"application", "applicationId", "eventTimestamp", "requestGUID", "segments",
                                      "transactionId", "transactionName"}));
  EXPECT_EQ(membersInText(text, "         "),
            (std::vector<std::string>{"clientRequestGUID", "entryPoint", "exitCalls", "httpData", "node", "nodeId",
                                      "requestExperience", "segmentTimestamp", "tier", "tierId", "transactionTime",
                                      "userData"}));

  // Map names and user-data names in byte order: upper case, then lower
  // case, then non-ASCII.
  AnalyticsEventParts parts = minimalAnalyticsEvent();
  // The names go in unsorted. "A" comes before "A_" because a prefix sorts first. The accented
  // name starts with byte 0xC3, which comes last when bytes are compared as unsigned.
  for (const char* name : {"\xC3\xA9t\xC3\xA9", "b", "B", "a", "A_", "A"}) {
    parts.httpData.headers[name] = "v";
    parts.userData[name] = AnalyticsUserDataValue::signedInt(1);
  }
  Json::Value event = build(parts);
  const std::vector<std::string> expected{"A", "A_", "B", "a", "b", "\xC3\xA9t\xC3\xA9"};
  // JsonCpp returns names sorted however the text lists them, so this shows that no name was lost
  // or changed; the order is read from the text below.
  EXPECT_EQ(event["segments"][0]["httpData"]["headers"].getMemberNames(), expected);
  std::string built = buildAnalyticsEvent(parts.source());
  EXPECT_LT(built.find("\"A_\" : 1"), built.find("\"B\" : 1"));
  // The order follows the raw name, not its escaped form: a backslash, 0x5C, would sort before b,
  // 0x62.
  EXPECT_LT(built.find("\"b\" : 1"), built.find("\"\\u00e9t\\u00e9\" : 1"));
}

TEST(AnalyticsEventTest, UserDataKindsGiveTheirJsonTypes) {
  struct Case {
    AnalyticsUserDataValue value;
    const char* text;
  };
  // A real keeps its decimal point, so 2 gives 2.0, and the null rule reaches user data, where the
  // text "null" loses its quotes. The lowest signed value is a subtraction because 2147483648 does
  // not fit a 32-bit int.
  const Case cases[] = {
      {AnalyticsUserDataValue::signedInt(5), "5"},
      {AnalyticsUserDataValue::signedInt(-2147483647 - 1), "-2147483648"},
      {AnalyticsUserDataValue::unsignedInt(4294967295u), "4294967295"},
      {AnalyticsUserDataValue::real(1.5), "1.5"},
      {AnalyticsUserDataValue::real(-0.25), "-0.25"},
      {AnalyticsUserDataValue::real(2), "2.0"},
      {AnalyticsUserDataValue::boolean(true), "true"},
      {AnalyticsUserDataValue::boolean(false), "false"},
      {AnalyticsUserDataValue::text("5"), "\"5\""},
      {AnalyticsUserDataValue::text("true"), "\"true\""},
      {AnalyticsUserDataValue::text("null"), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    AnalyticsEventParts parts = minimalAnalyticsEvent();
    parts.userData["k"] = c.value;
    std::string text = buildAnalyticsEvent(parts.source());
    // The final newline pins the whole value, so 1.5 would not match 1.55. No comma comes before
    // it because "k" is the one entry.
    EXPECT_NE(text.find(std::string("\"k\" : ") + c.text + "\n"), std::string::npos) << text;
  }
}

TEST(AnalyticsEventTest, TransactionIdsBeyond32BitsAreWrittenWhole) {
  // Cut to 32 bits, 4294967296 and 1099511627776 would both become 0, as they are 2^32 and 2^40;
  // 4294967295 is the largest value that would survive.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"}, {4294967295u, "4294967295"}, {4294967296u, "4294967296"}, {1099511627776u, "1099511627776"}};
  for (const auto& c : cases) {
    AnalyticsEventParts parts = minimalAnalyticsEvent();
    parts.transaction.transactionId = c.first;
    std::string text = buildAnalyticsEvent(parts.source());
    EXPECT_NE(text.find(std::string("\"transactionId\" : ") + c.second + ",\n"), std::string::npos) << text;
  }
}

TEST(AnalyticsEventTest, AnyBytesInAnyTextFieldStillGiveValidJson) {
  // The length is given with the NUL, as the string would otherwise end there, and "\xC3" "A" is
  // split so that A is not read as a further hex digit.
  const std::string samples[] = {
      std::string("a\0b", 3), "\"quote\\", "\x01\x1F\x7F", "\xFF\xFE", "\xC3", "\xC3" "A",
      "\xE2\x82", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF0\x9F\x98", "\xC0\xAF", "\x80\xBF",
      "caf\xC3\xA9", "\xF0\x9F\x9B\x92", "</script>", "\\u0000",
  };
  for (const std::string& bytes : samples) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    AnalyticsEventParts parts = fullAnalyticsEventWithEveryText(bytes);
    parts.userData[bytes] = AnalyticsUserDataValue::text(bytes);
    Json::Value event = build(parts);
    EXPECT_TRUE(event.isObject());
  }
  // Random short byte strings, weighted towards UTF-8 lead and continuation
  // bytes, as names and values (fixed seed: the same strings every run).
  std::mt19937 random(18);
  for (int i = 0; i < 3000; ++i) {
    std::string bytes;
    for (int n = static_cast<int>(random() % 9); n > 0; --n) {
      // A pick of 0 gives a byte from the whole range, 1 a byte from 0x80 to 0xBF, and 2 or 3 one
      // from 0xC0 to 0xFF, so about half come from that last range.
      unsigned pick = random() % 4;
      bytes.push_back(static_cast<char>(pick == 0 ? random() % 256 : pick == 1 ? 0x80 + random() % 0x40
                                                                                : 0xC0 + random() % 0x40));
    }
    AnalyticsEventParts parts = minimalAnalyticsEvent();
    parts.transaction.transactionName = bytes;
    parts.httpData.headers[bytes] = bytes;
    parts.userData[bytes] = AnalyticsUserDataValue::text(bytes);
    std::string text = buildAnalyticsEvent(parts.source());
    // The parse is spelled out here, unlike in parseStrict, so that ASSERT_TRUE stops at the first
    // bad text and prints the bytes that made it.
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors))
        << ::testing::PrintToString(bytes) << ": " << errors;
  }

  // Valid UTF-8 comes back unchanged.
  AnalyticsEventParts parts = minimalAnalyticsEvent();
  parts.transaction.transactionName = "caf\xC3\xA9 \xF0\x9F\x9B\x92 \"q\" \\ \n";
  EXPECT_EQ(build(parts)["transactionName"].asString(), parts.transaction.transactionName);
}

}  // namespace
}  // namespace agent
}  // namespace zent
