#include "agent/guid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zent {
namespace agent {
namespace {

bool hasGuidShape(const std::string& g) {
  if (g.size() != 36) return false;
  for (std::size_t i = 0; i < g.size(); ++i) {
    const char c = g[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  const char variant = g[19];
  return g[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

TEST(GuidTest, VersionFourLowerCaseTextUniqueAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kPerThread; ++i) drawn[t].push_back(generateGuid());
    });
  }
  for (auto& th : threads) th.join();

  std::set<std::string> all;
  std::set<char> variants;
  for (const auto& list : drawn) {
    for (const auto& g : list) {
      ASSERT_TRUE(hasGuidShape(g)) << g;
      variants.insert(g[19]);
      all.insert(g);
    }
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(variants.size(), 4u);  // every variant digit shows up: the bits around it are random
}

}  // namespace
}  // namespace agent
}  // namespace zent
