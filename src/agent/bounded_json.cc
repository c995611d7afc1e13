/*
 * Measures the nesting of a JSON text in one flat scan and parses the text only if it is within
 * the limit.
 */
#include "agent/bounded_json.h"

#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace zent {
namespace agent {

// Does not validate: "[" and "{" count alike and need not match their closers. The text
// [{"a":"]["}] gives 2, as the quoted brackets are skipped.
std::size_t jsonNestingDepth(const std::string& text) noexcept {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) deepest = depth;
        break;
      case ']':
      case '}':
        // Stray closers stop at zero; the unsigned depth would otherwise wrap round.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

void readBoundedJson(const std::string& text, boost::property_tree::ptree& tree) {
  // Depth 64 is still read; 65 throws.
  if (jsonNestingDepth(text) > kMaxJsonNesting) {
    throw boost::property_tree::json_parser_error(
        "nesting deeper than " + std::to_string(kMaxJsonNesting) + " levels", "", 0);
  }
  std::istringstream in(text);
  boost::property_tree::read_json(in, tree);
}

}  // namespace agent
}  // namespace zent
