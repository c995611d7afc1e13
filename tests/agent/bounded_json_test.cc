/*
 * Pins how jsonNestingDepth counts brackets in raw text and how readBoundedJson enforces its limit
 * of 64 levels.
 */
#include "agent/bounded_json.h"

#include <gtest/gtest.h>

#include <string>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace zent {
namespace agent {
namespace {

// Wraps a single 1, so nested(2, "[", "]") gives [[1]].
std::string nested(std::size_t levels, const std::string& open, const std::string& close) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += open;
  text += "1";
  for (std::size_t i = 0; i < levels; ++i) text += close;
  return text;
}

TEST(BoundedJsonTest, NestingDepthTable) {
  // Depth is the deepest point, not a total: the siblings row reaches 3 through array, object and
  // inner array. Closers with nothing open do not go below zero, so "]]]}}[" still gives 1.
  const struct {
    const char* what;
    std::string text;
    std::size_t depth;
  } cases[] = {
      {"empty", "", 0},
      {"scalar", "\"a\"", 0},
      {"flat object", R"({"a":1,"b":[1,2]})", 2},
      {"siblings do not add up", R"([[1],[2],{"x":[3]}])", 3},
      {"brackets in strings", R"({"a":"[[[{{{","b":"]]]"})", 1},
      {"escaped quote keeps the string open", R"({"a":"\"[[[[","b":1})", 1},
      {"escaped backslash closes it", R"({"a":"\\","b":[[1]]})", 3},
      {"unbalanced closers", "]]]}}[", 1},
      {"unterminated", std::string(100000, '['), 100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(jsonNestingDepth(c.text), c.depth);
  }
}

TEST(BoundedJsonTest, ReadsUpToTheBoundAndRefusesDeeper) {
  boost::property_tree::ptree tree;
  EXPECT_NO_THROW(readBoundedJson(nested(kMaxJsonNesting - 1, "{\"a\":", "}"), tree));
  EXPECT_NO_THROW(readBoundedJson(nested(kMaxJsonNesting, "[", "]"), tree));
  // The last text is also unterminated, yet it must be refused for its depth, with the same
  // message.
  for (const std::string& text : {nested(kMaxJsonNesting + 1, "[", "]"), nested(100000, "{\"a\":", "}"),
                                  std::string(100000, '[')}) {
    try {
      readBoundedJson(text, tree);
      ADD_FAILURE() << "accepted " << text.size() << " bytes";
    } catch (const boost::property_tree::json_parser_error& e) {
      EXPECT_STREQ(e.what(), "<unspecified file>: nesting deeper than 64 levels");
    }
  }
  // Shallow but broken text throws the same type, so callers need one handler for both.
  EXPECT_THROW(readBoundedJson("{\"a\":", tree), boost::property_tree::json_parser_error);
}

}  // namespace
}  // namespace agent
}  // namespace zent
