#pragma once

// The class/method naming of a transaction entry point: whether a custom
// include rule of the controller's transaction match rules names the entry
// point, or an exclude rule drops it. Only custom TX_MATCH_RULE rules of the
// entry-point type asked for, and only their instrumentation-probe
// conditions, are considered; the first condition whose class test and
// method test both pass decides.
//
// Reads the published rule list through the shared reference its caller
// took; takes no lock and keeps nothing.

#include <memory>
#include <string>
#include <vector>

namespace zentrovalis {
namespace pb {
namespace Config {
class Rule;
}  // namespace Config
}  // namespace pb
}  // namespace zentrovalis

namespace zent {
namespace agent {

class Logger;

using TransactionMatchRule = ::zentrovalis::pb::Config::Rule;
using TransactionMatchRules = std::vector<TransactionMatchRule>;

// How the rules read the entry point; the caller supplies it.
class ClassMethodInfo {
 public:
  virtual ~ClassMethodInfo() = default;
  virtual std::string getClassName() const = 0;
  virtual std::string getMethodName() const = 0;
  virtual std::vector<std::string> getInterfaceNames() const = 0;
  virtual std::vector<std::string> getSuperclassNames() const = 0;
  virtual std::vector<std::string> getAnnotationNames() const = 0;
};

// {false, empty name} unless an include rule matched.
struct ClassMethodRuleResult {
  bool included = false;
  std::string transactionName;
};

// Asks the entry point once for each of its names, then tries the rules in
// list order. Logs the deciding rule, or that none matched, at TRACE on
// channel "agent". A null rule list gives {false, empty name}.
ClassMethodRuleResult evaluateClassMethodRules(Logger& logger, const std::shared_ptr<const TransactionMatchRules>& rules,
                                               const std::string& entryPointType, const ClassMethodInfo& info);

}  // namespace agent
}  // namespace zent
