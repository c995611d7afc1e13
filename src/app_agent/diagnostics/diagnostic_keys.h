#pragma once

// The keys of application diagnostic data items. An error whose stack traces
// are tracked has a key ending with the separator; each of its stack traces
// has that key followed by the decimal digits of the trace's hash.

#include <string>

namespace zent {
namespace agent {

extern const std::string kKeySeparator;  // ":"

}  // namespace agent
}  // namespace zent
