/*
 * Decides from the current error configuration whether an error is ignored or renamed, by its
 * message or its HTTP code. setConfig builds an immutable ErrorConfig and publishes it under the
 * mutex. Readers take their own shared pointer through config() and then work without the lock, so
 * a configuration replaced in the middle of a call does not disturb them. Without a configuration
 * nothing matches.
 */
#include "app_agent/error_registry.h"

#include <utility>

#include "ErrorMonitor.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/bounded_regex.h"
#include "agent/log.h"
#include "agent/protobuf_util.h"

namespace zent {
namespace agent {

// Copies the message, so the caller's may go away, and derives the outer bounds of the HTTP code
// rules. Ranges 400-404 and 500-599 give 400 and 599; code 450 lies within these bounds, yet no
// single rule covers it, so the rules must still be checked one by one.
ErrorRegistry::ErrorConfig::ErrorConfig(const ErrorConfiguration& message, Logger& logger)
    : message_(std::make_unique<ErrorConfiguration>(message)) {
  const auto& codes = message_->httperrorreturncodes();
  if (!codes.empty()) {
    lowestLowerBound_ = codes.Get(0).lowerbound();
    highestUpperBound_ = codes.Get(0).upperbound();
    for (const auto& code : codes) {
      if (code.lowerbound() < lowestLowerBound_) lowestLowerBound_ = code.lowerbound();
      if (code.upperbound() > highestUpperBound_) highestUpperBound_ = code.upperbound();
    }
  }
  // One condition per pattern, in message order: matchMessage uses the same index for both lists.
  ignorePatterns_.reserve(message_->ignoreexceptionmsgpatterns_size());
  for (const auto& pattern : message_->ignoreexceptionmsgpatterns()) {
    ignorePatterns_.emplace_back(toStringMatchCondition(pattern), false, &logger);
  }
}

ErrorRegistry::ErrorConfig::~ErrorConfig() = default;

ErrorRegistry::ErrorRegistry(Logger& logger) : Loggable(logger) {}

ErrorRegistry::~ErrorRegistry() = default;

void ErrorRegistry::setConfig(const ErrorConfiguration& configuration) {
  // Built before the lock is taken, so that readers do not wait while the message is copied and
  // the patterns are set up.
  auto config = std::make_shared<const ErrorConfig>(configuration, logger());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    config_.swap(config);
  }
  // The replaced configuration (now in config) is released here, outside
  // the lock, unless a reader still holds it.
  ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Using error configuration %1%",
           renderMessageSingleLine(configuration));
}

std::shared_ptr<const ErrorRegistry::ErrorConfig> ErrorRegistry::config() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_;
}

// The first matching pattern decides; an empty message matches none, whatever the patterns say.
bool ErrorRegistry::matchMessage(const std::string& message) const {
  const auto config = this->config();
  if (!config || message.empty()) return false;
  const auto& patterns = config->message().ignoreexceptionmsgpatterns();
  if (patterns.empty()) return false;
  const RegexOperation searches(logger(), regexWarnings_, "the ignore patterns of an error");
  for (int i = 0; i < patterns.size(); ++i) {
    if (config->ignorePatterns()[i].matches(message)) {
      ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Rule %1% matches error message \"%2%\"",
               renderMessageSingleLine(patterns.Get(i)), outsideText(message));
      return true;
    }
  }
  return false;
}

// A true result has two meanings: an empty resultingName says the error is to be ignored, a filled
// one is its new name. On false, resultingName is left untouched. The first rule covering the code
// wins, so rule order matters: an enabled rule "Server" for 500-599 turns code 503 into "Server :
// 503".
bool ErrorRegistry::matchHttpCode(std::int32_t code, const std::string& name, std::string& resultingName,
                                  bool logRename) const {
  const auto config = this->config();
  // Cheap rejection before the rules are walked; a code of 0, or an outer bound of 0, also ends
  // the search here.
  if (code == 0 || !config || config->lowestLowerBound() == 0 || config->highestUpperBound() == 0 ||
      code < config->lowestLowerBound() || code > config->highestUpperBound()) {
    return false;
  }
  for (const auto& rule : config->message().httperrorreturncodes()) {
    if (code < rule.lowerbound() || code > rule.upperbound()) continue;
    ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Rule %1% matches error code %2%",
             renderMessageSingleLine(rule), code);
    if (rule.disable()) {
      resultingName.clear();
      ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Ignoring error with name \"%1%\" code %2%",
               outsideText(name), code);
      return true;
    }
    // name may be the very string that receives the new name.
    std::string renamed = rule.name() + " : " + std::to_string(code);
    if (logRename) {
      ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Updated error name \"%1%\" with code %2% to \"%3%\"",
               outsideText(name), code, outsideText(renamed));
    }
    resultingName = std::move(renamed);
    return true;
  }
  return false;
}

bool ErrorRegistry::isIgnoredHttpCode(std::int32_t code, const std::string& name) const {
  std::string resultingName = name;
  // A renamed error is never empty, since it holds at least " : " and the code, so an empty name
  // after a match means a disabled rule. The rename is not logged because its result is thrown
  // away here.
  return matchHttpCode(code, name, resultingName, false) && resultingName.empty();
}

// The mark flag counts only while capturing is on: capture off gives 0, capture with marking 1,
// capture alone 2, the same as with no configuration.
int ErrorRegistry::loggerErrorMode() const {
  const auto config = this->config();
  if (!config) return 2;
  if (!config->message().captureloggererrorandfatalmessages()) return 0;
  return config->message().marktransactionaserroronerrormessagelog() ? 1 : 2;
}

}  // namespace agent
}  // namespace zent
