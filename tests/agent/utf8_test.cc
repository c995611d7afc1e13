// Cutting UTF-8 text to a byte limit.

#include <string>

#include <gtest/gtest.h>

#include "agent/utf8.h"

namespace zent {
namespace agent {
namespace {

// Checks how long a prefix of a text may be under a byte limit without splitting a UTF-8
// character, with a table run through one loop. Lengths are in bytes, and a cut that would land
// inside a character moves back to that character's start.
TEST(Utf8PrefixTest, CutsOnlyAtCharacterBoundaries) {
  const std::string euro = "\xE2\x82\xAC";         // 3 bytes
  const std::string emoji = "\xF0\x9F\x98\x80";    // 4 bytes
  // With "ab" + euro, a limit of 4 would keep two of the euro's three bytes, so 2 is expected.
  const struct {
    const char* what;
    std::string text;
    std::size_t maxBytes;
    std::size_t expected;
  } cases[] = {
      {"short enough", "abc", 5, 3},
      {"exact", "abc", 3, 3},
      {"ascii", "abcdef", 4, 4},
      {"before a 3-byte character", "ab" + euro, 2, 2},
      {"inside a 3-byte character, after its first byte", "ab" + euro, 3, 2},
      {"inside a 3-byte character, after its second byte", "ab" + euro, 4, 2},
      {"inside a 4-byte character, after its third byte", "a" + emoji + "b", 4, 1},
      {"after a whole 4-byte character", "a" + emoji + "b", 5, 5},
      {"zero", euro, 0, 0},
      {"a run of stray continuation bytes is cut where asked", "a\x80\x80\x80\x80\x80", 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.expected, utf8PrefixLength(c.text, c.maxBytes));
  }
}

}  // namespace
}  // namespace agent
}  // namespace zent
