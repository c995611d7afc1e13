/*
 * Pins the printed form and the hash values of stack frames and traces. A frame is both streamed
 * and passed to writeStackFrame, which must agree, and a trace joins its frames into indented
 * lines. The hash tests hold fixed numbers, then compare the string hash with Boost's over the
 * same bytes.
 */
#include "app_agent/diagnostics/stack_frame.h"

#include <sstream>
#include <string>
#include <vector>

#include <boost/functional/hash.hpp>
#include <gtest/gtest.h>

#include "app_agent/diagnostics/stack_trace.h"

namespace zent {
namespace agent {
namespace {

std::string text(const StackFrame& frame) {
  std::ostringstream out;
  out << frame;
  return out.str();
}

// The dot appears when both name parts are present: Foo.bar, but plain Foo. Without a file the
// line number is dropped too; a negative line leaves the file name alone, while 0 is still
// printed.
TEST(StackFrameTest, Renderings) {
  struct Case {
    StackFrame frame;
    std::string expected;
  } cases[] = {
      {{"Foo", "bar", "app.js", 12}, "Foo.bar app.js:12"},
      {{"Foo", "bar", "", 12}, "Foo.bar (Unknown Source)"},
      {{"", "", "x.js", 3}, "x.js:3"},
      {{"", "", "", 3}, "(Unknown Source)"},
      {{"Foo", "", "a.js", 0}, "Foo a.js:0"},
      {{"", "bar", "a.js", -1}, "bar a.js"},
      {{"Foo", "bar", "a.js", -7}, "Foo.bar a.js"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, text(c.frame)) << c.expected;
    std::ostringstream out;
    writeStackFrame(out, c.frame);
    EXPECT_EQ(c.expected, out.str());
  }
}

TEST(StackFrameTest, TraceText) {
  EXPECT_EQ("", StackTrace().toString());
  EXPECT_EQ("", StackTrace(std::vector<StackFrame>()).toString());
  StackTrace trace({{"Foo", "bar", "app.js", 12}, {"", "", "x.js", 3}});
  EXPECT_EQ("    at Foo.bar app.js:12\n    at x.js:3\n", trace.toString());
}

// Golden values computed independently of this code; they are sent to the
// controller as parts of keys and must not change.
TEST(StackFrameTest, GoldenHashes) {
  EXPECT_EQ(0u, stringHash(""));
  EXPECT_EQ(0x813c0a20f57f2d4cULL, stringHash("app.js"));
  EXPECT_EQ(0xbe8e18c32a255756ULL, stringHash("caf\xc3\xa9"));  // non-ASCII bytes

  EXPECT_EQ(0u, StackTrace().hash());
  EXPECT_EQ(4002846913u, StackTrace({{"Foo", "bar", "app.js", 12}}).hash());
  // The literal breaks off before "code" because c is a hex digit and would be read into the \xaf
  // escape.
  EXPECT_EQ(3385315668u, StackTrace({{"", "", "x.js", -1}, {"\xc3\x9c" "n\xc3\xaf" "code", "m", "", 3}}).hash());
  std::vector<StackFrame> ten;
  for (int i = 0; i < 10; ++i) ten.push_back({"A", "b", "c.js", i});
  EXPECT_EQ(56069631u, StackTrace(ten).hash());
  EXPECT_EQ(56069631u, StackTrace::hashOf(ten));
}

TEST(StackFrameTest, StringHashEqualsBoostHashRange) {
  // The explicit length 5 keeps the leading zero byte, at which a plain C string would end.
  for (const std::string& s : std::vector<std::string>{"", "a", "app.js", "caf\xc3\xa9", std::string("\0\xff\x80 z", 5)}) {
    EXPECT_EQ(boost::hash_range(s.begin(), s.end()), stringHash(s)) << s;
  }
}

}  // namespace
}  // namespace agent
}  // namespace zent
