/*
 * Compiles backend rules once, then names the backend of an exit call with them. For a
 * rule-identified type, the first enabled rule of that type whose conditions all hold selects the
 * naming properties; other types use all their properties. The chosen properties are then joined
 * into a display name with separators that depend on the kind of property. Rule order is therefore
 * priority order.
 */
#include "app_agent/naming/backend_namer.h"

#include <exception>
#include <utility>
#include <vector>

#include "Config.pb.h"
#include "Instrumentation.pb.h"
#include "agent/bounded_regex.h"
#include "agent/log.h"
#include "agent/log_rate_limit.h"
#include "agent/protobuf_util.h"
#include "app_agent/backends/identifying_properties.h"
#include "app_agent/naming/expression_evaluator.h"

namespace zent {
namespace agent {

// A configuration with its expressions already compiled, in the order of the configuration. The
// pointer is not owning: it refers to an element of Data::configs and is valid as long as that
// list is.
struct CompiledBackendRules::Rule {
  const BackendConfig* config;
  BackendType type;
  std::vector<CompiledExpression> matchConditions;
  std::vector<CompiledExpression> namingConfigs;
};

// Keeps the configurations and the rules that point into them alive together. The rate limit is
// mutable because naming works on const rules.
struct CompiledBackendRules::Data {
  BackendConfigList configs;  // element addresses stay put: the rules point into them
  std::vector<Rule> rules;
  // For the warning of a naming whose searches used up their budget.
  mutable LogRateLimit regexWarnings;
};

namespace {

// These slots are compared with the result of IdentifyingProperties::propertyIndex and must agree
// with it. Properties without a constant here take the default branch of displayNameOf.
constexpr int kHost = 1;
constexpr int kPort = 2;
constexpr int kDatabase = 3;
constexpr int kServerPool = 4;
constexpr int kUrl = 5;
constexpr int kQueryString = 6;
constexpr int kVendor = 13;

constexpr std::size_t kShortValueBytes = 50;
constexpr std::size_t kUrlBytes = 100;

const char kSeparator[] = " - ";

// At most limit bytes of the value, cut back to the start of a UTF-8
// character so that no character is split; plain ASCII is cut at the limit.
void appendCut(std::string& out, const std::string& value, std::size_t limit) {
  if (value.size() <= limit) {
    out += value;
    return;
  }
  // value[end] is the first byte left out, and it exists because the value is longer than the
  // limit. With limit 50 and a two-byte character at bytes 49 and 50, end moves back to 49 and the
  // whole character is dropped.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
  out.append(value, 0, end);
}

// Joins the properties in their iteration order. For a DB backend, host "db1", port "5432" and
// database "orders", visited in that order, give "db1:5432 - orders"; a conditional rule named
// "Main" turns this into "Main - db1:5432 - orders".
std::string displayNameOf(Logger& logger, BackendType type, const IdentifyingProperties& namingProperties,
                          const std::string& ruleName, bool unconditional) {
  std::string text;
  int lastWritten = 0;  // slot of the property written last; 0 before any
  bool written = false;
  for (const auto property : namingProperties) {
    if (property.value.empty()) {
      ZENT_LOG(logger, kChannelAgent, LogLevel::DEBUG, "Property %1% does not have any value",
               outsideText(property.name));
      // Skipping before written and lastWritten change keeps an empty property from leaving a
      // stray separator.
      continue;
    }
    const int slot = IdentifyingProperties::propertyIndex(property.name);
    switch (slot) {
      case kHost:
        if (type == BackendType::HTTP) text += "http://";
        appendCut(text, property.value, kShortValueBytes);
        break;
      case kPort:
        // The colon needs a host directly before it, so a port on its own reads "8080", not
        // ":8080".
        if (lastWritten == kHost) text += ':';
        text += property.value;
        break;
      case kDatabase:
      case kVendor:
        if (written) text += kSeparator;
        appendCut(text, property.value, kShortValueBytes);
        break;
      case kServerPool: {
        if (written) text += kSeparator;
        // Only the text after the last line feed is shown: "a\nb" gives "b".
        const std::size_t lastLineFeed = property.value.rfind('\n');
        if (lastLineFeed == std::string::npos) {
          text += property.value;
        } else {
          text.append(property.value, lastLineFeed + 1, std::string::npos);
        }
        break;
      }
      case kUrl:
        appendCut(text, property.value, kUrlBytes);
        break;
      case kQueryString:
        if (written) text += '?';
        text += property.value;
        break;
      default:
        if (written) text += kSeparator;
        text += property.value;
        break;
    }
    written = true;
    lastWritten = slot;
  }
  // A rule without conditions adds no name of its own. A conditional one puts its name in front,
  // or stands alone when no property had a value.
  if (ruleName.empty() || unconditional) return text;
  if (text.empty()) return ruleName;
  return ruleName + kSeparator + text;
}

}  // namespace

// Starts with an empty rule set rather than a null pointer, so size() gives 0 and naming simply
// finds no match.
CompiledBackendRules::CompiledBackendRules() : data_(std::make_shared<Data>()) {}

CompiledBackendRules::CompiledBackendRules(const BackendConfigList& configs, Logger& logger) {
  auto data = std::make_shared<Data>();
  // Copied before any rule is built, because the rules keep pointers to these elements; pointing
  // into the caller's list would tie them to its lifetime.
  data->configs = configs;
  data->rules.reserve(static_cast<std::size_t>(data->configs.size()));
  for (const auto& config : data->configs) {
    // Disabled configurations are compiled too, so indexes match the configuration list; name()
    // skips them later.
    Rule rule{&config, backendTypeOf(config.backendtype()), {}, {}};
    rule.matchConditions.reserve(static_cast<std::size_t>(config.matchconditions_size()));
    for (const auto& condition : config.matchconditions()) rule.matchConditions.emplace_back(condition, logger, config.id());
    rule.namingConfigs.reserve(static_cast<std::size_t>(config.namingconfigs_size()));
    for (const auto& naming : config.namingconfigs()) rule.namingConfigs.emplace_back(naming, logger, config.id());
    data->rules.push_back(std::move(rule));
  }
  data_ = std::move(data);
}

CompiledBackendRules::~CompiledBackendRules() = default;

std::size_t CompiledBackendRules::size() const { return data_->rules.size(); }

// The index is not checked and must be below size().
const BackendConfig& CompiledBackendRules::config(std::size_t index) const { return *data_->rules[index].config; }

// Appends one rule per listed type and leaves existing entries ahead of them. The rules have no
// match conditions, so each accepts every backend of its type and its display name consists of
// property values alone.
void makeDefaultBackendConfigs(BackendConfigList& configs) {
  using Node = ::zentrovalis::pb::Instrumentation::ExpressionNode;
  using EntityCollector = ::zentrovalis::pb::Instrumentation::EntityCollector;
  struct Default {
    const char* type;
    std::vector<const char*> properties;
  };
  const Default defaults[] = {
      {"HTTP", {"HOST", "PORT"}},
      {"DB", {"HOST", "PORT", "DATABASE", "VENDOR"}},
      {"CACHE", {"SERVER POOL", "VENDOR"}},
      {"JMS", {"DESTINATION_NAME", "VENDOR"}},
  };
  for (const auto& d : defaults) {
    BackendConfig* config = configs.Add();
    config->set_backendtype(d.type);
    config->set_iscorrelationenabled(true);
    config->set_isenabled(true);
    for (const char* property : d.properties) {
      // Each naming expression is a single entity node that looks up one identifying property by
      // name.
      Node* node = config->add_namingconfigs();
      node->set_type(Node::ENTITY);
      node->mutable_entityvalue()->set_type(EntityCollector::IDENTIFYING_PROPERTY);
      node->mutable_entityvalue()->set_propertyname(property);
    }
  }
}

BackendNamer::BackendNamer(Logger& logger, const BackendKey& key, const CompiledBackendRules& rules)
    : logger_(logger), key_(key), rules_(rules) {}

// Callers must initialize correlationEnabled, as it is written only when all properties are used
// or a rule yields a property. An exception does not leave this method: it clears the properties
// and the display name instead.
void BackendNamer::name(IdentifyingProperties& namingProperties, std::string& displayName,
                        bool& correlationEnabled) const noexcept {
  try {
    const BackendType type = key_.backendType();
    const IdentifyingProperties& properties = key_.identifyingProperties();
    std::string ruleName;
    bool unconditional = false;

    if (!isRuleIdentified(type)) {
      ZENT_LOG(logger_, kChannelAgent, LogLevel::DEBUG, "Custom backend type, backend naming using all properties");
      correlationEnabled = true;
      // What an identifying-property lookup of each stored name yields: the
      // names are stored upper-cased, so every lookup finds its property.
      for (const auto property : properties) namingProperties.set(property.name, property.value);
    } else {
      // The regular expressions of all the rules share one budget.
      const RegexOperation searches(logger_, rules_.data_->regexWarnings, "the backend rules of an exit call");
      const CompiledBackendRules::Rule* matched = nullptr;
      for (const auto& rule : rules_.data_->rules) {
        // Cheap checks come first, so no expression is evaluated for a disabled rule or another
        // backend type.
        if (!rule.config->isenabled() || rule.type != type) continue;
        bool matches = true;
        for (const auto& condition : rule.matchConditions) {
          const ExpressionValue value = ExpressionEvaluator::evaluate(condition, properties);
          // Conditions deliver their truth value as an integer; any other kind makes the whole
          // rule fail, not just this condition.
          if (value.which() != kIntegerKind) {
            ZENT_LOG(logger_, kChannelAgent, LogLevel::DEBUG,
                     "Backend matchrule did not evaluate to boolean type, skipping rule %1%",
                     renderMessageSingleLine(condition.node()));
            matches = false;
            break;
          }
          if (!isTrue(value)) {
            matches = false;
            break;
          }
        }
        // matches starts out true, so a rule without conditions is taken at once and hides later
        // rules of the same type.
        if (matches) {
          matched = &rule;
          break;
        }
      }
      if (matched) {
        ZENT_LOG(logger_, kChannelAgent, LogLevel::DEBUG, "Rule matching succeeded for %1%",
                 renderMessageSingleLine(*matched->config));
        unconditional = matched->matchConditions.empty();
        ruleName = matched->config->name();
        for (const auto& naming : matched->namingConfigs) {
          const ExpressionValue value = ExpressionEvaluator::evaluate(naming, properties);
          if (value.which() != kStringListKind) {
            ZENT_LOG(logger_, kChannelAgent, LogLevel::DEBUG,
                     "Backend namer expression evaluation did not result in a string value for rule %1%",
                     renderMessageSingleLine(naming.node()));
            // One unusable naming expression costs only its own property; the remaining ones are
            // still evaluated.
            continue;
          }
          // The kind was checked above, so this get cannot throw for a wrong type.
          const auto& list = boost::get<StringListValue>(value);
          // A list without values counts as an empty value.
          if (list.values.empty() || list.values.front().empty()) {
            ZENT_LOG(logger_, kChannelAgent, LogLevel::DEBUG,
                     "Backend namer expression evaluation produced an empty value %1%",
                     renderMessageSingleLine(naming.node()));
            continue;
          }
          // Only the first value of the list is used, stored under the list's name.
          namingProperties.set(list.name, list.values.front());
          correlationEnabled = matched->config->iscorrelationenabled();
        }
      }
    }

    // Without a matching rule this works on the properties as the caller passed them, with no rule
    // name.
    displayName = displayNameOf(logger_, type, namingProperties, ruleName, unconditional);
    ZENT_LOG(logger_, kChannelAgent, LogLevel::DEBUG, "Backend name generated is %1%", outsideText(displayName));
  } catch (const std::exception& e) {
    // Naming may have failed halfway, so properties already set are dropped rather than returned
    // as a partial identity.
    namingProperties = IdentifyingProperties();
    displayName.clear();
    ZENT_LOG(logger_, kChannelAgent, LogLevel::ERROR, "Backend naming failed: %1%", e.what());
  } catch (...) {
    namingProperties = IdentifyingProperties();
    displayName.clear();
    ZENT_LOG(logger_, kChannelAgent, LogLevel::ERROR, "Backend naming failed");
  }
}

}  // namespace agent
}  // namespace zent
