/*
 * Names a request by walking a rule set in order until one rule decides, either by giving a name
 * or by excluding the request. Custom rules decide by their match conditions, which the
 * NamingRules constructor prepares ahead of time, and other match rules build a name from their
 * automatic-discovery configurations. evaluateNamingRules wraps the walk so that an exception or a
 * walk without a decision ends as an excluded request with an empty name. namingReadsOf goes over
 * the same rules without a request and tells the result cache which request values they can depend
 * on, so the two walks have to be changed together.
 */
#include "app_agent/naming/naming_rules.h"

#include <exception>
#include <utility>

#include "Config.pb.h"
#include "Instrumentation.pb.h"
#include "agent/bounded_regex.h"
#include "agent/log.h"
#include "app_agent/data_filter_set.h"

namespace zent {
namespace agent {

namespace {

namespace pbc = ::zentrovalis::pb::Config;

bool isCustomMatchRule(const pbc::Rule& rule) {
  return rule.type() == pbc::Rule::TX_MATCH_RULE && rule.txmatchrule().type() == pbc::TxMatchRule::CUSTOM;
}

// A custom rule: the name when one of its conditions matches (excluded set
// for an exclude rule); nothing when none matches.
bool evaluateCustomRule(Logger& logger, const DataFilterSet& filters, const RequestDataAccessor& accessor,
                        const pbc::Rule& rule, const std::vector<CompiledMatchCondition>& conditions,
                        const std::string& entryPointType, bool& excluded, std::string& name) {
  // A match of an exclude rule ends the loop at once. For other rules the loop goes on, so the
  // action is resolved again for a later match and the last resolution supplies part. With no
  // conditions the rule can't match, and the walk moves to the next rule.
  const pbc::TxMatchRule& m = rule.txmatchrule();
  const pbc::TxCustomRule& c = m.txcustomrule();
  if (c.txentrypointtype() != entryPointType) return false;
  bool matched = false;
  std::string part;
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    if (!BusinessTransactionNamer::matchHttp(conditions[i], accessor)) continue;
    ZENT_LOG(logger, kChannelAgent, LogLevel::TRACE, "Match condition {%1%} successfully matched",
             c.matchconditions(static_cast<int>(i)).ShortDebugString());
    if (c.type() == pbc::TxCustomRule::EXCLUDE) {
      ZENT_LOG(logger, kChannelAgent, LogLevel::TRACE, "Excluding business transaction according to the rule %1%",
               m.ShortDebugString());
      excluded = true;
      name.clear();
      return true;
    }
    matched = true;
    if (c.actions_size() > 0) {
      part = BusinessTransactionNamer::resolveNamingKeys(logger, filters, c.actions(0), accessor, entryPointType);
    }
  }
  if (!matched) return false;
  name = rule.summary().name();
  // With a summary name of "Checkout", a part of "GET" gives "Checkout.GET"; an empty part leaves
  // "Checkout" without a trailing dot.
  if (!part.empty()) {
    name += '.';
    name += part;
  }
  return true;
}

// One automatic-discovery configuration: true with the name when it gives a
// non-empty one.
bool nameByDiscovery(Logger& logger, const DataFilterSet& filters, const RequestDataAccessor& accessor,
                     const pbc::HttpAutoDiscovery& h, const std::string& entryPointType, std::string& name) {
  // Segments in the naming configuration take the place of parturisegments, so the path isn't cut
  // by both settings. The same expression stands in namingReadsOf and must stay equal to this one,
  // or the cache would be told of the wrong reads.
  const bool segmentsFromNaming = h.has_namingconfiguration() && h.namingconfiguration().has_segments();
  NamingKeys keys;
  if (h.usefulluri() || (h.has_parturisegments() && !segmentsFromNaming)) {
    keys.emplace_back(kNamingCategoryRequest, kNamingKeyPath);
  }
  // Protobuf returns the default instance for an unset naming configuration, so the namer can be
  // built either way; noNamerKey then keeps it from being used.
  const BusinessTransactionNamer namer(logger, h.namingconfiguration());
  const bool noNamerKey = h.has_namingconfiguration() ? namer.requiredNamingKeys(keys) : true;

  NamingValues values;
  bool keyMissing = false;
  for (const NamingKey& key : keys) {
    auto found = accessor(key.first.c_str(), key.second.c_str());
    const auto it = found.find(key.second);
    // A value that is present but empty counts as missing.
    if (it != found.end() && !it->second.empty()) {
      ZENT_LOG(logger, kChannelAgent, LogLevel::TRACE, "property %1%/%2% has value %3%", key.first,
               outsideText(key.second), namingValueLogText(filters, key, it->second));
      // Moved only after the log line above has read the text.
      values[key.second] = std::move(it->second);
    } else {
      ZENT_LOG(logger, kChannelAgent, LogLevel::TRACE, "property %1%/%2% required by naming rule was not found",
               key.first, outsideText(key.second));
      keyMissing = true;
    }
  }
  const auto path = values.find(kNamingKeyPath);
  // A missing key alone doesn't end the attempt: with a path found, the name is built from what is
  // there. If the only key is a header and it is missing, the configuration is skipped here.
  if (keyMissing && path == values.end()) {
    ZENT_LOG(logger, kChannelAgent, LogLevel::TRACE, "This naming rule will be skipped since path property was not found");
    return false;
  }

  std::string result;
  // The full path wins over segments when both are configured. A path of "/shop/cart" and a namer
  // part of "GET" give "/shop/cart.GET"; without either path setting the result is the namer's
  // part alone.
  if (h.usefulluri()) {
    if (path != values.end()) result = path->second;
  } else if (!segmentsFromNaming && h.has_parturisegments()) {
    if (path != values.end()) result = BusinessTransactionNamer::joinUriSegments(h.parturisegments(), path->second);
  }
  if (!noNamerKey) {
    const std::string part = namer.nameFromUri(entryPointType, values);
    if (!part.empty()) {
      if (!result.empty()) result += '.';
      result += part;
    }
  }
  // Also reached when the configuration asked for no key at all. The INFO line keeps
  // NamingResultCache from remembering the outcome, so such a request is evaluated again every
  // time.
  if (result.empty()) {
    ZENT_LOG(logger, kChannelAgent, LogLevel::INFO, "rule %1% matched, but resulted in empty name, skipping to next rule",
             h.ShortDebugString());
    return false;
  }
  ZENT_LOG(logger, kChannelAgent, LogLevel::TRACE, "naming succeeded with rule %1%, resulting in BT name %2%",
           h.ShortDebugString(), outsideText(result));
  name = std::move(result);
  return true;
}

// Configurations are tried in order and the first non-empty name wins; false sends the walk on to
// the next rule.
bool evaluateDiscoveryRule(Logger& logger, const DataFilterSet& filters, const RequestDataAccessor& accessor,
                           const pbc::TxMatchRule& m, const std::string& entryPointType, std::string& name) {
  ZENT_LOG(logger, kChannelAgent, LogLevel::TRACE, "using auto rule %1% to generate name", m.ShortDebugString());
  for (const pbc::AutoDiscoveryConfig& config : m.txautodiscoveryrule().autodiscoveryconfigs()) {
    if (!config.discoveryenabled() || config.txentrypointtype() != entryPointType) continue;
    if (nameByDiscovery(logger, filters, accessor, config.httpautodiscovery(), entryPointType, name)) return true;
  }
  return false;
}

std::string evaluate(Logger& logger, const DataFilterSet& filters, const RequestDataAccessor& accessor,
                     const NamingRules* rules, const std::string& entryPointType, bool& excluded) {
  // Must come before the first use of rules below.
  if (rules == nullptr) {
    ZENT_LOG(logger, kChannelAgent, LogLevel::TRACE, "Excluding business transaction since naming config was not found");
    excluded = true;
    return std::string();
  }
  // Needs a name although nothing refers to it again: it has to live until the walk returns, and
  // an unnamed temporary would be gone after this statement.
  const RegexOperation searches(logger, rules->regexWarnings(), "the naming rules of a request");
  const pbc::RuleArr& array = rules->rules();
  std::string name;
  for (int i = 0; i < array.rules_size(); ++i) {
    const pbc::Rule& rule = array.rules(i);
    if (rule.type() != pbc::Rule::TX_MATCH_RULE) continue;
    const pbc::TxMatchRule& m = rule.txmatchrule();
    const bool decided =
        m.type() == pbc::TxMatchRule::CUSTOM
            ? evaluateCustomRule(logger, filters, accessor, rule, rules->conditionsOf(static_cast<std::size_t>(i)),
                                 entryPointType, excluded, name)
            : evaluateDiscoveryRule(logger, filters, accessor, m, entryPointType, name);
    if (decided) return name;
  }
  // No rule decided, which excludes the request just as an exclude rule does.
  excluded = true;
  return std::string();
}

}  // namespace

NamingRules::NamingRules(std::shared_ptr<const NamingRuleArr> rules, Logger* logger) : rules_(std::move(rules)) {
  // The parameter has been moved from, so the code from here on reads rules_. A null pointer
  // becomes an empty rule set.
  if (!rules_) rules_ = std::make_shared<const NamingRuleArr>();
  // One slot per rule, left empty for rules that aren't custom, so a rule's index also finds its
  // conditions.
  conditions_.resize(static_cast<std::size_t>(rules_->rules_size()));
  for (int i = 0; i < rules_->rules_size(); ++i) {
    const pbc::Rule& rule = rules_->rules(i);
    if (!isCustomMatchRule(rule)) continue;
    auto& prepared = conditions_[static_cast<std::size_t>(i)];
    const auto& conditions = rule.txmatchrule().txcustomrule().matchconditions();
    prepared.reserve(static_cast<std::size_t>(conditions.size()));
    // One prepared condition per configured one, in the same order: evaluateCustomRule uses a
    // single index for both when it logs a match.
    for (const pbc::MatchCondition& condition : conditions) prepared.emplace_back(condition, logger);
  }
}

namespace {

// Counts the key a naming configuration names by (see namingKeyOf).
void addNamingConfigurationReads(const NamingConfiguration& c, NamingReads& reads) {
  // The order of the tests matters, since only the first setting that applies is counted. With
  // both usehttpmethod and segments set, the method is counted and the path is not.
  if (c.usehttpmethod()) {
    reads.method = true;
  } else if (c.has_segments()) {
    reads.path = true;
  } else if (!c.headername().empty() || !c.cookiename().empty() || !c.sessionattributename().empty() ||
             !c.parametername().empty()) {
    reads.other = true;
  }
}

void addConditionReads(const CompiledMatchCondition& c, NamingReads& reads) {
  if (!c.isHttp) return;
  if (c.hasUri) reads.path = true;
  if (c.hasMethod) reads.method = true;
  // Sets other for anything outside the cache's key of path and method, which makes the cache
  // evaluate the type's requests afresh.
  if (c.hasPort || c.hasHostName || !c.parameters.empty() || !c.cookies.empty() || !c.headers.empty()) {
    reads.other = true;
  }
}

}  // namespace

// Counts what the rules might read, not what one request causes them to read. Counting too much
// costs only caching, but a read left out would let two requests that differ in that value share a
// remembered name. A URI condition with a split by method sets path and method but not other, so
// results of that type can be remembered.
NamingReads namingReadsOf(const NamingRules& rules, const std::string& entryPointType) {
  NamingReads reads;
  const pbc::RuleArr& array = rules.rules();
  for (int i = 0; i < array.rules_size(); ++i) {
    const pbc::Rule& rule = array.rules(i);
    if (rule.type() != pbc::Rule::TX_MATCH_RULE) continue;
    const pbc::TxMatchRule& m = rule.txmatchrule();
    if (m.type() == pbc::TxMatchRule::CUSTOM) {
      const pbc::TxCustomRule& c = m.txcustomrule();
      if (c.txentrypointtype() != entryPointType) continue;
      for (const CompiledMatchCondition& condition : rules.conditionsOf(static_cast<std::size_t>(i))) {
        addConditionReads(condition, reads);
      }
      // Only the first action counts, as in evaluateCustomRule. It is counted for exclude rules as
      // well, although they return before resolving it.
      if (c.actions_size() > 0) {
        const pbc::Action& action = c.actions(0);
        if (action.type() == pbc::Action::HTTP_SPLIT && action.httpsplit().has_httpsplitonreqdata()) {
          addNamingConfigurationReads(action.httpsplit().httpsplitonreqdata(), reads);
        }
      }
      continue;
    }
    for (const pbc::AutoDiscoveryConfig& config : m.txautodiscoveryrule().autodiscoveryconfigs()) {
      if (!config.discoveryenabled() || config.txentrypointtype() != entryPointType) continue;
      const pbc::HttpAutoDiscovery& h = config.httpautodiscovery();
      const bool segmentsFromNaming = h.has_namingconfiguration() && h.namingconfiguration().has_segments();
      if (h.usefulluri() || (h.has_parturisegments() && !segmentsFromNaming)) reads.path = true;
      if (h.has_namingconfiguration()) addNamingConfigurationReads(h.namingconfiguration(), reads);
    }
  }
  return reads;
}

std::string evaluateNamingRules(Logger& logger, const DataFilterSet& filters, const RequestDataAccessor& accessor,
                                const NamingRules* rules, const std::string& entryPointType, bool& excluded) {
  // Cleared first because the evaluation only ever sets it to true.
  excluded = false;
  try {
    return evaluate(logger, filters, accessor, rules, entryPointType, excluded);
  } catch (const std::exception& e) {
    ZENT_LOG(logger, kChannelAgent, LogLevel::WARN, "Excluding business transaction since naming failed: %1%",
             outsideText(e.what()));
  } catch (...) {
    ZENT_LOG(logger, kChannelAgent, LogLevel::WARN, "Excluding business transaction since naming failed: %1%",
             "unknown error");
  }
  // Reached only after an exception; a name built up to that point is dropped.
  excluded = true;
  return std::string();
}

}  // namespace agent
}  // namespace zent
