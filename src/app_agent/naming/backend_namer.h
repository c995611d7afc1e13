#pragma once

// Which identifying properties of an exit call identify its backend (the
// naming properties), the backend's display name, and whether correlation
// headers may go to it.
//
// DB, CACHE, HTTP and JMS exit calls follow the controller's backend
// identification rules (or the default rules); every other exit type is
// identified by all its properties. The rules are compiled once into a
// CompiledBackendRules whenever the registry's rule list is replaced; naming
// compiles nothing and never throws.

#include <cstddef>
#include <memory>
#include <string>

#include "app_agent/backends/backend_type.h"

namespace google {
namespace protobuf {
template <typename Element>
class RepeatedPtrField;
}  // namespace protobuf
}  // namespace google

namespace zentrovalis {
namespace pb {
namespace Config {
class BackendConfig;
}  // namespace Config
}  // namespace pb
}  // namespace zentrovalis

namespace zent {
namespace agent {

class Logger;
class BackendKey;
class IdentifyingProperties;

using BackendConfig = ::zentrovalis::pb::Config::BackendConfig;
using BackendConfigList = ::google::protobuf::RepeatedPtrField<BackendConfig>;

// An immutable copy of a rule list, in the given order (the registry keeps
// them highest priority first), with every expression compiled. Copies share
// the compiled rules; they may be read from any thread.
class CompiledBackendRules {
 public:
  // No rules.
  CompiledBackendRules();
  // Copies and compiles the rules. A pattern that does not compile logs one
  // WARN with the rule's id and then matches nothing; a tree nested too
  // deeply gets one consistency report and always yields false. The logger
  // must outlive every copy.
  CompiledBackendRules(const BackendConfigList& configs, Logger& logger);
  ~CompiledBackendRules();

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // The rule as given; index below size().
  const BackendConfig& config(std::size_t index) const;

  struct Rule;
  struct Data;

 private:
  friend class BackendNamer;
  std::shared_ptr<const Data> data_;
};

// Appends the four default rules: HTTP by HOST and PORT; DB by HOST, PORT,
// DATABASE and VENDOR; CACHE by SERVER POOL and VENDOR; JMS by
// DESTINATION_NAME and VENDOR. Each is enabled, correlation enabled, has no
// conditions and no id, name or priority.
void makeDefaultBackendConfigs(BackendConfigList& configs);

// One naming of one exit call's key. Holds references only: the key and the
// rules must outlive it.
class BackendNamer {
 public:
  BackendNamer(Logger& logger, const BackendKey& key, const CompiledBackendRules& rules);

  // Fills the naming properties (expected empty), the display name, and
  // changes the correlation flag when a rule names the backend (to the
  // rule's isCorrelationEnabled) or when the type is identified by all
  // properties (to true). No matching rule leaves the properties empty, the
  // display name empty and the flag unchanged. Never throws.
  void name(IdentifyingProperties& namingProperties, std::string& displayName, bool& correlationEnabled) const
      noexcept;

 private:
  Logger& logger_;
  const BackendKey& key_;
  const CompiledBackendRules& rules_;
};

}  // namespace agent
}  // namespace zent
