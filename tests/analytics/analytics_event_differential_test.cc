// The direct event writer against JsonCpp's styled writer over the same
// records: byte-identical texts for tricky texts in every text member, map
// and user-data names, numbers at their limits, reals, and every optional
// member present or absent.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "analytics/analytics_event.h"
#include "support/analytics_event_jsoncpp.h"
#include "support/analytics_samples.h"

namespace zent {
namespace agent {
namespace {

using test::AnalyticsEventParts;
using test::buildAnalyticsEventWithJsonCpp;
using test::fullAnalyticsEvent;
using test::fullAnalyticsEventWithEveryText;
using test::minimalAnalyticsEvent;

void expectSameText(const AnalyticsEventParts& parts) {
  std::string direct = "kept:";
  writeAnalyticsEvent(parts.source(), direct);
  ASSERT_EQ(direct.substr(0, 5), "kept:");
  EXPECT_EQ(direct.substr(5), buildAnalyticsEventWithJsonCpp(parts.source()));
}

// Texts that take each path of the string writer.
const std::vector<std::string>& trickyTexts() {
  static const std::vector<std::string> texts = {
      "", "null", "undefined", "Null", "null ", "plain text", " ", "0", "-1",
      std::string("\0", 1), std::string("a\0b", 3), std::string("null\0", 5),
      "\"quote\\", "\b\f\n\r\t", "\x01\x1F\x7F", "/slash/", "\\u0000", "</script>",
      // valid UTF-8: two, three and four bytes
      "caf\xC3\xA9", "\xE2\x9C\x93", "\xEF\xBF\xBF", "\xF0\x9F\x9B\x92", "\xF4\x8F\xBF\xBF",
      // not UTF-8: stray continuation, cut short, overlong, surrogate, beyond U+10FFFF, bad leads
      "\x80", "\x80" "A", "\xBF\xBF", "\xC3", "\xC3" "A", "\xE2\x82", "\xF0\x9F\x98", "\xC0\xAF", "\xE0\x80\xAF",
      "\xED\xA0\x80", "\xED\xBF\xBF", "\xF4\x90\x80\x80", "\xF7\xBF\xBF\xBF", "\xF8\x88\x80\x80\x80", "\xFE\xFF",
      "\xC3\xA9\xC3", "ok\xE2\x9C" "ok",
  };
  static const std::vector<std::string> all = [] {
    std::vector<std::string> result = texts;
    // Each kind of byte alone at each place of a longer plain text (the
    // writer looks at eight bytes at a time).
    const std::string specials[] = {"\"", "\\", std::string("\0", 1), "\x1F", "\x7F", "\x80", "\xC3\xA9"};
    for (const std::string& special : specials) {
      for (std::size_t at = 0; at <= 17; ++at) {
        result.push_back(std::string(at, 'a') + special + std::string(17 - at, 'b'));
      }
    }
    return result;
  }();
  return all;
}

TEST(AnalyticsEventDifferentialTest, SamplesAndEveryOptionalMemberPresentOrAbsent) {
  expectSameText(minimalAnalyticsEvent());
  expectSameText(fullAnalyticsEvent());
  // Bit i of the mask leaves out optional part i of the full event.
  for (unsigned mask = 0; mask < (1u << 9); ++mask) {
    SCOPED_TRACE(mask);
    AnalyticsEventParts parts = fullAnalyticsEvent();
    parts.errors = {{"boom", "THROWABLE", "0"}, {"Not Found", "HTTP_ERROR_CODE", "404"}};
    if (mask & 1u) parts.errors.clear();
    if (mask & 2u) parts.exitCalls.clear();
    if (mask & 4u) parts.userData.clear();
    if (mask & 8u) parts.httpData.sessionObjects.clear();
    if (mask & 16u) parts.httpData.uriPathSegments.clear();
    if (mask & 32u) parts.httpData.cookies.clear();
    if (mask & 64u) parts.httpData.headers.clear();
    if (mask & 128u) parts.httpData.parameters.clear();
    if (mask & 256u) parts.exitCalls.resize(parts.exitCalls.size() > 0 ? 1 : 0);
    expectSameText(parts);
  }
}

TEST(AnalyticsEventDifferentialTest, TrickyTextsInEveryTextMemberNameAndValue) {
  for (const std::string& bytes : trickyTexts()) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    AnalyticsEventParts parts = fullAnalyticsEventWithEveryText(bytes);
    for (AnalyticsNameValues* map : {&parts.httpData.sessionObjects, &parts.httpData.uriPathSegments,
                                     &parts.httpData.cookies, &parts.httpData.headers, &parts.httpData.parameters}) {
      (*map)[bytes + "x"] = "";
    }
    parts.userData[bytes] = AnalyticsUserDataValue::text(bytes);
    parts.userData[bytes + "\x01"] = AnalyticsUserDataValue::signedInt(-1);
    expectSameText(parts);
  }
  // Names that differ only after a NUL byte.
  AnalyticsEventParts parts = minimalAnalyticsEvent();
  parts.httpData.headers = {{std::string("a\0b", 3), "1"}, {std::string("a\0c", 3), "2"}, {"a", "3"}};
  parts.userData[std::string("\0", 1)] = AnalyticsUserDataValue::boolean(false);
  expectSameText(parts);
}

TEST(AnalyticsEventDifferentialTest, NumbersAtTheirLimitsAndReals) {
  const double reals[] = {0.0, -0.0, 1.5, -0.25, 2.0, 0.1, 1.0 / 3.0, 1e21, 1e-7, 123456789012345678.0,
                          -1e300, 5e-324, std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(), std::nan("")};
  const std::uint32_t unsigneds[] = {0, 1, 9, 10, 4294967295u};
  const std::int32_t signeds[] = {0, -1, 7, std::numeric_limits<std::int32_t>::min(),
                                  std::numeric_limits<std::int32_t>::max()};
  const std::uint64_t ids[] = {0, 4294967296u, std::numeric_limits<std::uint64_t>::max()};

  AnalyticsEventParts parts = fullAnalyticsEvent();
  parts.userData.clear();
  int n = 0;
  for (double value : reals) parts.userData["r" + std::to_string(n++)] = AnalyticsUserDataValue::real(value);
  for (std::uint32_t value : unsigneds) {
    parts.userData["u" + std::to_string(n++)] = AnalyticsUserDataValue::unsignedInt(value);
  }
  for (std::int32_t value : signeds) {
    parts.userData["s" + std::to_string(n++)] = AnalyticsUserDataValue::signedInt(value);
  }
  for (std::uint64_t id : ids) {
    for (std::uint32_t value : unsigneds) {
      SCOPED_TRACE(std::to_string(id) + " " + std::to_string(value));
      parts.transaction.transactionId = id;
      parts.transaction.transactionTime = value;
      parts.transaction.entryPoint = !parts.transaction.entryPoint;
      for (AnalyticsExitCallRecord& call : parts.exitCalls) {
        call.avgResponseTimeMillis = value;
        call.numberOfCalls = value;
        call.numberOfErrors = value;
        call.isSynchronous = !call.isSynchronous;
        call.isCustomExitCall = call.isSynchronous;
      }
      expectSameText(parts);
    }
  }
}

TEST(AnalyticsEventDifferentialTest, OneByteToEscapeAtEveryPlaceOfLongerPlainTexts) {
  // Plain texts are copied many bytes at a time: the first byte to escape may
  // fall anywhere in a block, or in the last block overlapping the one before.
  const std::string specials[] = {"", "\"", "\\", "\x01", "\x7f", "\x80", "\xc3\xa9", "\xf0\x9f\x98\x80", "\xff"};
  for (std::size_t length = 1; length <= 40; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      for (const std::string& special : specials) {
        std::string text(length, 'a');
        for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
        text.insert(at, special);
        AnalyticsEventParts parts = minimalAnalyticsEvent();
        parts.transaction.transactionName = text;
        parts.httpData.headers[text] = text;
        std::string direct;
        writeAnalyticsEvent(parts.source(), direct);
        ASSERT_EQ(direct, buildAnalyticsEventWithJsonCpp(parts.source())) << ::testing::PrintToString(text);
      }
    }
  }
}

TEST(AnalyticsEventDifferentialTest, RandomBytesAsNamesAndValues) {
  // Weighted towards UTF-8 lead and continuation bytes and the escapes
  // (fixed seed: the same strings every run).
  std::mt19937 random(42);
  const auto bytes = [&random] {
    std::string text;
    for (int n = static_cast<int>(random() % 24); n > 0; --n) {
      const unsigned pick = random() % 5;
      text.push_back(static_cast<char>(pick == 0   ? random() % 256
                                       : pick == 1 ? 0x80 + random() % 0x40
                                       : pick == 2 ? 0xC0 + random() % 0x40
                                       : pick == 3 ? random() % 0x20
                                                   : 0x20 + random() % 0x60));
    }
    return text;
  };
  for (int i = 0; i < 2000; ++i) {
    AnalyticsEventParts parts = minimalAnalyticsEvent();
    parts.transaction.transactionName = bytes();
    parts.identity.node = bytes();
    parts.httpData.headers[bytes()] = bytes();
    parts.httpData.cookies[bytes()] = bytes();
    parts.userData[bytes()] = AnalyticsUserDataValue::text(bytes());
    std::string direct;
    writeAnalyticsEvent(parts.source(), direct);
    ASSERT_EQ(direct, buildAnalyticsEventWithJsonCpp(parts.source()))
        << ::testing::PrintToString(parts.transaction.transactionName);
  }
}

}  // namespace
}  // namespace agent
}  // namespace zent
