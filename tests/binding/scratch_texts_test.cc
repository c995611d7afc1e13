// The texts the binding's hot methods reuse from call to call: a call's
// texts keep their room for the next call unless they grew large, so that
// one huge argument does not stay allocated for the thread's life.

#include "scratch_texts.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace zent {
namespace agent {
namespace {

constexpr std::size_t kHuge = std::size_t{8} << 20;
// Far above any bound worth keeping between calls, far below kHuge.
constexpr std::size_t kGivenBack = std::size_t{1} << 20;

TEST(ScratchTextsTest, TextsThatGrewLargeAreGivenBackAfterTheCall) {
  {
    ScratchTexts texts;
    for (std::size_t i = 0; i < ScratchTexts::kTexts; ++i) texts[i].assign(kHuge, 'x');
    std::size_t used = 0;
    auto& pair = texts.nextPair(used);
    pair.first.assign(kHuge, 'n');
    pair.second.assign(kHuge, 'v');
  }
  ScratchTexts next;
  for (std::size_t i = 0; i < ScratchTexts::kTexts; ++i) {
    EXPECT_LT(next[i].capacity(), kGivenBack) << "text " << i;
  }
  std::size_t used = 0;
  auto& pair = next.nextPair(used);
  EXPECT_LT(pair.first.capacity(), kGivenBack);
  EXPECT_LT(pair.second.capacity(), kGivenBack);
}

TEST(ScratchTextsTest, ALongPairListIsGivenBackAfterTheCall) {
  {
    ScratchTexts texts;
    std::size_t used = 0;
    for (int i = 0; i < 10000; ++i) texts.nextPair(used) = {"name", "value"};
  }
  ScratchTexts next;
  std::size_t used = 0;
  const auto& first = next.nextPair(used);
  EXPECT_TRUE(first.first.empty() && first.second.empty()) << "the list's storage was kept";
}

// The reason they exist: a call of ordinary size allocates nothing once the
// texts have grown to it.
TEST(ScratchTextsTest, OrdinaryTextsKeepTheirRoomForTheNextCall) {
  const char* kept = nullptr;
  std::size_t capacity = 0;
  const char* keptPair = nullptr;
  {
    ScratchTexts texts;
    texts[0].assign(1000, 'x');
    kept = texts[0].data();
    capacity = texts[0].capacity();
    std::size_t used = 0;
    texts.nextPair(used).second.assign(500, 'v');
    keptPair = texts.pairs()[0].second.data();
  }
  ScratchTexts next;
  EXPECT_EQ(next[0].data(), kept);
  EXPECT_EQ(next[0].capacity(), capacity);
  EXPECT_EQ(next.pairs()[0].second.data(), keptPair);
}

// JavaScript that re-enters the binding from a getter gets texts of its own,
// and what it grew goes with it.
TEST(ScratchTextsTest, ANestedCallHasTextsOfItsOwn) {
  ScratchTexts outer;
  outer[0] = "outer";
  {
    ScratchTexts nested;
    EXPECT_TRUE(nested[0].empty());
    nested[0].assign(kHuge, 'x');
  }
  EXPECT_EQ(outer[0], "outer");
}

}  // namespace
}  // namespace agent
}  // namespace zent
