/*
 * Checks how the backend of an exit call gets its name: a key with properties and an ordered rule
 * list go in, and identifying properties, a display name and a correlation flag come out. Small
 * helpers build keys and rule lists in memory, and the fixture compiles a list, runs the namer
 * once and hands back the three results as one value. Several tests also read the captured log,
 * since a skipped rule or an expression without a value shows there but not in the results.
 * Captured lines add up within a test, so a count covers the compilation and the namings that came
 * before it.
 */
#include "app_agent/naming/backend_namer.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "Config.pb.h"
#include "Instrumentation.pb.h"
#include "agent/bounded_regex.h"
#include "agent/log.h"
#include "app_agent/backends/identifying_properties.h"
#include "support/capturing_logger.h"
#include "support/expression_nodes.h"

namespace zent {
namespace agent {
namespace {

using testing::CapturingLogger;
using namespace testing::expr;

using Props = std::vector<std::pair<std::string, std::string>>;

// The constructor's other arguments are the same for every key built here, so two keys differ just
// in type and properties.
BackendKey key(const std::string& exitType, const Props& properties) {
  BackendKey k(exitType, "", "", true);
  for (const auto& p : properties) k.addIdentifyingProperty(p.first, p.second);
  return k;
}

// The id is derived from the name, so a rule with an empty name still carries the id "id-", which
// RuleWalk looks for in the log.
BackendConfig rule(const std::string& type, const std::string& name, std::vector<Node> conditions,
                   std::vector<Node> namings, bool enabled = true, bool correlation = true) {
  BackendConfig c;
  c.set_id("id-" + name);
  c.set_backendtype(type);
  c.set_name(name);
  c.set_isenabled(enabled);
  c.set_iscorrelationenabled(correlation);
  // Conditions and namings keep the order of the vectors, and that order matters: an earlier false
  // condition stops the later ones from being evaluated.
  for (auto& n : conditions) *c.add_matchconditions() = n;
  for (auto& n : namings) *c.add_namingconfigs() = n;
  return c;
}

BackendConfigList defaults() {
  BackendConfigList list;
  makeDefaultBackendConfigs(list);
  return list;
}

BackendConfigList listOf(std::initializer_list<BackendConfig> rules) {
  BackendConfigList list;
  for (const auto& r : rules) *list.Add() = r;
  return list;
}

struct Named {
  IdentifyingProperties properties;
  std::string displayName;
  // Works in both directions: it starts as the caller's value, a rule that names something
  // overwrites it, and otherwise it stays as it was.
  bool correlation;
};

class BackendNamerTest : public ::testing::Test {
 protected:
  // Compiles the rules anew on every call, so pattern warnings would repeat with each one. Tests
  // that count such warnings build CompiledBackendRules themselves and reuse it.
  Named name(const BackendKey& k, const BackendConfigList& configs, bool correlation = true) {
    CompiledBackendRules rules(configs, logger_);
    Named out{{}, "", correlation};
    BackendNamer(logger_, k, rules).name(out.properties, out.displayName, out.correlation);
    return out;
  }
  std::string displayName(const BackendKey& k, const BackendConfigList& configs) {
    return name(k, configs).displayName;
  }

