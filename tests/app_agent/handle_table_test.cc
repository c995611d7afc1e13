#include "app_agent/handle_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

namespace zent {
namespace agent {
namespace {

// Random enters, replacements and erasures, with serials close together (as
// the agent's are) and far apart, against a standard map.
TEST(HandleTableTest, AgreesWithAMapThroughGrowthAndErasure) {
  for (const std::uint64_t spread : {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{1} << 40}) {
    SCOPED_TRACE(spread);
    HandleTable<std::shared_ptr<int>> table;
    std::unordered_map<std::uint64_t, std::shared_ptr<int>> expected;
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> keys;
    for (std::uint64_t i = 1; i <= 600; ++i) keys.push_back(i * spread);
    for (int step = 0; step < 20000; ++step) {
      const std::uint64_t key = keys[random() % (step < 10000 ? keys.size() : keys.size() / 8)];
      if (random() % 3 == 0) {
        table.erase(key);
        expected.erase(key);
      } else {
        auto value = std::make_shared<int>(step);
        table.assign(key, value);
        expected[key] = value;
      }
      if (step % 97 == 0) {
        ASSERT_EQ(table.size(), expected.size());
        for (const std::uint64_t k : keys) {
          const auto* found = table.find(k);
          const auto it = expected.find(k);
          ASSERT_EQ(found != nullptr, it != expected.end()) << k;
          if (found != nullptr) ASSERT_EQ(*found, it->second) << k;
        }
      }
    }
    // Every value erased or replaced was let go of.
    for (const auto& entry : expected) EXPECT_EQ(entry.second.use_count(), 2);
    table.clear();
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.find(keys[0]), nullptr);
    for (const auto& entry : expected) EXPECT_EQ(entry.second.use_count(), 1);
    table.assign(7, std::make_shared<int>(7));
    EXPECT_EQ(**table.find(7), 7);
  }
}

TEST(HandleTableTest, KeyZeroAndMissingKeys) {
  HandleTable<int> table;
  table.assign(0, 5);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.find(0), nullptr);
  table.erase(0);
  table.erase(12);
  table.assign(12, 1);
  table.assign(12, 2);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(*table.find(12), 2);
  EXPECT_EQ(table.findIf([](int v) { return v == 2; }), table.find(12));
  EXPECT_EQ(table.findIf([](int v) { return v == 3; }), nullptr);
}

// A value's destructor may use the table: it runs once the table is whole.
TEST(HandleTableTest, ValuesDieAfterTheTableIsConsistent) {
  struct Probe {
    std::function<void()> onDeath;
    ~Probe() {
      if (onDeath) onDeath();
    }
  };
  HandleTable<std::shared_ptr<Probe>> table;
  for (std::uint64_t k = 1; k <= 40; ++k) table.assign(k, std::make_shared<Probe>());
  std::size_t seen = 0;
  bool othersFound = true;
  (*table.find(5))->onDeath = [&] {
    seen = table.size();
    for (std::uint64_t k = 1; k <= 40; ++k) {
      if (k != 5 && table.find(k) == nullptr) othersFound = false;
    }
    table.erase(6);
  };
  table.erase(5);
  EXPECT_EQ(seen, 39u);
  EXPECT_TRUE(othersFound);
  EXPECT_EQ(table.size(), 38u);
  EXPECT_EQ(table.find(6), nullptr);
  EXPECT_NE(table.find(7), nullptr);
}

}  // namespace
}  // namespace agent
}  // namespace zent
