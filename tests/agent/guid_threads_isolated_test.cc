/*
 * Draws GUIDs from eight threads at once and from forked children, and checks that no two are
 * equal. A set collects the results in both tests: in the first its final size must equal the
 * number drawn, in the second each insert must be new. The thread test also checks the version 4
 * text form.
 */
#include "agent/guid.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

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
  // Index 14 holds the version digit; index 19 holds the variant, whose top two bits are 10, which
  // leaves 8, 9, a and b.
  const char variant = g[19];
  return g[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

TEST(GuidTest, VersionFourLowerCaseTextUniqueAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The outer vector already has its eight lists and each thread appends to its own, so no lock
    // is needed.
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

// A child of fork() inherits the forking thread's unused random bytes; it
// must not hand them out as the parent does.
TEST(GuidTest, ForkedChildrenAndTheirParentDrawDifferentGuids) {
  std::set<std::string> drawn{generateGuid()};  // the thread's block now holds unused bytes
  for (int child = 0; child < 3; ++child) {
    // A child's memory is its own after the fork, so it hands its two GUIDs back as text on
    // stderr: 2 * 36 = 72 characters.
    const testing::ChildResult r = testing::runInChild([] {
      std::fputs(generateGuid().c_str(), stderr);
      std::fputs(generateGuid().c_str(), stderr);
      return 0;
    });
    ASSERT_EQ(0, r.exitCode);
    ASSERT_EQ(72u, r.stdErr.size()) << r.stdErr;
    EXPECT_TRUE(drawn.insert(r.stdErr.substr(0, 36)).second) << "child " << child;
    EXPECT_TRUE(drawn.insert(r.stdErr.substr(36)).second) << "child " << child;
    EXPECT_TRUE(drawn.insert(generateGuid()).second) << "parent after child " << child;
    EXPECT_TRUE(drawn.insert(generateGuid()).second) << "parent after child " << child;
  }
}

}  // namespace
}  // namespace agent
}  // namespace zent
