#include "app_agent/eum_config.h"

#include <unordered_map>

#include "DTOProtocolBuffers.pb.h"
#include "TransactionMonitor.pb.h"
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
  const std::unordered_map<std::string, std::string> values = accessor("REQUEST", key);
  const auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

}  // namespace

EumConfig::EumConfig(Logger& logger)
    : Loggable(logger), clientRequestGuidPrefix_(generateGuid()), configuration_(std::make_unique<EUMConfiguration>()) {}

EumConfig::~EumConfig() = default;

bool EumConfig::update(const EUMConfiguration& configuration) {
  const bool wasEnabled = configuration_->enabled();
  auto held = std::make_unique<EUMConfiguration>();
  held->MergeFrom(configuration);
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
  std::vector<Rule> excludeRules = prepare(held->btexcluderules());
  std::vector<Rule> includeRules = prepare(held->btincluderules());
  configuration_ = std::move(held);
  excludeRules_ = std::move(excludeRules);
  includeRules_ = std::move(includeRules);
  return wasEnabled != configuration_->enabled();
}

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
  for (const Rule& rule : excludeRules_) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::TRACE, "Exclude rule is %1%", renderMessage(*rule.message));
    if (matches(rule, accessor)) return false;
  }
  for (const Rule& rule : includeRules_) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::TRACE, "Include rule is %1%", renderMessage(*rule.message));
    if (matches(rule, accessor)) return true;
  }
  return true;
}

const std::string& EumConfig::globalAccountName() const { return configuration_->globalaccountname(); }

bool EumConfig::enabled() const { return configuration_->enabled(); }

std::string EumConfig::nextClientRequestGuid() {
  return clientRequestGuidPrefix_ + std::to_string(++clientRequestCounter_);
}

}  // namespace agent
}  // namespace zent
