#pragma once

// The controller's end-user-monitoring (EUM) configuration: whether EUM is on,
// the global account name, and the exclude and include rules that decide
// whether an incoming request takes part in EUM correlation. It also makes
// the client request GUIDs of the transactions' EUM metadata: a random prefix
// followed by a counter.
//
// All operations run on the host's JavaScript thread; no lock.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/log_rate_limit.h"
#include "agent/logger.h"
#include "app_agent/naming/string_match.h"
#include "app_agent/request_data_accessor.h"

namespace com {
namespace corvanthine {
namespace ee {
namespace dto {
namespace pb {
class EUMConfiguration;
class ServletMatchRule;
}  // namespace pb
}  // namespace dto
}  // namespace ee
}  // namespace corvanthine
}  // namespace com

namespace zent {
namespace agent {

using EUMConfiguration = ::com::corvanthine::ee::dto::pb::EUMConfiguration;

class EumConfig : public Loggable {
 public:
  // Unconfigured (EUM off); a new GUID prefix, the counter at 0.
  explicit EumConfig(Logger& logger);
  ~EumConfig();
  EumConfig(const EumConfig&) = delete;
  EumConfig& operator=(const EumConfig&) = delete;

  // Replaces the configuration by a copy of the message and prepares its
  // rules. A walk over the rules that is under way keeps the set it started
  // with. Returns whether "enabled" changed.
  bool update(const EUMConfiguration& configuration);

  // EUM is enabled and the request passes the rules. Lets the accessor's
  // exception through (an empty accessor throws when a rule asks it).
  bool isEnabledFor(const RequestDataAccessor& accessor) const;

  // False when an exclude rule matches the request; true otherwise (the
  // include rules end the walk early but do not narrow it). A rule matches
  // when it has a uri that the request's non-empty path satisfies and an
  // httpMethod equal to the request's non-empty method. The regular
  // expressions of all the rules share the budget of one operation
  // (agent/bounded_regex.h). The accessor may run code that updates this
  // configuration: the walk goes on over the rules it started with.
  bool matchRequest(const RequestDataAccessor& accessor) const;

  // Valid until the next update().
  const std::string& globalAccountName() const;
  bool enabled() const;

  // Counts one more client request and answers the prefix followed by the
  // new count in decimal.
  std::string nextClientRequestGuid();
  std::int64_t clientRequestCounter() const { return clientRequestCounter_; }
  const std::string& clientRequestGuidPrefix() const { return clientRequestGuidPrefix_; }

 private:
  // One rule with its uri matcher built once.
  struct Rule {
    const ::com::corvanthine::ee::dto::pb::ServletMatchRule* message;
    bool hasUri;
    StringMatcher uri;
    bool hasMethod;
  };

  // One configuration and its prepared rules, never changed once built:
  // update() puts a new one in place, and a walk holds the one it reads.
  struct Rules;

  bool matches(const Rule& rule, const RequestDataAccessor& accessor) const;

  std::int64_t clientRequestCounter_ = 0;
  std::string clientRequestGuidPrefix_;
  std::shared_ptr<const Rules> rules_;
  mutable LogRateLimit regexWarnings_;
};

}  // namespace agent
}  // namespace zent