  // Receives the lines of both rule compilation and naming. The test framework creates a new
  // fixture for each test, so no lines carry over from another test.
  CapturingLogger logger_;
};

TEST(BackendTypeTest, ClassifiesExactTexts) {
  // Matching is by exact text: "Db" and "HTTP " with a trailing space both fall to OTHER, as does
  // the empty text.
  const std::pair<const char*, BackendType> cases[] = {
      {"DB", BackendType::DB},
      {"CACHE", BackendType::CACHE},
      {"HTTP", BackendType::HTTP},
      {"JMS", BackendType::JMS},
      {"WEBSPHERE_MQ", BackendType::WEBSPHERE_MQ},
      {"RABBITMQ", BackendType::RABBITMQ},
      {"DOTNETMessaging", BackendType::DOTNETMessaging},
      {"CUSTOM", BackendType::CUSTOM},
      {"http", BackendType::OTHER},
      {"Db", BackendType::OTHER},
      {"HTTP ", BackendType::OTHER},
      {"", BackendType::OTHER},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backendTypeOf(c.first), c.second) << c.first;
    // The key must classify its type as the free function does, or rule selection and key would
    // disagree.
    EXPECT_EQ(BackendKey(c.first, "", "", true).backendType(), c.second) << c.first;
  }
}

TEST(DefaultBackendConfigsTest, FourRulesByProperty) {
  const BackendConfigList list = defaults();
  // Stops the test on a wrong size, because the loop below fetches four entries by index.
  ASSERT_EQ(list.size(), 4);
  const std::pair<const char*, std::vector<std::string>> want[] = {
      {"HTTP", {"HOST", "PORT"}},
      {"DB", {"HOST", "PORT", "DATABASE", "VENDOR"}},
      {"CACHE", {"SERVER POOL", "VENDOR"}},
      {"JMS", {"DESTINATION_NAME", "VENDOR"}},
  };
  for (int i = 0; i < 4; ++i) {
    const auto& c = list.Get(i);
    EXPECT_EQ(c.backendtype(), want[i].first);
    EXPECT_TRUE(c.isenabled());
    EXPECT_TRUE(c.iscorrelationenabled());
    EXPECT_FALSE(c.has_id());
    EXPECT_FALSE(c.has_name());
    EXPECT_FALSE(c.has_priority());
    // Without conditions a default rule accepts any key of its type.
    EXPECT_EQ(c.matchconditions_size(), 0);
    // Fatal on a mismatch, since the inner loop indexes the expected names by the actual count and
    // could run past their end.
    ASSERT_EQ(c.namingconfigs_size(), static_cast<int>(want[i].second.size()));
    for (int j = 0; j < c.namingconfigs_size(); ++j) {
      const auto& n = c.namingconfigs(j);
      EXPECT_EQ(n.type(), Node::ENTITY);
      EXPECT_EQ(n.entityvalue().type(), EntityCollector::IDENTIFYING_PROPERTY);
      EXPECT_EQ(n.entityvalue().propertyname(), want[i].second[j]);
    }
  }
}

TEST_F(BackendNamerTest, DefaultRulesPerType) {
  struct Case {
    const char* type;
    Props properties;
    const char* want;
    Props naming;
  };
  // Properties a rule doesn't list are dropped, such as URL in the first row. Display order isn't
  // rule order: JMS lists DESTINATION_NAME first, yet VENDOR leads in "v - n". For SERVER POOL the
  // text shows the last line, "s2", while the stored property keeps both lines.
  const Case cases[] = {
      {"HTTP", {{"HOST", "h"}, {"PORT", "80"}, {"URL", "/x"}}, "http://h:80", {{"HOST", "h"}, {"PORT", "80"}}},
      {"HTTP", {{"PORT", "80"}}, "80", {{"PORT", "80"}}},
      {"DB",
       {{"HOST", "h"}, {"PORT", "5432"}, {"DATABASE", "d"}, {"VENDOR", "v"}},
       "h:5432 - d - v",
       {{"HOST", "h"}, {"PORT", "5432"}, {"DATABASE", "d"}, {"VENDOR", "v"}}},
      {"JMS", {{"DESTINATION_NAME", "n"}, {"VENDOR", "v"}}, "v - n", {{"DESTINATION_NAME", "n"}, {"VENDOR", "v"}}},
      {"CACHE", {{"SERVER POOL", "s1\ns2"}, {"VENDOR", "v"}}, "s2 - v", {{"SERVER POOL", "s1\ns2"}, {"VENDOR", "v"}}},
  };
  for (const auto& c : cases) {
    // Passes false for the flag, so the true expected below can only come from the matched rule.
    const Named n = name(key(c.type, c.properties), defaults(), false);
    EXPECT_EQ(n.displayName, c.want) << c.type;
    IdentifyingProperties want;
    for (const auto& p : c.naming) want.set(p.first, p.second);
    EXPECT_EQ(n.properties, want) << c.type;
    EXPECT_TRUE(n.correlation) << c.type;
  }
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::DEBUG, "Backend name generated is http://h:80"));
}

