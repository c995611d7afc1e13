/*
 * Turns decimal text into integers without letting the arithmetic wrap: parseInt64 does the
 * scanning, and parseInt32 narrows its result after a range check.
 */
#include "agent/number_text.h"

#include <limits>

namespace zent {
namespace agent {

std::optional<std::int64_t> parseInt64(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Catches a lone sign as well as empty input, since the sign is already stripped.
  if (text.empty()) return std::nullopt;
  // The magnitude is gathered unsigned so that the most negative value fits.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1u : 0u);
  std::uint64_t magnitude = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    // Checked before multiplying, so magnitude never passes limit: after 922337203685477580, a
    // digit 8 is refused for a positive number but accepted after a minus.
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // This magnitude, 2^63, does not fit the signed type, so it cannot be cast and negated like the
  // others.
  if (magnitude == limit) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

std::optional<std::int32_t> parseInt32(std::string_view text) noexcept {
  const auto value = parseInt64(text);
  if (!value || *value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

}  // namespace agent
}  // namespace zent
