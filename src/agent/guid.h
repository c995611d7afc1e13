#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zent {
namespace agent {

// A new random version-4 UUID as text: 36 lower-case characters in the groups
// 8-4-4-4-12. The bytes come from the platform's cryptographic random source;
// safe to call from any thread. Throws boost::uuids::entropy_error when the
// source cannot deliver.
std::string generateGuid();

// A GUID as its 16 bytes, in the order of its text.
using GuidBytes = std::array<std::uint8_t, 16>;

// Reads a GUID text: exactly 32 hexadecimal digits, either case, in the
// groups 8-4-4-4-12 separated by "-", with nothing before or after (no
// braces, no blanks). False, out untouched, for any other text.
bool parseGuid(std::string_view text, GuidBytes& out);

// The 36-character lower-case text of the GUID (groups 8-4-4-4-12).
std::string guidText(const GuidBytes& guid);

}  // namespace agent
}  // namespace zent
