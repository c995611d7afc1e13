#pragma once

// The controller's error configuration and its rules for the errors the host
// reports on business transactions: HTTP status-code rules drop or rename an
// error, message patterns drop it, and the logger mode says whether errors
// taken from log messages are reported.
//
// The configuration in use is one immutable ErrorConfig, swapped whole under
// a small lock by setConfig; every reader copies the pointer under the lock
// and works on its copy, so a configuration stays alive for the length of a
// test even when a new one is installed meanwhile. The callers run on the
// host's JavaScript thread, but any thread may read.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/log_rate_limit.h"
#include "agent/logger.h"
#include "app_agent/naming/string_match.h"

namespace com {
namespace corvanthine {
namespace ee {
namespace dto {
namespace pb {
class ErrorConfiguration;
}  // namespace pb
}  // namespace dto
}  // namespace ee
}  // namespace corvanthine
}  // namespace com

namespace zent {
namespace agent {

using ErrorConfiguration = ::com::corvanthine::ee::dto::pb::ErrorConfiguration;

class ErrorRegistry : public Loggable {
 public:
  // One configuration: the controller's message, the span of its status-code
  // rules and one matcher per ignore pattern, built once. Immutable.
  class ErrorConfig {
   public:
    // Copies the message; the matchers log through the logger, which must
    // outlive the configuration.
    ErrorConfig(const ErrorConfiguration& message, Logger& logger);
    ~ErrorConfig();
    ErrorConfig(const ErrorConfig&) = delete;
    ErrorConfig& operator=(const ErrorConfig&) = delete;

    const ErrorConfiguration& message() const { return *message_; }
    // The lowest lowerBound and the highest upperBound over the status-code
    // rules; both 0 when there are none.
    std::int32_t lowestLowerBound() const { return lowestLowerBound_; }
    std::int32_t highestUpperBound() const { return highestUpperBound_; }
    // Beside ignoreExceptionMsgPatterns, in the same order.
    const std::vector<StringMatcher>& ignorePatterns() const { return ignorePatterns_; }

   private:
    std::unique_ptr<const ErrorConfiguration> message_;
    std::int32_t lowestLowerBound_ = 0;
    std::int32_t highestUpperBound_ = 0;
    std::vector<StringMatcher> ignorePatterns_;
  };

  explicit ErrorRegistry(Logger& logger);
  ~ErrorRegistry();
  ErrorRegistry(const ErrorRegistry&) = delete;
  ErrorRegistry& operator=(const ErrorRegistry&) = delete;

  // Replaces the configuration with one built from a copy of the message.
  void setConfig(const ErrorConfiguration& configuration);

  // True when an ignore pattern matches the (non-empty) error message. The
  // regular expressions of all the patterns share the budget of one
  // operation (agent/bounded_regex.h); a pattern whose search gives up does
  // not match, inverted or not, so the error is not ignored by it.
  bool matchMessage(const std::string& message) const;

  // True when a status-code rule covers the code. A disabling rule empties
  // resultingName; any other sets it to the rule's name, " : " and the code
  // (logged when logRename is set). No rule: false, resultingName untouched.
  bool matchHttpCode(std::int32_t code, const std::string& name, std::string& resultingName, bool logRename) const;

  // True when a rule covers the code and drops the error.
  bool isIgnoredHttpCode(std::int32_t code, const std::string& name) const;

  // For errors taken from log messages: 0 report nothing, 1 report and mark
  // the transaction as erroneous, 2 report only. 2 before any configuration.
  int loggerErrorMode() const;

  // The configuration in use; empty before the first one.
  std::shared_ptr<const ErrorConfig> config() const;

 private:
  mutable std::mutex mutex_;  // guards config_ only; held for a pointer copy
  std::shared_ptr<const ErrorConfig> config_;
  mutable LogRateLimit regexWarnings_;
};

}  // namespace agent
}  // namespace zent
