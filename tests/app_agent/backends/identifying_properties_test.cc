// Identifying properties: which names are standard, what is upper-cased and
// what is not, the one listing order, equality, hash and the consistency
// reports of callers that break the preconditions.

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app_agent/backends/identifying_properties.h"
#include "support/capturing_logger.h"

namespace zent {
namespace agent {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Flattens a set through its iterators. Comparing the result with a list of pairs checks the order
// as well as the content.
Pairs listed(const IdentifyingProperties& properties) {
  Pairs pairs;
  for (const auto& property : properties) pairs.emplace_back(property.name, property.value);
  return pairs;
}

// Goes through the stream operator, which writes a space after every property, the last one too,
// so expected texts end in a space before the brace.
std::string text(const IdentifyingProperties& properties) {
  std::ostringstream out;
  out << properties;
  return out.str();
}

// Applies the pairs in the given order, so a later pair with the same upper-cased name replaces
// the earlier value.
IdentifyingProperties build(const Pairs& pairs) {
  IdentifyingProperties properties;
  for (const auto& pair : pairs) properties.set(pair.first, pair.second);
  return properties;
}

TEST(ToUpperCopyTest, UpperCasesAsciiLettersOnly) {
  // The space, the underscore and the digit pass through unchanged, so two names that differ in a
  // separator stay different.
  EXPECT_EQ("SERVER POOL_1", toUpperCopy("Server pool_1"));
  EXPECT_EQ("", toUpperCopy(""));
  // Bytes outside ASCII are kept whatever the locale says.
  EXPECT_EQ("\xE9T\xC3\xA9", toUpperCopy("\xE9t\xC3\xA9"));
}

// The name given to set, where it lands (standard slot or custom), and the
// name under which has finds it.
TEST(IdentifyingPropertiesTest, StandardAndCustomNames) {
  struct Case {
    std::string given;
    std::string stored;
    bool standard;
  };
  // Names are matched exactly once upper-cased. Standard names use a space in some cases and an
  // underscore in others, so SERVER_POOL and DESTINATION NAME both end up as custom. Blanks are
  // not trimmed, and even the empty name is accepted as a custom one.
  const std::vector<Case> cases = {
      {"host", "HOST", true},
      {"HOST", "HOST", true},
      {"Server Pool", "SERVER POOL", true},
      {"SERVER_POOL", "SERVER_POOL", false},
      {"destination_name", "DESTINATION_NAME", true},
      {"DESTINATION NAME", "DESTINATION NAME", false},
      {"exchanges", "EXCHANGES", false},
      {" HOST", " HOST", false},
      {"", "", false},
      {"a much longer custom name than any standard one", "A MUCH LONGER CUSTOM NAME THAN ANY STANDARD ONE", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("name '" + c.given + "'");
    IdentifyingProperties properties;
    properties.set(c.given, "v");
    EXPECT_TRUE(properties.has(c.stored));
    EXPECT_EQ(c.standard ? 0u : 1u, properties.customProperties().size());
    EXPECT_EQ(c.standard, IdentifyingProperties::propertyIndex(c.stored) != IdentifyingProperties::kCustomProperty);
    EXPECT_EQ((Pairs{{c.stored, "v"}}), listed(properties));
    // has does not upper-case.
    if (c.given != c.stored) {
      // set() upper-cases its argument but has() compares as given, so a property stored from host
      // is found under HOST and not under host. Callers of has() must pass the upper-case form.
      EXPECT_FALSE(properties.has(c.given));
    }
  }
}

TEST(IdentifyingPropertiesTest, PropertyIndexIsExactAndCaseSensitive) {
  // The standard names occupy 1 to 17 and 18 stands for custom. The tail of the table holds near
  // misses: a lower-case name, one letter too many or too few, the other separator, a trailing
  // blank.
  const std::vector<std::pair<std::string, int>> cases = {
      {"HOST", 1},         {"PORT", 2},         {"DATABASE", 3},   {"SERVER POOL", 4},  {"URL", 5},
      {"QUERY STRING", 6}, {"ENDPOINT", 7},     {"BUCKET NAME", 8}, {"CLUSTER NAME", 9}, {"KEYSPACE", 10},
      {"DATA CENTER", 11}, {"RACK", 12},        {"VENDOR", 13},    {"DESTINATION_NAME", 14},
      {"DESTINATION_TYPE", 15}, {"ROUTING KEY", 16}, {"EXCHANGE", 17},
      {"exchange", 18},    {"EXCHANGES", 18},   {"EXCHANG", 18},   {"ROUTING_KEY", 18}, {"HOST ", 18},
      {"", 18},
  };
  testing::CapturingLogger logger;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(c.second, IdentifyingProperties::propertyIndex(c.first));
    // propertyName() has no name for 18 and would log a consistency report, which would break the
    // empty-log check at the end.
    if (c.second != IdentifyingProperties::kCustomProperty) {
      EXPECT_EQ(c.first, IdentifyingProperties::propertyName(c.second, logger));
    }
  }
  EXPECT_TRUE(logger.lines().empty());
}

TEST(IdentifyingPropertiesTest, SettingTwiceOrToTheEmptyValue) {
  testing::CapturingLogger logger;
  IdentifyingProperties properties;
  // Both spellings land on one property, in the standard slot as well as among the custom names,
  // so four calls leave two properties with the later values.
  properties.set("host", "a");
  properties.set("HOST", "b");
  properties.set("Custom", "1");
  properties.set("CUSTOM", "2");
  EXPECT_EQ("b", properties.get("HOST", logger));
  EXPECT_EQ("2", properties.get("CUSTOM", logger));
  EXPECT_EQ(2u, properties.size());

  // Setting the empty value does not remove a property: it stays present, is listed, and get()
  // returns its empty value without a report.
  properties.set("host", "");
  properties.set("custom", "");
  EXPECT_TRUE(properties.has("HOST"));
  EXPECT_TRUE(properties.has("CUSTOM"));
  EXPECT_EQ("", properties.get("HOST", logger));
  EXPECT_EQ("{HOST= CUSTOM= }", text(properties));
  EXPECT_TRUE(logger.lines().empty());
}

// HOST a, PORT 1, Z 2 and A 3 list as HOST, PORT, A, Z whatever order they
// were set in (and whatever the letter case of their names), and equal
// sets hash equal.
TEST(IdentifyingPropertiesTest, OneOrderForEveryInsertionOrder) {
  // The custom names are given as z before A, and port in lower case, so neither insertion order
  // nor input case can produce the expected order by accident.
  Pairs pairs = {{"HOST", "a"}, {"port", "1"}, {"z", "2"}, {"A", "3"}};
  const IdentifyingProperties first = build(pairs);
  EXPECT_EQ((Pairs{{"HOST", "a"}, {"PORT", "1"}, {"A", "3"}, {"Z", "2"}}), listed(first));
  EXPECT_EQ("{HOST=a PORT=1 A=3 Z=2 }", text(first));
  EXPECT_EQ(4u, first.size());

  // next_permutation stops when it wraps round to the sorted order, so starting from there is what
  // makes the loop visit all 24 orders of the four pairs.
  std::sort(pairs.begin(), pairs.end());
  do {
    const IdentifyingProperties other = build(pairs);
    EXPECT_EQ(listed(first), listed(other));
    EXPECT_TRUE(first == other);
    EXPECT_EQ(hash_value(first), hash_value(other));
  } while (std::next_permutation(pairs.begin(), pairs.end()));
}

TEST(IdentifyingPropertiesTest, CustomNamesOrderByBytes) {
  // Order is decided after upper-casing: b becomes B (0x42) and sorts before the underscore
  // (0x5F), which it would follow as b (0x62). Bytes compare as unsigned, so 0xC3 comes last; as a
  // signed char it would be negative and sort ahead of A.
  const IdentifyingProperties properties = build({{"b", "1"}, {"\xC3\xA9", "2"}, {"A B", "3"}, {"_", "4"}, {"", "5"}});
  EXPECT_EQ((Pairs{{"", "5"}, {"A B", "3"}, {"B", "1"}, {"_", "4"}, {"\xC3\xA9", "2"}}), listed(properties));
}

TEST(IdentifyingPropertiesTest, EmptySet) {
  const IdentifyingProperties properties;
  EXPECT_TRUE(properties.empty());
  EXPECT_EQ(0u, properties.size());
  EXPECT_EQ("{}", text(properties));
  EXPECT_TRUE(properties.begin() == properties.end());
  EXPECT_TRUE(properties == IdentifyingProperties());
  // The empty set hashes to exactly 0, a fixed value and not merely one that agrees between empty
  // sets.
  EXPECT_EQ(0u, hash_value(properties));
  EXPECT_FALSE(properties.has("HOST"));
  // The empty string is a possible custom name, so has() must not take it as present before it has
  // been set.
  EXPECT_FALSE(properties.has(""));
}

TEST(IdentifyingPropertiesTest, InequalityAndCopies) {
  const IdentifyingProperties base = build({{"HOST", "a"}, {"PORT", "1"}, {"Q", "x"}});
  // Each entry differs from base in one respect, so a comparison that skipped values, names,
  // counts or the presence of a standard property would fail under the label of that entry.
  const std::vector<std::pair<std::string, IdentifyingProperties>> others = {
      {"custom value", build({{"HOST", "a"}, {"PORT", "1"}, {"Q", "y"}})},
      {"custom name", build({{"HOST", "a"}, {"PORT", "1"}, {"R", "x"}})},
      {"extra custom", build({{"HOST", "a"}, {"PORT", "1"}, {"Q", "x"}, {"R", ""}})},
      {"standard value", build({{"HOST", "b"}, {"PORT", "1"}, {"Q", "x"}})},
      {"standard unset", build({{"HOST", "a"}, {"Q", "x"}})},
      // An empty standard value is present, and differs from an absent one.
      {"standard empty", build({{"HOST", "a"}, {"PORT", "1"}, {"Q", "x"}, {"URL", ""}})},
      {"custom instead of standard", build({{"HOST", "a"}, {"PORT_", "1"}, {"Q", "x"}})},
  };
  for (const auto& other : others) {
    SCOPED_TRACE(other.first);
    EXPECT_FALSE(base == other.second);
    EXPECT_TRUE(base != other.second);
    // Equality of sets guarantees equal hashes but not the reverse, so this holds for these
    // particular inputs. A changed hash function could collide here and still be valid.
    EXPECT_NE(hash_value(base), hash_value(other.second));
  }

  IdentifyingProperties copy(base);
  EXPECT_TRUE(copy == base);
  IdentifyingProperties assigned;
  // The target starts with a property base lacks, so an assignment that merged instead of
  // replacing would show up as an extra OTHER.
  assigned.set("OTHER", "1");
  assigned = base;
  EXPECT_EQ(listed(base), listed(assigned));
  // Changing the copy must not reach back into base, which would happen if the two shared storage.
  copy.set("HOST", "changed");
  EXPECT_EQ("{HOST=a PORT=1 Q=x }", text(base));
}

// Sets built by sequences of set calls (any order, past the few values held
// without a heap block, values replaced in between) against a plain model:
// one map per kind of name. Listing, text, lookups, copies, equality and
// both hashes must follow the model.
TEST(IdentifyingPropertiesTest, FollowsAPlainModelForEverySequence) {
  // The reference for the set under test. Standard values are keyed by slot number and custom ones
  // by name, so walking the two maps one after the other gives the listing order without any code
  // of its own.
  struct Model {
    std::map<int, std::string> standard;
    std::map<std::string, std::string> custom;
    bool operator==(const Model& other) const { return standard == other.standard && custom == other.custom; }
  };
  testing::CapturingLogger logger;
  std::vector<std::string> allStandard;
  for (int slot = IdentifyingProperties::kFirstStandardProperty; slot <= IdentifyingProperties::kLastStandardProperty;
       ++slot) {
    allStandard.push_back(IdentifyingProperties::propertyName(slot, logger));
  }
  Pairs ascending;
  for (const auto& name : allStandard) ascending.emplace_back(name, "v-" + name);
  Pairs descending(ascending.rbegin(), ascending.rend());
  Pairs interleaved;
  // Takes every second name first and then the ones between, so the second half of the calls has
  // to insert between values already stored, not just at either end.
  for (std::size_t i = 0; i < ascending.size(); i += 2) interleaved.push_back(ascending[i]);
  for (std::size_t i = 1; i < ascending.size(); i += 2) interleaved.push_back(ascending[i]);
  // All 17 standard values are present before three of them are set again through other spellings,
  // one to the empty value. The replacements must hit existing entries and leave the size at 17.
  Pairs replacedLate = descending;
  replacedLate.emplace_back("database", "other");
  replacedLate.emplace_back("exchange", "");
  replacedLate.emplace_back("Host", "h2");
  Pairs withCustom = interleaved;
  // Places a custom property amid the standard ones, and ALPHA after them all although it sorts
  // before ZONE.
  withCustom.insert(withCustom.begin() + 3, {"zone", "z"});
  withCustom.emplace_back("ALPHA", "a");

  // Several sequences describe the same set on purpose: HOST and PORT in both orders, the five
  // properties ending or starting with VENDOR, the two empty values, and the three full orders.
  // They give the pairwise comparison below equal sets with different histories.
  const std::vector<Pairs> sequences = {
      {},
      {{"HOST", "h"}, {"PORT", "1"}},
      {{"port", "1"}, {"host", "h"}},
      {{"HOST", "h"}, {"PORT", "2"}},
      {{"URL", "/a"}, {"HOST", "h"}, {"QUERY STRING", "q"}, {"PORT", "1"}},
      {{"URL", "/a"}, {"HOST", "h"}, {"QUERY STRING", "q"}, {"PORT", "1"}, {"VENDOR", "pg"}},
      {{"VENDOR", "pg"}, {"URL", "/a"}, {"PORT", "1"}, {"QUERY STRING", "q"}, {"HOST", "h"}},
      {{"VENDOR", "pg"}, {"URL", "/a"}, {"PORT", "1"}, {"QUERY STRING", "q"}, {"HOST", "h"}, {"URL", "/b"}},
      {{"HOST", ""}, {"X", ""}},
      {{"X", ""}, {"HOST", ""}},
      ascending,
      descending,
      interleaved,
      replacedLate,
      withCustom,
  };

  std::vector<IdentifyingProperties> sets;
  std::vector<Model> models;
  for (const auto& sequence : sequences) {
    IdentifyingProperties properties;
    Model model;
    for (const auto& pair : sequence) {
      properties.set(pair.first, pair.second);
      // The model borrows the class's own upper-casing and index lookup, so a mistake in those
      // would not show here; the tests above cover them on their own.
      const std::string upper = toUpperCopy(pair.first);
      const int slot = IdentifyingProperties::propertyIndex(upper);
      if (slot == IdentifyingProperties::kCustomProperty) {
        model.custom[upper] = pair.second;
      } else {
        model.standard[slot] = pair.second;
      }
    }
    Pairs expected;
    std::string expectedText = "{";
    for (const auto& entry : model.standard) {
      expected.emplace_back(IdentifyingProperties::propertyName(entry.first, logger), entry.second);
    }
    for (const auto& entry : model.custom) expected.push_back(entry);
    for (const auto& pair : expected) expectedText += pair.first + "=" + pair.second + " ";
    expectedText += "}";

    SCOPED_TRACE(expectedText);
    EXPECT_EQ(expected, listed(properties));
    EXPECT_EQ(expectedText, text(properties));
    EXPECT_EQ(expected.size(), properties.size());
    EXPECT_EQ(expected.empty(), properties.empty());
    for (const auto& name : allStandard) {
      const auto found = model.standard.find(IdentifyingProperties::propertyIndex(name));
      // ASSERT and the guard on the next line keep get() away from absent names, for which it
      // would write a consistency report.
      ASSERT_EQ(found != model.standard.end(), properties.has(name)) << name;
      if (found != model.standard.end()) EXPECT_EQ(found->second, properties.get(name, logger)) << name;
    }
    // Copies and moves keep everything, whether the values sit inline or on
    // the heap.
    IdentifyingProperties copy(properties);
    IdentifyingProperties assigned;
    // The targets of both assignments already hold values, so anything left over from before would
    // appear in the listing.
    assigned.set("HOST", "before");
    assigned.set("OTHER", "before");
    // This has to come before copy is moved from in the next statement, as the copy is the source
    // here.
    assigned = copy;
    IdentifyingProperties moved(std::move(copy));
    IdentifyingProperties moveAssigned;
    moveAssigned.set("PORT", "before");
    moveAssigned = std::move(assigned);
    for (const auto* same : {&moved, &moveAssigned}) {
      EXPECT_EQ(expected, listed(*same));
      EXPECT_TRUE(*same == properties);
      EXPECT_EQ(hash_value(properties), hash_value(*same));
      EXPECT_EQ(properties.lookupHash(), same->lookupHash());
    }
    // What was moved from is empty, and usable as such.
    for (auto* from : {&copy, &assigned}) {
      EXPECT_TRUE(from->empty());
      EXPECT_EQ(0u, from->size());
      EXPECT_TRUE(listed(*from).empty());
      EXPECT_TRUE(*from == IdentifyingProperties());
      from->set("VENDOR", "x");
      EXPECT_EQ((Pairs{{"VENDOR", "x"}}), listed(*from));
    }
    sets.push_back(properties);
    models.push_back(model);
  }
  EXPECT_TRUE(logger.lines().empty());

  for (std::size_t i = 0; i < sets.size(); ++i) {
    // Runs over all 225 ordered pairs, a set against itself included, so equality is checked in
    // both directions.
    for (std::size_t j = 0; j < sets.size(); ++j) {
      SCOPED_TRACE(text(sets[i]) + " vs " + text(sets[j]));
      const bool same = models[i] == models[j];
      EXPECT_EQ(same, sets[i] == sets[j]);
      EXPECT_EQ(!same, sets[i] != sets[j]);
      if (same) {
        EXPECT_EQ(hash_value(sets[i]), hash_value(sets[j]));
        EXPECT_EQ(sets[i].lookupHash(), sets[j].lookupHash());
      } else {
        // Both hashes must tell these sets apart. Like any hash they could collide in principle,
        // so these lines depend on the chosen inputs.
        EXPECT_NE(hash_value(sets[i]), hash_value(sets[j]));
        EXPECT_NE(sets[i].lookupHash(), sets[j].lookupHash());
      }
    }
  }
}

// A caller that breaks the preconditions gets the empty text and a
// consistency report naming the failed condition; the set is unchanged.
TEST(IdentifyingPropertiesTest, ConsistencyReports) {
  const IdentifyingProperties properties = build({{"PORT", "1"}, {"X", "2"}});
  // The logger is a parameter so that a case can be run with its own capture. The call returns a
  // reference, which means the empty text must outlive the call that hands it out.
  struct Case {
    std::string what;
    std::function<const std::string&(testing::CapturingLogger&)> call;
    std::string condition;
  };
  // The lambdas spell out their return type because a deduced one would be a std::string by value,
  // and std::function would then return a reference to a destroyed temporary. The set holds X, so
  // asking for x fails as surely as asking for Y. The indexes 0, 18 and -1 lie just outside 1 to
  // 17 or below zero.
  const std::vector<Case> cases = {
      {"absent standard", [&](testing::CapturingLogger& l) -> const std::string& { return properties.get("HOST", l); },
       "Assertion \"(properties_.test(property))\" failed at "},
      {"absent custom", [&](testing::CapturingLogger& l) -> const std::string& { return properties.get("Y", l); },
       "Assertion \"(it != customProperties_.end())\" failed at "},
      {"lower-case custom", [&](testing::CapturingLogger& l) -> const std::string& { return properties.get("x", l); },
       "Assertion \"(it != customProperties_.end())\" failed at "},
      {"index 0", [](testing::CapturingLogger& l) -> const std::string& {
         return IdentifyingProperties::propertyName(0, l);
       },
       "Assertion \"(false)\" failed at "},
      {"index 18", [](testing::CapturingLogger& l) -> const std::string& {
         return IdentifyingProperties::propertyName(18, l);
       },
       "Assertion \"(false)\" failed at "},
      {"negative index", [](testing::CapturingLogger& l) -> const std::string& {
         return IdentifyingProperties::propertyName(-1, l);
       },
       "Assertion \"(false)\" failed at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::CapturingLogger logger;
    EXPECT_EQ("", c.call(logger));
    const auto lines = logger.lines();
    // Stops here if the count is wrong, since the following lines index the first element.
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("agent", lines[0].channel);
    EXPECT_EQ(LogLevel::ERROR, lines[0].level);
    // Position 0 means the message starts with the condition. Further on just the file name and
    // the colon are checked, so moving code within that source file does not break the test.
    EXPECT_EQ(0u, lines[0].text.find(c.condition)) << lines[0].text;
    EXPECT_NE(std::string::npos, lines[0].text.find("app_agent/backends/identifying_properties.cc:"));
  }
  EXPECT_EQ("{PORT=1 X=2 }", text(properties));
}

TEST(BackendKeyTest, DefaultAndFilledKeys) {
  const BackendKey none;
  EXPECT_EQ("", none.exitType());
  EXPECT_EQ("", none.exitSubType());
  EXPECT_EQ("", none.backendName());
  EXPECT_FALSE(none.useBackendConfig());
  EXPECT_TRUE(none.identifyingProperties().empty());

  // The empty second argument is the exit sub type, and the flag is the value useBackendConfig()
  // returns.
  BackendKey key("DB", "", "orders-db", true);
  // The names pass through the same upper-casing as set(), so host and Vendor are listed as HOST
  // and VENDOR, in slot order 1 and 13.
  key.addIdentifyingProperty("host", "h");
  key.addIdentifyingProperty("Vendor", "pg");
  EXPECT_EQ("DB", key.exitType());
  EXPECT_EQ("orders-db", key.backendName());
  EXPECT_TRUE(key.useBackendConfig());
  EXPECT_EQ("{HOST=h VENDOR=pg }", text(key.identifyingProperties()));
}

}  // namespace
}  // namespace agent
}  // namespace zent
