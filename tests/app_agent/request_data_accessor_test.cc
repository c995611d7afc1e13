#include "app_agent/request_data_accessor.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace zent {
namespace agent {
namespace {

// A source that answers single values by itself and counts both kinds of
// calls.
class CountingSource final : public RequestDataSource {
 public:
  RequestValues values(const char*, const char* name) override {
    ++mapCalls;
    return {{name, "from map"}};
  }
  bool value(const char*, const char*, std::string& out) override {
    ++valueCalls;
    out = "from value";
    return true;
  }
  int mapCalls = 0;
  int valueCalls = 0;
};

// Made from a callable, value() answers what the map holds under the name.
TEST(RequestDataAccessorTest, SingleValueOfACallableIsTheMapEntryUnderTheName) {
  const RequestDataAccessor accessor = [](const char* category, const char* name) -> RequestValues {
    if (std::string(category) == "THROW") throw std::runtime_error("gone");
    if (std::string(name) == "missing") return {{"other", "x"}};
    return {{"other", "x"}, {name, std::string(category) + "/" + name}};
  };
  std::string out = "left over";
  EXPECT_TRUE(accessor.value("REQUEST", "PATH", out));
  EXPECT_EQ(out, "REQUEST/PATH");
  EXPECT_FALSE(accessor.value("REQUEST", "missing", out));
  EXPECT_EQ(out, "");
  EXPECT_THROW(accessor.value("THROW", "PATH", out), std::runtime_error);

  const RequestDataAccessor empty;
  EXPECT_THROW(empty.value("REQUEST", "PATH", out), boost::bad_function_call);
  EXPECT_THROW(empty("REQUEST", "PATH"), boost::bad_function_call);
}

// Lent from a source, each call goes to the source's own answer, also
// through copies and after a swap.
TEST(RequestDataAccessorTest, LentSourceAnswersBothCalls) {
  CountingSource source;
  RequestDataAccessor lent = RequestDataAccessor::lentFrom(source);
  const RequestDataAccessor copy = lent;
  std::string out;
  EXPECT_TRUE(copy.value("REQUEST", "PATH", out));
  EXPECT_EQ(out, "from value");
  EXPECT_EQ(copy("REQUEST", "PATH").at("PATH"), "from map");

  RequestDataAccessor swapped;
  swapped.swap(lent);
  EXPECT_EQ(swapped("REQUEST", "url").at("url"), "from map");
  EXPECT_THROW(lent("REQUEST", "url"), boost::bad_function_call);
  EXPECT_EQ(source.mapCalls, 2);
  EXPECT_EQ(source.valueCalls, 1);
}

}  // namespace
}  // namespace agent
}  // namespace zent
