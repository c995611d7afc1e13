#include "agent/constants.h"

#include <boost/regex.hpp>

namespace zent {
namespace agent {

namespace {

// Built from its pieces: three numbers joined by hyphens, then an optional
// hyphen and build number.
boost::regex makeControllerVersionPattern() {
  const std::string open = "(";
  const std::string number = "\\d+";
  const std::string close = ")";
  const std::string hyphen = "-";
  const std::string optional = "?";
  const std::string group = open + number + close;
  return boost::regex(group + hyphen + group + hyphen + group + open + hyphen + number + close + optional);
}

}  // namespace

const boost::regex& controllerVersionPattern() {
  static const boost::regex pattern = makeControllerVersionPattern();
  return pattern;
}

// Compiles the pattern while the library loads, not on its first use.
[[maybe_unused]] static const bool kControllerVersionPatternCompiled = (controllerVersionPattern(), true);

int thresholdKindFromText(const std::string& text) {
  if (text == kThresholdPercentageDeviation) return 1;
  if (text == kThresholdStatic) return 2;
  if (text == kThresholdStandardDeviation) return 3;
  return 0;
}

bool isMessagingExitType(int exitType) {
  for (int type : kMessagingExitTypes) {
    if (type == exitType) return true;
  }
  return false;
}

}  // namespace agent
}  // namespace zent
