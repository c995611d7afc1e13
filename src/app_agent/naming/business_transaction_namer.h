#pragma once

// The services the naming-rule evaluation builds names with: whether an HTTP
// match condition of a custom rule holds for a request, the request value a
// naming configuration (HttpSplitOnReqData) needs and the name part it gives,
// and the cutting of a request path into chosen URI segments.
//
// Request values are read through the RequestDataAccessor. Log lines go to
// channel "agent" at TRACE; a value read from the request appears in them
// only after the sensitive-data filter of its category, cut and escaped.

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app_agent/naming/string_match.h"
#include "app_agent/request_data_accessor.h"

namespace zentrovalis {
namespace pb {
namespace Config {
class Action;
class HttpSplitOnReqData;
class MatchCondition;
}  // namespace Config
namespace Instrumentation {
class Segments;
}  // namespace Instrumentation
}  // namespace pb
}  // namespace zentrovalis

namespace zent {
namespace agent {

class DataFilterSet;
class Logger;

using NamingAction = ::zentrovalis::pb::Config::Action;
using NamingConfiguration = ::zentrovalis::pb::Config::HttpSplitOnReqData;
using NamingMatchCondition = ::zentrovalis::pb::Config::MatchCondition;
using UriSegments = ::zentrovalis::pb::Instrumentation::Segments;

// Key texts of the request's path and method (category "REQUEST").
extern const char kNamingKeyPath[];    // "PATH"
extern const char kNamingKeyMethod[];  // "METHOD"
extern const char kNamingCategoryRequest[];  // "REQUEST"

// A request value a name is built from: (category, key).
using NamingKey = std::pair<std::string, std::string>;
using NamingKeys = std::vector<NamingKey>;
// Values collected for the keys, by key text alone.
using NamingValues = std::unordered_map<std::string, std::string>;

// One name/value item of an HTTP match condition, prepared once. A part that
// is not set is not tested.
struct NameValueMatcher {
  bool hasName = false;
  bool hasValue = false;
  StringMatcher name;
  StringMatcher value;
};

// An HTTP match condition of a custom rule with its string conditions
// prepared once (regular expressions compiled); header names and values are
// compared ignoring case, everything else exactly. It copies what it needs
// and keeps no reference into the message. The logger, when given, must
// outlive it (a pattern that does not compile is reported through it).
struct CompiledMatchCondition {
  CompiledMatchCondition() = default;
  CompiledMatchCondition(const NamingMatchCondition& condition, Logger* logger);

  bool isHttp = false;
  bool hasUri = false;
  bool hasMethod = false;
  bool hasPort = false;
  bool hasHostName = false;
  StringMatcher uri;
  std::string method;  // "GET", "POST", "PUT" or "DELETE"
  StringMatcher port;
  StringMatcher hostName;
  std::vector<NameValueMatcher> parameters;
  std::vector<NameValueMatcher> cookies;
  std::vector<NameValueMatcher> headers;
};

// Made for one naming configuration and used at once; refers into the rule
// message, which the caller holds.
class BusinessTransactionNamer {
 public:
  BusinessTransactionNamer(Logger& logger, const NamingConfiguration& namingConfiguration);

  // Appends the key the configuration names by, the first that applies of:
  // the method, the path (segments), a header, a cookie, a session attribute,
  // a parameter. True when the configuration names no key (nothing appended).
  bool requiredNamingKeys(NamingKeys& keys) const;

  // The name part from the collected values: the segments of the collected
  // path when the configuration names by segments, else the collected value
  // of the key requiredNamingKeys asks for (so a configuration that sets
  // several options names by that one key); empty when it is missing. The
  // entry-point type is not used.
  std::string nameFromUri(const std::string& entryPointType, const NamingValues& values) const;

  // Whether the condition holds for the request: an HTTP condition with at
  // least one part set, every part that is set holding, tested in the order
  // uri, method, port, host name, parameters, cookies, headers; the first
  // that fails decides. A request value a part needs that is missing or
  // empty fails it.
  static bool matchHttp(const CompiledMatchCondition& condition, const RequestDataAccessor& accessor);

  // Whether every item is satisfied by some entry of the category's whole map
  // ("PARAMETERS", "COOKIES" or "HEADERS").
  static bool matchNameValues(const std::vector<NameValueMatcher>& items, const char* category,
                              const RequestDataAccessor& accessor);

  // The name part a custom rule's action gives: the value its HTTP split on
  // request data names by (an empty value counts as present), or the empty
  // text when the action is no such split or the value is absent.
  static std::string resolveNamingKeys(Logger& logger, const DataFilterSet& filters, const NamingAction& action,
                                       const RequestDataAccessor& accessor, const std::string& entryPointType);

  // "/" and the first or last segments, each followed by "/" (a count above
  // the number of segments, or negative, takes all); for SELECTED the chosen
  // segments (1-based, out-of-range entries skipped, repeats written again)
  // with nothing between them. A trailing "/" after more than one character
  // is dropped.
  static std::string joinUriSegments(const UriSegments& segments, std::string_view path);

  // The non-empty texts between the "/" of the path, as views into it.
  static std::vector<std::string_view> splitUriSegments(std::string_view path);

 private:
  Logger& logger_;
  const NamingConfiguration& namingConfiguration_;
};

// The text a request value shows in a log line: the value through the
// sensitive-data filter of its category (the path through the URL filter),
// cut and escaped as outside text. The filters' searches have a budget of
// their own, so that a line changes nothing the naming decides.
std::string namingValueLogText(const DataFilterSet& filters, const NamingKey& key, const std::string& value);

}  // namespace agent
}  // namespace zent
