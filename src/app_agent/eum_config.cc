/*
 * Keeps the EUM settings as one prepared set and decides whether a request takes part. update()
 * builds a new set and swaps the shared pointer; matchRequest() holds its own pointer to the set
 * it began with, so a swap in the middle of a walk leaves those rules alive. matches() asks the
 * accessor for path and method and tests one rule. The client request GUIDs come from a separate
 * counter that update() does not touch.
 */
#include "app_agent/eum_config.h"

#include "DTOProtocolBuffers.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/bounded_regex.h"
#include "agent/guid.h"
#include "agent/log.h"
#include "agent/protobuf_util.h"

namespace zent {
namespace agent {

namespace {

using ServletMatchRule = ::com::corvanthine::ee::dto::pb::ServletMatchRule;
using RuleList = ::google::protobuf::RepeatedPtrField<ServletMatchRule>;

// The value the accessor answers under key for the "REQUEST" kind; empty when
// it answers none.
std::string requestValue(const RequestDataAccessor& accessor, const char* key) {
  std::string value;
  accessor.value("REQUEST", key, value);
  return value;
}

}  // namespace

// The rules point into the configuration beside them.
struct EumConfig::Rules {
  // Held beside the rules because each Rule keeps a raw pointer into it; the pointers would dangle
  // if this message were freed on its own.
  EUMConfiguration configuration;
  std::vector<Rule> excludeRules;
  std::vector<Rule> includeRules;
};

// Starts with an empty set, so rules_ is not null and can be read before the first update().
EumConfig::EumConfig(Logger& logger)
    : Loggable(logger), clientRequestGuidPrefix_(generateGuid()), rules_(std::make_shared<const Rules>()) {}

EumConfig::~EumConfig() = default;

bool EumConfig::update(const EUMConfiguration& configuration) {
  const bool wasEnabled = rules_->configuration.enabled();
  auto held = std::make_shared<Rules>();
  held->configuration.MergeFrom(configuration);
  auto prepare = [this](const RuleList& rules) {
    std::vector<Rule> prepared;
    prepared.reserve(rules.size());
    for (const ServletMatchRule& rule : rules) {
      prepared.push_back({&rule, rule.has_uri(),
                          rule.has_uri() ? StringMatcher(toStringMatchCondition(rule.uri()), false, &logger())
                                         : StringMatcher(),
                          rule.has_httpmethod()});
    }
    return prepared;
  };
  // Prepared from the held copy, not from the argument, which need not outlive this call.
  held->excludeRules = prepare(held->configuration.btexcluderules());
  held->includeRules = prepare(held->configuration.btincluderules());
  rules_ = std::move(held);
  return wasEnabled != rules_->configuration.enabled();
}

// With EUM off the accessor is not asked at all, because the test stops at the first false.
bool EumConfig::isEnabledFor(const RequestDataAccessor& accessor) const {
  return enabled() && matchRequest(accessor);
}

bool EumConfig::matches(const Rule& rule, const RequestDataAccessor& accessor) const {
  // The accessor is asked for each part the rule has, path first.
  bool uriMatches = false;
  if (rule.hasUri) {
    const std::string path = requestValue(accessor, "PATH");
    uriMatches = !path.empty() && rule.uri.matches(path);
  }
  bool methodMatches = false;
  if (rule.hasMethod) {
    const std::string method = requestValue(accessor, "METHOD");
    methodMatches = !method.empty() && method == rule.message->httpmethod();
  }
  return uriMatches && methodMatches;
}

bool EumConfig::matchRequest(const RequestDataAccessor& accessor) const {
  // The accessor may run code that updates the configuration: the walk holds
  // the rules it started with.
  const std::shared_ptr<const Rules> rules = rules_;
  if (rules->excludeRules.empty() && rules->includeRules.empty()) return true;
  const RegexOperation searches(logger(), regexWarnings_, "the EUM rules of a request");
  for (const Rule& rule : rules->excludeRules) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::TRACE, "Exclude rule is %1%", renderMessage(*rule.message));
    // Exclude rules go first, so a request that fits both an exclude and an include rule is
    // refused.
    if (matches(rule, accessor)) return false;
  }
  for (const Rule& rule : rules->includeRules) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::TRACE, "Include rule is %1%", renderMessage(*rule.message));
    if (matches(rule, accessor)) return true;
  }
  return true;
}

const std::string& EumConfig::globalAccountName() const { return rules_->configuration.globalaccountname(); }

bool EumConfig::enabled() const { return rules_->configuration.enabled(); }

std::string EumConfig::nextClientRequestGuid() {
  // Counts before use: with prefix P the first results are P1, P2 and P3.
  return clientRequestGuidPrefix_ + std::to_string(++clientRequestCounter_);
}

}  // namespace agent
}  // namespace zent
