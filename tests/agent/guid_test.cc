// Reading and writing GUID texts.

#include <string>

#include <gtest/gtest.h>

#include "agent/guid.h"

namespace zent {
namespace agent {
namespace {

TEST(GuidTextTest, ParseAcceptsOnlyTheHyphenatedForm) {
  const struct {
    const char* text;
    bool accepted;
  } cases[] = {
      {"0123abcd-4567-89ab-cdef-0123456789ab", true},
      {"0123ABCD-4567-89AB-CDEF-0123456789AB", true},   // either case
      {"{0123abcd-4567-89ab-cdef-0123456789ab}", false},  // braces
      {"0123abcd456789abcdef0123456789ab", false},       // no hyphens
      {" 0123abcd-4567-89ab-cdef-0123456789ab", false},  // blank before
      {"0123abcd-4567-89ab-cdef-0123456789ab ", false},  // blank after
      {"0123abcd-4567-89ab-cdef-0123456789a", false},    // 31 digits
      {"0123abcd-4567-89ab-cdef0-123456789ab", false},   // hyphen misplaced
      {"0123abcg-4567-89ab-cdef-0123456789ab", false},   // not a digit
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    GuidBytes guid{};
    // A marker to see whether parseGuid wrote: an accepted text replaces it with 0x01, from its
    // first two digits, and a refused one must leave it alone.
    guid[0] = 0x5A;
    EXPECT_EQ(c.accepted, parseGuid(c.text, guid));
    if (c.accepted) {
      EXPECT_EQ(0x01, guid[0]);
      EXPECT_EQ(0xAB, guid[15]);
      // guidText writes lower case, so the upper-case input comes back in lower case as well.
      EXPECT_EQ("0123abcd-4567-89ab-cdef-0123456789ab", guidText(guid));
    } else {
      EXPECT_EQ(0x5A, guid[0]);  // untouched
    }
  }
}

// The text goes to bytes and back and must be equal character for character, which works because
// generateGuid and guidText both write lower-case digits.
TEST(GuidTextTest, GeneratedGuidsRoundTrip) {
  for (int i = 0; i < 20; ++i) {
    const std::string text = generateGuid();
    GuidBytes guid{};
    ASSERT_TRUE(parseGuid(text, guid));
    EXPECT_EQ(text, guidText(guid));
  }
}

}  // namespace
}  // namespace agent
}  // namespace zent
