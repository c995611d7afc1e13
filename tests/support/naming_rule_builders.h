/*
 * Builds protobuf naming-rule messages from the inside out, so a test states just the parts it
 * cares about. String matches go into match conditions, request-data splits into actions, and both
 * into custom rules; discovery settings go into automatic-discovery rules, and either kind of rule
 * can be collected in one array. The builders return messages by value and copy their inputs in,
 * so changing an input afterwards does not alter what was built. Two helpers instead write into a
 * message the caller owns. No builder validates its arguments.
 */
#pragma once

// Small builders for the controller's naming-rule messages.

#include <initializer_list>
#include <string>
#include <vector>

#include "Common.pb.h"
#include "Config.pb.h"
#include "Instrumentation.pb.h"

namespace zent {
namespace testing {
namespace naming {

namespace pbc = ::zentrovalis::pb::Config;
using ::zentrovalis::pb::Common::StringMatchCondition;
using ::zentrovalis::pb::Instrumentation::Segments;

// The negation field is written just for true; otherwise it stays unset rather than being set to
// false.
inline StringMatchCondition text(StringMatchCondition::Type type, const std::string& pattern, bool isNot = false) {
  StringMatchCondition c;
  c.set_type(type);
  c.add_matchstrings(pattern);
  if (isNot) c.set_isnot(true);
  return c;
}
inline StringMatchCondition equals(const std::string& pattern) { return text(StringMatchCondition::EQUALS, pattern); }

// The selected indexes are appended in the order given and are not checked against numSegments: a
// count of 2 with {1, 3} stores 2, 1 and 3 as they are.
inline Segments segments(Segments::Type type, int numSegments, std::initializer_list<int> selected = {}) {
  Segments s;
  s.set_type(type);
  s.set_numsegments(numSegments);
  for (int k : selected) s.add_selectedsegments(k);
  return s;
}

inline pbc::MatchCondition httpCondition() {
  pbc::MatchCondition c;
  c.set_type(pbc::MatchCondition::HTTP);
  // Asking for the mutable submessage marks it present even though no field in it is set, giving
  // an HTTP condition without criteria.
  c.mutable_httpmatch();
  return c;
}
inline pbc::MatchCondition uriCondition(const StringMatchCondition& uri) {
  auto c = httpCondition();
  *c.mutable_httpmatch()->mutable_uri() = uri;
  return c;
}
// A null name or value leaves that field unset, which differs from setting an empty condition. The
// list owns the returned item, so the caller may fill it further but must not delete it.
inline pbc::NameValueMatch* addItem(google::protobuf::RepeatedPtrField<pbc::NameValueMatch>* list,
                                    const StringMatchCondition* name, const StringMatchCondition* value) {
  auto* item = list->Add();
  if (name) *item->mutable_name() = *name;
  if (value) *item->mutable_value() = *value;
  return item;
}

inline pbc::Action splitAction(const pbc::HttpSplitOnReqData& onRequestData) {
  pbc::Action a;
  a.set_type(pbc::Action::HTTP_SPLIT);
  *a.mutable_httpsplit()->mutable_httpsplitonreqdata() = onRequestData;
  return a;
}
inline pbc::HttpSplitOnReqData byHeader(const std::string& name) {
  pbc::HttpSplitOnReqData d;
  d.set_headername(name);
  return d;
}
inline pbc::HttpSplitOnReqData byMethod() {
  pbc::HttpSplitOnReqData d;
  d.set_usehttpmethod(true);
  return d;
}

inline pbc::Rule customRule(const std::string& name, const std::string& entryPointType,
                            pbc::TxCustomRule::Type type, std::vector<pbc::MatchCondition> conditions,
                            std::vector<pbc::Action> actions = {}, int priority = 0) {
  pbc::Rule r;
  r.set_type(pbc::Rule::TX_MATCH_RULE);
  r.mutable_summary()->set_name(name);
  r.set_priority(priority);
  auto* m = r.mutable_txmatchrule();
  m->set_type(pbc::TxMatchRule::CUSTOM);
  auto* c = m->mutable_txcustomrule();
  c->set_type(type);
  c->set_txentrypointtype(entryPointType);
  // Conditions and actions keep their vector order; an empty vector adds no entries.
  for (auto& condition : conditions) *c->add_matchconditions() = condition;
  for (auto& action : actions) *c->add_actions() = action;
  return r;
}

inline pbc::AutoDiscoveryConfig discovery(const std::string& entryPointType, const pbc::HttpAutoDiscovery& http,
                                          bool enabled = true) {
  pbc::AutoDiscoveryConfig d;
  d.set_txentrypointtype(entryPointType);
  d.set_discoveryenabled(enabled);
  *d.mutable_httpautodiscovery() = http;
  return d;
}
inline pbc::HttpAutoDiscovery fullUri() {
  pbc::HttpAutoDiscovery h;
  h.set_usefulluri(true);
  return h;
}

// Priority is left unset here, unlike in customRule, which writes it even when it is 0.
inline pbc::Rule discoveryRule(std::vector<pbc::AutoDiscoveryConfig> configs, const std::string& name = "auto") {
  pbc::Rule r;
  r.set_type(pbc::Rule::TX_MATCH_RULE);
  r.mutable_summary()->set_name(name);
  auto* m = r.mutable_txmatchrule();
  m->set_type(pbc::TxMatchRule::AUTOMATIC_DISCOVERY);
  // The discovery submessage is created inside the loop, so with no configs it stays absent while
  // the rule type still says automatic discovery.
  for (auto& config : configs) *m->mutable_txautodiscoveryrule()->add_autodiscoveryconfigs() = config;
  return r;
}

inline pbc::RuleArr ruleArr(std::vector<pbc::Rule> rules) {
  pbc::RuleArr a;
  for (auto& rule : rules) *a.add_rules() = rule;
  return a;
}

// The least naming configuration a first configuration answer needs: one
// automatic-discovery rule "r1".
inline void fillMinimalRuleHolder(pbc::TxMatchRuleHolder* holder) {
  holder->set_lastmodifiedtimestamp(1);
  // Appends without clearing, so a second call on the same holder leaves two rules with the id
  // "r1".
  auto* rule = holder->add_txmatchrules();
  rule->set_type(pbc::Rule::TX_MATCH_RULE);
  rule->set_priority(1);
  auto* summary = rule->mutable_summary();
  summary->set_id("r1");
  summary->set_type("TX_MATCH_RULE");
  summary->set_accountid("1");
  summary->set_name("r1");
  rule->mutable_txmatchrule()->set_type(pbc::TxMatchRule::AUTOMATIC_DISCOVERY);
}

}  // namespace naming
}  // namespace testing
}  // namespace zent