TEST_F(BackendNamerTest, DisplayNameRows) {
  // Neither list has a rule name or conditions, so the expected texts consist of property values
  // and separators alone.
  const BackendConfigList byHostPortUrlQuery = listOf({rule(
      "HTTP", "", {}, {entity("HOST"), entity("PORT"), entity("URL"), entity("QUERY STRING")})});
  const BackendConfigList dbAll = listOf({rule(
      "DB", "", {}, {entity("HOST"), entity("PORT"), entity("DATABASE"), entity("VENDOR"), entity("QUERY STRING"),
                     entity("SERVER POOL"), entity("CUSTOM ONE")})});
  // Each text is longer than the limit it probes: host, database and vendor are cut to 50 bytes
  // and the URL to 100, while the 60-byte port and the 200-byte query string stay whole.
  const std::string h60(60, 'h'), u150(150, 'u'), d70(70, 'd'), v70(70, 'v'), p60(60, '9'), q200(200, 'q');
  // Two-byte characters straddling the 50th byte: cut back to 48 bytes.
  std::string utf8 = std::string(49, 'a') + "\xC3\xA9" + "zz";
  struct Case {
    const char* label;
    // Refers to one of the lists above, which must outlive the table.
    const BackendConfigList& rules;
    BackendKey k;
    std::string want;
  };
  // Separators depend on what is already written. The port gets a colon only after a host, and the
  // query string gets "?" only after other text, so alone it is just "q". In the row with a custom
  // property, "h", the last pool line "c", "?q" and "x" join to "h - c?q - x".
  const Case cases[] = {
      {"all four", byHostPortUrlQuery, key("HTTP", {{"HOST", "h"}, {"PORT", "p"}, {"URL", "/u"}, {"QUERY STRING", "q"}}),
       "http://h:p/u?q"},
      {"query string first", byHostPortUrlQuery, key("HTTP", {{"QUERY STRING", "q"}}), "q"},
      {"url then query", byHostPortUrlQuery, key("HTTP", {{"URL", "/u"}, {"QUERY STRING", "q"}}), "/u?q"},
      {"empty host is not written", byHostPortUrlQuery, key("HTTP", {{"HOST", ""}, {"PORT", "p"}}), "p"},
      {"cuts", byHostPortUrlQuery, key("HTTP", {{"HOST", h60}, {"PORT", p60}, {"URL", u150}, {"QUERY STRING", q200}}),
       "http://" + h60.substr(0, 50) + ":" + p60 + u150.substr(0, 100) + "?" + q200},
      {"db cuts", dbAll, key("DB", {{"DATABASE", d70}, {"VENDOR", v70}}), d70.substr(0, 50) + " - " + v70.substr(0, 50)},
      {"no http prefix for db", dbAll, key("DB", {{"HOST", "h"}, {"PORT", "p"}}), "h:p"},
      {"port after database gets no colon", dbAll, key("DB", {{"PORT", "p"}, {"DATABASE", "d"}}), "p - d"},
      {"separators and custom", dbAll,
       key("DB", {{"HOST", "h"}, {"QUERY STRING", "q"}, {"SERVER POOL", "a\nb\nc"}, {"CUSTOM ONE", "x"}}),
       "h - c?q - x"},
      {"utf-8 cut at a character boundary", dbAll, key("DB", {{"DATABASE", utf8}}), std::string(49, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(displayName(c.k, c.rules), c.want) << c.label;
}

TEST_F(BackendNamerTest, RuleNameAndConditions) {
  const Node hostIsH = stringMatch(condition(Condition::EQUALS, {"h"}), entity("HOST"));
  const BackendKey k = key("HTTP", {{"HOST", "h"}, {"PORT", "1"}});
  EXPECT_EQ(displayName(k, listOf({rule("HTTP", "N", {hostIsH}, {entity("HOST")})})), "N - http://h");
  EXPECT_EQ(displayName(k, listOf({rule("HTTP", "N", {}, {entity("HOST")})})), "http://h");
  // The key has no URL and the literal is empty, so nothing is named although the condition holds.
  // The rule name then stands alone, without a trailing separator.
  const Named allEmpty = name(k, listOf({rule("HTTP", "N", {hostIsH}, {entity("URL"), str("")}, true, false)}));
  EXPECT_EQ(allEmpty.displayName, "N");
  EXPECT_TRUE(allEmpty.properties.empty());
  EXPECT_TRUE(allEmpty.correlation);  // nothing named: the flag is kept
  EXPECT_EQ(logger_.count("Backend namer expression evaluation produced an empty value type: ENTITY entityValue { "
                          "type: IDENTIFYING_PROPERTY propertyName: \"URL\" }"),
            1u);

  const Named named = name(k, listOf({rule("HTTP", "N", {hostIsH}, {entity("PORT")}, true, false)}));
  EXPECT_EQ(named.displayName, "N - 1");
  EXPECT_FALSE(named.correlation);
}

TEST_F(BackendNamerTest, RuleWalk) {
  const BackendKey k = key("HTTP", {{"HOST", "h"}, {"PORT", "1"}, {"URL", "/u"}});
  // Evaluating this node would leave a log line, so placing it where evaluation must not reach
  // makes the absence of that line a proof.
  const Node failing = typed(Node::XPATH);
  struct Case {
    const char* label;
    BackendConfigList rules;
    const char* want;
  };
  // In the row with integer(0), zero counts as false, so the failing node behind it is never
  // reached and the second rule names "1". The text "true" is no boolean either: its rule is
  // skipped, not matched.
  const Case cases[] = {
      {"disabled skipped", listOf({rule("HTTP", "A", {failing}, {entity("URL")}, false), rule("HTTP", "", {}, {entity("HOST")})}),
       "http://h"},
      {"other type skipped", listOf({rule("DB", "A", {failing}, {entity("URL")}), rule("HTTP", "", {}, {entity("PORT")})}),
       "1"},
      {"lower-case rule type is not HTTP", listOf({rule("http", "", {}, {entity("URL")}), rule("HTTP", "", {}, {entity("PORT")})}),
       "1"},
      {"first match wins", listOf({rule("HTTP", "", {}, {entity("URL")}), rule("HTTP", "", {}, {entity("PORT")})}),
       "/u"},
      {"false condition falls through",
       listOf({rule("HTTP", "A", {integer(0), failing}, {entity("URL")}), rule("HTTP", "", {}, {entity("PORT")})}), "1"},
      {"string-list condition skips its rule",
       listOf({rule("HTTP", "A", {str("true")}, {entity("URL")}), rule("HTTP", "", {}, {entity("PORT")})}), "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(displayName(k, c.rules), c.want) << c.label;
  // Neither the disabled, the other-type nor the failed rule's later condition was evaluated.
  EXPECT_FALSE(logger_.contains("XPATH evaluation not implemented"));
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::DEBUG,
                          "Backend matchrule did not evaluate to boolean type, skipping rule type: STRING stringValue: \"true\""));
  // "id-" is the id of the matching rules, which have empty names.
  EXPECT_TRUE(logger_.contains("Rule matching succeeded for id: \"id-\" backendType: \"HTTP\""));
}

TEST_F(BackendNamerTest, NamingExpressionsOfEachKind) {
  const BackendKey k = key("HTTP", {{"HOST", "h"}, {"URL", "/a/b"}});
  // The split of "/a/b" keeps its last segment, "b". The integer is not a string and the pattern
  // "x" finds nothing in the URL, so both add no property and only leave a log line.
  const Named n = name(k, listOf({rule("HTTP", "", {}, {str("lit"), integer(3), split(entity("URL"), "/", Segments::LAST, 1),
                                                        regexCapture(entity("URL"), "x", {})})}));
  IdentifyingProperties want;
  // A value derived from an entity is stored under that entity's property name even after
  // splitting, whereas a plain literal goes under "_default".
  want.set("URL", "b");
  want.set("_default", "lit");
  EXPECT_EQ(n.properties, want);
  EXPECT_EQ(n.displayName, "b - lit");  // the custom literal after the standard URL
  EXPECT_TRUE(logger_.contains("Backend namer expression evaluation did not result in a string value for rule "
                               "type: INTEGER integerValue: 3"));
  EXPECT_TRUE(logger_.contains("Backend namer expression evaluation produced an empty value type: REGEXCAPTURE"));
}

TEST_F(BackendNamerTest, NoMatchLeavesResultsEmpty) {
  for (bool flag : {true, false}) {
    // The rule's flag is the opposite of the caller's, so a rule that wrongly applied its flag
    // would be noticed for both values.
    const Named n = name(key("DB", {{"HOST", "h"}}), listOf({rule("DB", "N", {integer(0)}, {entity("HOST")}, true, !flag)}),
                         flag);
    EXPECT_TRUE(n.properties.empty());
    EXPECT_EQ(n.displayName, "");
    EXPECT_EQ(n.correlation, flag);
  }
  const Named none = name(key("HTTP", {{"HOST", "h"}}), BackendConfigList(), false);
  EXPECT_EQ(none.displayName, "");
  EXPECT_FALSE(none.correlation);
}

TEST_F(BackendNamerTest, AllPropertiesRoad) {
  // Both rules would set the flag to false and name a single property. They are there to show that
  // these types bypass the rules: all properties are used and the flag becomes true.
  const BackendConfigList rules = listOf({rule("CUSTOM", "N", {}, {entity("A")}, true, false),
                                          rule("http", "N", {}, {entity("HOST")}, true, false)});
  const Named custom = name(key("CUSTOM", {{"A", "1"}, {"B", "2"}}), rules, false);
  IdentifyingProperties want;
  want.set("A", "1");
  want.set("B", "2");
  EXPECT_EQ(custom.properties, want);
  EXPECT_EQ(custom.displayName, "1 - 2");
  EXPECT_TRUE(custom.correlation);
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::DEBUG, "Custom backend type, backend naming using all properties"));

  const Named lower = name(key("http", {{"HOST", "h"}, {"PORT", "80"}}), rules, false);
  EXPECT_EQ(lower.displayName, "h:80");
  EXPECT_TRUE(lower.correlation);
  EXPECT_EQ(name(key("RABBITMQ", {{"EXCHANGE", "e"}, {"ROUTING KEY", "r"}}), rules).displayName, "r - e");

  // An empty value is left out of the display name but still counts among the identifying
  // properties, hence two entries.
  const Named withEmpty = name(key("WEBSPHERE_MQ", {{"HOST", ""}, {"B", "2"}}), rules);
  EXPECT_EQ(withEmpty.displayName, "2");
  EXPECT_EQ(withEmpty.properties.size(), 2u);
  EXPECT_TRUE(logger_.has(kChannelAgent, LogLevel::DEBUG, "Property HOST does not have any value"));
}

TEST_F(BackendNamerTest, InvalidPatternWarnsAtInstallationOnly) {
  // Both patterns are malformed, an unclosed group here and an unclosed bracket in the second
  // rule, so compiling gives one warning for each rule.
  BackendConfig bad = rule("HTTP", "R", {stringMatch(condition(Condition::MATCHES_REGEX, {"(x"}), entity("HOST"))},
                           {entity("HOST")});
  bad.set_id("bad-rule");
  BackendConfig capture = rule("HTTP", "", {}, {regexCapture(entity("URL"), "[", {}), entity("PORT")});
  capture.set_id("capture-rule");
  const CompiledBackendRules rules(listOf({bad, capture}), logger_);
  EXPECT_EQ(logger_.lines().size(), 2u);
  EXPECT_TRUE(logger_.contains("bad-rule"));
  EXPECT_TRUE(logger_.contains("capture-rule"));
  const BackendKey k = key("HTTP", {{"HOST", "h"}, {"PORT", "1"}, {"URL", "/u"}});
  // Keeps debug lines of the namings out of the capture, so the line count can grow only through
  // messages of INFO or above.
  logger_.setMinLevel(LogLevel::INFO);
  for (int i = 0; i < 3; ++i) {
    IdentifyingProperties props;
    std::string display;
    bool correlation = true;
    BackendNamer(logger_, k, rules).name(props, display, correlation);
    // The first rule can't match with its broken condition. The second names by PORT alone, as its
    // broken capture yields nothing.
    EXPECT_EQ(display, "1");
  }
  EXPECT_EQ(logger_.lines().size(), 2u);
}

// The searches of one exit call's naming share one budget: past it the
// remaining captures give up at once, with one warning per naming.
TEST_F(BackendNamerTest, OneBudgetForTheSearchesOfANaming) {
  std::vector<Node> namings;
  // The nested repetition backtracks heavily over 1000 letters, and the "!" at the end rules out a
  // match. The number makes every pattern different, from "^/(a+)+0$" to "^/(a+)+39$".
  for (int i = 0; i < 40; ++i) namings.push_back(regexCapture(entity("URL"), "^/(a+)+" + std::to_string(i) + "$", {}));
  namings.push_back(entity("PORT"));
  // Compiled once outside the loop, so both namings work with the same compiled patterns.
  const CompiledBackendRules rules(listOf({rule("HTTP", "R", {}, namings)}), logger_);
  const BackendKey k = key("HTTP", {{"PORT", "1"}, {"URL", "/" + std::string(1000, 'a') + "!"}});
  for (std::size_t naming = 1; naming <= 2; ++naming) {
    Named out{{}, "", true};
    BackendNamer(logger_, k, rules).name(out.properties, out.displayName, out.correlation);
    EXPECT_EQ(out.displayName, "1");
    // This count stays the same after the second naming, so those lines are not repeated, while
    // the budget warning below gains one with each naming.
    EXPECT_EQ(logger_.countContaining("could not be searched within the limits"),
              kRegexOperationBudget / kRegexStepBudget - 1);
    EXPECT_EQ(logger_.countContaining("Regular expressions of the backend rules of an exit call used up"), naming);
  }
}

}  // namespace
}  // namespace agent
}  // namespace zent
