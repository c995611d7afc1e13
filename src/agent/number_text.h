#pragma once

// Strict decimal numbers in received text (headers, configuration values):
// an optional "+" or "-", then one or more ASCII digits, nothing else (no
// blanks). A value outside the type's range is not a number. Never throws.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zent {
namespace agent {

std::optional<std::int64_t> parseInt64(std::string_view text) noexcept;
std::optional<std::int32_t> parseInt32(std::string_view text) noexcept;

}  // namespace agent
}  // namespace zent
