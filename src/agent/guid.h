#pragma once

#include <string>

namespace zent {
namespace agent {

// A new random version-4 UUID as text: 36 lower-case characters in the groups
// 8-4-4-4-12. The bytes come from the platform's cryptographic random source;
// safe to call from any thread. Throws boost::uuids::entropy_error when the
// source cannot deliver.
std::string generateGuid();

}  // namespace agent
}  // namespace zent
