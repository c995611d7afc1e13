#pragma once

// Cutting UTF-8 text to a byte limit without splitting a character.

#include <cstddef>
#include <string_view>

namespace zent {
namespace agent {

// The length of the longest prefix of text of at most maxBytes bytes that
// ends on a character boundary: a cut that would fall inside a multi-byte
// sequence moves back to the start of that sequence. Bytes that are not
// valid UTF-8 are treated as characters of their own, apart from stray
// continuation bytes, which stay with what precedes them.
inline std::size_t utf8PrefixLength(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text.size();
  std::size_t cut = maxBytes;
  // Never more than three continuation bytes belong to one character.
  for (int steps = 0; steps < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++steps) {
    --cut;
  }
  // A cut in front of a fourth continuation byte was in no sequence at all.
  if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) return maxBytes;
  return cut;
}

}  // namespace agent
}  // namespace zent
