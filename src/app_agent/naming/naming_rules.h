#pragma once

// The controller's naming rules as the evaluation reads them, and the
// evaluation that names an incoming request (or excludes it) by them.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "agent/log_rate_limit.h"
#include "app_agent/naming/business_transaction_namer.h"
#include "app_agent/request_data_accessor.h"

namespace zentrovalis {
namespace pb {
namespace Config {
class RuleArr;
}  // namespace Config
}  // namespace pb
}  // namespace zentrovalis

namespace zent {
namespace agent {

class DataFilterSet;
class Logger;

using NamingRuleArr = ::zentrovalis::pb::Config::RuleArr;

// A published naming configuration: the rule array, already in priority
// order and never modified, with the match conditions of its custom rules
// prepared once (their regular expressions compiled). Built when a naming
// configuration is published; read by any number of evaluations at once. The
// logger, when given, must outlive it.
class NamingRules {
 public:
  NamingRules(std::shared_ptr<const NamingRuleArr> rules, Logger* logger);

  const NamingRuleArr& rules() const { return *rules_; }
  // The prepared match conditions of the rule at that index, in the order of
  // its custom rule's conditions; empty for a rule that is not a custom match
  // rule.
  const std::vector<CompiledMatchCondition>& conditionsOf(std::size_t ruleIndex) const {
    return conditions_[ruleIndex];
  }
  // The rate limit of the warning of a naming whose searches used up their
  // budget.
  LogRateLimit& regexWarnings() const { return regexWarnings_; }

 private:
  std::shared_ptr<const NamingRuleArr> rules_;
  std::vector<std::vector<CompiledMatchCondition>> conditions_;
  mutable LogRateLimit regexWarnings_;
};

// The business-transaction name of the request for the entry-point type, or
// the empty text with excluded set when the request is excluded: by the
// first custom rule of the type whose conditions match (an exclude rule
// excludes), else by the first automatic-discovery configuration of the type
// that gives a name. Null rules (no naming configuration yet) exclude every
// request. The regular expressions of all the rules share the budget of one
// operation (agent/bounded_regex.h). Values shown in its TRACE lines pass the
// sensitive-data filters first, with a budget of their own so that the lines
// change no result; the name itself is not filtered. Never throws: a failure
// while evaluating (such as an accessor that throws) excludes the request.
std::string evaluateNamingRules(Logger& logger, const DataFilterSet& filters, const RequestDataAccessor& accessor,
                                const NamingRules* rules, const std::string& entryPointType, bool& excluded);

// What evaluateNamingRules may ask the accessor for when it names a request
// of the entry-point type by these rules: the request's path
// ("REQUEST"/"PATH"), its method ("REQUEST"/"METHOD"), anything else
// (another request value, a header, cookie, parameter or session
// attribute, or a whole map of them). Errs on the side of more: a part the
// evaluation may skip for a given request still counts.
struct NamingReads {
  bool path = false;
  bool method = false;
  bool other = false;
};
NamingReads namingReadsOf(const NamingRules& rules, const std::string& entryPointType);

}  // namespace agent
}  // namespace zent
