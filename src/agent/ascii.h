#pragma once

// ASCII letter case, the same whatever the process locale: identity, rule
// matching and statement cleaning never change with the host's settings, and
// a byte above 0x7F is never folded.

#include <cstddef>
#include <string_view>

namespace zent {
namespace agent {

inline char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

inline bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace agent
}  // namespace zent
