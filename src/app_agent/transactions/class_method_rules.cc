/*
 * Decides whether a class and method entry point is included as a business transaction, and under
 * which rule name, by walking the custom rules of one entry-point type in list order. The names
 * are taken from the ClassMethodInfo once, then each probe condition is tested on its class part
 * and after that on its method part. The first condition to satisfy both ends the walk, so the
 * order of the rules is significant. No state is kept between calls.
 */
#include "app_agent/transactions/class_method_rules.h"

#include "Config.pb.h"
#include "Instrumentation.pb.h"
#include "agent/log.h"
#include "agent/protobuf_util.h"
#include "app_agent/naming/string_match.h"

namespace zent {
namespace agent {

namespace {

namespace cfg = ::zentrovalis::pb::Config;
namespace instr = ::zentrovalis::pb::Instrumentation;

// Class and method names are compared case-sensitively.
constexpr bool kIgnoreCase = false;

// Filled by position in evaluateClassMethodRules, so the field order must match that initializer;
// swapping two fields of the same type would still compile but test the wrong names.
struct EntryPointNames {
  std::string className;
  std::string methodName;
  std::vector<std::string> interfaceNames;
  std::vector<std::string> superclassNames;
  std::vector<std::string> annotationNames;
};

// One satisfying name is enough. An empty list gives false without consulting the condition.
bool anySatisfies(const std::vector<std::string>& names, const StringMatchCondition& condition) {
  for (const auto& name : names) {
    if (matchStringCondition(name, condition, kIgnoreCase)) return true;
  }
  return false;
}

bool classMatches(const instr::ClassMatch& classMatch, const EntryPointNames& names) {
  const StringMatchCondition& condition = classMatch.classnamecondition();
  switch (classMatch.type()) {
    case instr::ClassMatch::MATCHES_CLASS:
      return matchStringCondition(names.className, condition, kIgnoreCase);
    case instr::ClassMatch::IMPLEMENTS_INTERFACE:
      return anySatisfies(names.interfaceNames, condition);
    case instr::ClassMatch::INHERITS_CLASS:
      return anySatisfies(names.superclassNames, condition);
    case instr::ClassMatch::HAS_ANNOTATION:
      return anySatisfies(names.annotationNames, condition);
    // An unlisted match type matches no class, so its condition is skipped rather than applied to
    // every class.
    default:
      return false;
  }
}

// The custom rule of a TX_MATCH_RULE for this entry-point type, or null.
const cfg::TxCustomRule* customRuleFor(const cfg::Rule& rule, const std::string& entryPointType) {
  if (rule.type() != cfg::Rule::TX_MATCH_RULE) return nullptr;
  const cfg::TxMatchRule& matchRule = rule.txmatchrule();
  if (matchRule.type() != cfg::TxMatchRule::CUSTOM) return nullptr;
  const cfg::TxCustomRule& custom = matchRule.txcustomrule();
  if (custom.txentrypointtype() != entryPointType) return nullptr;
  // Points into the caller's rule, so it is valid only as long as that rule list is alive and
  // unchanged.
  return &custom;
}

}  // namespace

ClassMethodRuleResult evaluateClassMethodRules(Logger& logger, const std::shared_ptr<const TransactionMatchRules>& rules,
                                               const std::string& entryPointType, const ClassMethodInfo& info) {
  // A null rule list, an exclusion and a walk without a match all return the same empty result;
  // only the trace lines tell the last two apart.
  if (!rules) return {};

  const EntryPointNames names{info.getClassName(), info.getMethodName(), info.getInterfaceNames(),
                              info.getSuperclassNames(), info.getAnnotationNames()};

  for (const cfg::Rule& rule : *rules) {
    const cfg::TxCustomRule* custom = customRuleFor(rule, entryPointType);
    if (custom == nullptr) continue;
    // The conditions are alternatives: with probes for A.run and B.stop, B.stop matches through
    // the second, but A.stop matches neither.
    for (const cfg::MatchCondition& condition : custom->matchconditions()) {
      if (condition.type() != cfg::MatchCondition::INSTRUMENTATION_PROBE) continue;
      const instr::InstrumentationProbe::Java& definition = condition.instrumentionprobe().javadefinition();
      if (!classMatches(definition.classmatch(), names)) continue;
      if (!matchStringCondition(names.methodName, definition.methodmatch().methodnamecondition(), kIgnoreCase)) continue;

      // An exclusion also stops the walk: if an EXCLUDE rule precedes an including rule for the
      // same method, the method is left out; in the reverse order it is included.
      if (custom->type() == cfg::TxCustomRule::EXCLUDE) {
        ZENT_LOG(logger, kChannelAgent, LogLevel::TRACE, "Excluding BT according to the rule {%1%} class %2% method %3%",
                 renderMessageSingleLine(condition), outsideText(names.className), outsideText(names.methodName));
        return {};
      }
      ZENT_LOG(logger, kChannelAgent, LogLevel::TRACE, "Including BT according to the rule {%1%} class %2% method %3%",
               renderMessageSingleLine(condition), outsideText(names.className), outsideText(names.methodName));
      // The name comes from the rule, so all methods matched by one rule share it.
      return {true, rule.summary().name()};
    }
  }

  ZENT_LOG(logger, kChannelAgent, LogLevel::TRACE, "No rules matched for class %1% method %2%",
           outsideText(names.className), outsideText(names.methodName));
  return {};
}

}  // namespace agent
}  // namespace zent
