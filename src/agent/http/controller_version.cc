/*
 * Turns a version text into numbers by matching a regular expression and converting its groups, so
 * that versions can be compared field by field. The constructor catches whatever parsing throws
 * and logs it, so a bad text never stops construction.
 */
#include "agent/http/controller_version.h"

#include <cstdint>
#include <limits>

#include <boost/regex.hpp>

#include "agent/constants.h"
#include "agent/log.h"

namespace zent {
namespace agent {
namespace http {

namespace {

// An optional sign, then decimal digits only, within the signed 32-bit range.
bool toInt32(const std::string& text, std::int32_t& out) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return false;
  // The negative limit is 2147483648, one more than the positive one, so "-2147483648" still
  // converts. Checking after each digit also keeps the 64-bit value from overflowing on long
  // input.
  const std::int64_t limit = negative ? -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min())
                                      : std::numeric_limits<std::int32_t>::max();
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > limit) return false;
  }
  out = static_cast<std::int32_t>(negative ? -value : value);
  return true;
}

}  // namespace

ControllerVersion::ControllerVersion(const std::string& version, Logger& logger) : logger_(&logger) {
  try {
    parse(version);
  } catch (...) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Error parsing controller version string \"%1%\"", version);
  }
}

void ControllerVersion::parse(const std::string& version) {
  boost::smatch match;
  if (!boost::regex_match(version, match, controllerVersionPattern())) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Regex match failed on controller version string \"%1%\"",
             version);
    return;
  }
  if (match.size() < 4) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Error parsing controller version string \"%1%\"", version);
    return;
  }
  bool ok = toInt32(match[1].str(), major_) && toInt32(match[2].str(), minor_) && toInt32(match[3].str(), patch_);
  if (ok) {
    text_ = std::to_string(major_) + "." + std::to_string(minor_) + "." + std::to_string(patch_);
    // The match size counts the pattern's groups whether or not they took part, so an absent
    // fourth group gives an empty string: that is logged at DEBUG and hotfix_ stays 0. Otherwise
    // the first character is dropped, so "-12" gives 12.
    if (match.size() > 4) {
      const std::string hotfix = match[4].str();
      if (hotfix.size() < 2) {
        ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG,
                 "Hotfix version string %1% in controller version \"%2%\" is too short", hotfix, version);
      } else {
        ok = toInt32(hotfix.substr(1), hotfix_);
      }
    }
  }
  if (!ok) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Error parsing values in controller version \"%1%\"",
             version);
  }
}

// Numbers are compared, not text: 4.10.0 is at least 4.9.5 because 10 > 9. Equal versions give
// true.
bool ControllerVersion::isAtLeast(const ControllerVersion& other) const {
  if (major_ != other.major_) return major_ > other.major_;
  if (minor_ != other.minor_) return minor_ > other.minor_;
  return patch_ >= other.patch_;
}

}  // namespace http
}  // namespace agent
}  // namespace zent
