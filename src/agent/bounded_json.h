#pragma once

// JSON received from outside (logging and filter configurations) read into a
// property tree. The tree's reader recurses once per nesting level, so a
// short text of many nested "[" or "{" would exhaust the stack; the nesting
// is measured first, without recursion, and a text nested deeper than
// kMaxJsonNesting is refused before the reader sees it.

#include <cstddef>
#include <string>

#include <boost/property_tree/ptree_fwd.hpp>

namespace zent {
namespace agent {

// Far deeper than any configuration this agent reads (three or four levels).
constexpr std::size_t kMaxJsonNesting = 64;

// The deepest nesting of arrays and objects in `text`; brackets inside
// strings do not count. Never throws.
std::size_t jsonNestingDepth(const std::string& text) noexcept;

// Reads `text` into `tree`. Throws boost::property_tree::json_parser_error
// for malformed JSON and for nesting deeper than kMaxJsonNesting.
void readBoundedJson(const std::string& text, boost::property_tree::ptree& tree);

}  // namespace agent
}  // namespace zent
