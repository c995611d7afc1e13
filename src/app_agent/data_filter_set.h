#pragma once

// The sensitive-data filters every collected name, value, message and URL
// passes through before it leaves the process.
//
// The set is configured from the JSON filter configuration before the node
// starts and only read afterwards; all operations run on the host's
// JavaScript thread and the set takes no lock. Every pattern is compiled once,
// when it is read; compiled patterns are immutable and shared between copies.
//
// A filter fails closed: when a search gives up (agent/bounded_regex.h: a
// text longer than the length limit, a search past its step budget or its
// operation's, or the engine's own limits), the filter counts as matching and
// the value is masked; a redaction that gives up masks the whole message. No
// exception leaves a filter operation.
//
// filterUrl and the message filters are operations of their own, whose
// searches share one budget; the filters of single values take their steps
// from the operation open on the thread, such as one that a caller filtering
// a whole set of values opens with openOperation.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/bounded_regex.h"
#include "agent/constants.h"
#include "agent/logger.h"

namespace zent {
namespace agent {

// A filtered value reads kFilteredValueMask (agent/constants.h).

// Filter categories.
extern const char kFilterEnvVars[];         // "env-vars"
extern const char kFilterHttpCookies[];     // "http-cookies"
extern const char kFilterHttpHeaders[];     // "http-headers"
extern const char kFilterHttpParams[];      // "http-params"
extern const char kFilterHttpSessionKey[];  // "http-session-key"
extern const char kFilterUserData[];        // "user-data"
extern const char kFilterThrowable[];       // "throwable"
extern const char kFilterLoggerMessage[];   // "logger-message"

class DataFilterSet {
 public:
  // A regular expression compiled once; defined in the source file so that
  // Boost.Regex stays out of this header.
  class Pattern;
  using PatternPtr = std::shared_ptr<const Pattern>;

  // A value whose name matches the pattern (searched, ignoring case) is
  // masked when it is filtered under this category (compared exactly).
  struct DataFilter {
    std::string appliesTo;
    std::string matchPattern;
    PatternPtr match;
  };

  // A message of this type (compared exactly) that matches the pattern is
  // masked whole, or only where the redaction expression matches.
  struct MessageFilter {
    std::string messageType;
    std::string matchPattern;
    std::string redactionRegex;
    PatternPtr match;
    PatternPtr redaction;  // empty when redactionRegex is empty or invalid
  };

  // In a URL whose selected path segments match the path pattern, those
  // segments, and the values of the query parameters whose names match the
  // parameter pattern, are masked.
  struct UrlFilter {
    std::string delimiter;                // every character separates segments
    std::vector<std::uint32_t> segments;  // positions from 1, as written
    std::string matchPattern;
    std::string paramPattern;
    PatternPtr match;
    PatternPtr paramMatch;
  };

  // A set holding the two default filters: "env-vars" values whose names
  // contain "password" or "key".
  explicit DataFilterSet(Logger& logger);
  DataFilterSet(const DataFilterSet&);
  DataFilterSet& operator=(const DataFilterSet&);
  ~DataFilterSet();

  // Reads the JSON configuration ("dataFilters", "urlFilters",
  // "messageFilters"; an empty text reads as "{}") and appends its filters
  // behind those held; a data filter for "env-vars" in it first removes the
  // data filters held. All or nothing: on invalid JSON or an invalid pattern
  // it logs the error and returns false, and the set stays as it was. A key
  // a filter does not know (a misspelt "segment", say) and a filter left out
  // for want of its category, message type or segment positions each get a
  // WARN line (at most a few per configuration, then their count).
  bool reset(const std::string& configuration);

  // The value, or "****" when a data filter of the category matches the name.
  std::string filterValue(const std::string& category, const std::string& name, const std::string& value) const;
  // The value, or the zero of its type when filtered.
  std::int32_t filterNumber(const std::string& category, const std::string& name, std::int32_t value) const;
  std::uint32_t filterNumber(const std::string& category, const std::string& name, std::uint32_t value) const;
  double filterNumber(const std::string& category, const std::string& name, double value) const;
  bool filterBoolean(const std::string& category, const std::string& name, bool value) const;
  // True when a data filter of the category matches the name.
  bool isFiltered(const std::string& category, const std::string& name) const;

  std::string filterEnvVar(const std::string& name, const std::string& value) const;
  std::string filterCookie(const std::string& name, const std::string& value) const;
  std::string filterHeader(const std::string& name, const std::string& value) const;
  std::string filterParam(const std::string& name, const std::string& value) const;
  std::string filterSessionKey(const std::string& name, const std::string& value) const;
  std::string filterUserData(const std::string& name, const std::string& value) const;
  bool isUserDataFiltered(const std::string& name) const;

  // The message masked by the first message filter of the type that matches
  // it: "****" for all of it, or each match of the filter's redaction
  // expression replaced by "****" (all of it when that expression is invalid).
  std::string applyMessageFilters(const std::string& messageType, const std::string& message) const;
  std::string filterThrowable(const std::string& message) const;
  std::string filterLoggerMessage(const std::string& message) const;

  // The URL rebuilt by the first URL filter whose selected path segments
  // match, with those segments and the matching parameters' values masked;
  // unchanged when no filter matches. The selected text joins the chosen
  // segments with the whole delimiter text. In the rebuilt URL the path loses
  // its outer slashes and keeps the separators between its segments, with a
  // leading "/" when the URL had one; a parameter keeps its name and "=" and
  // its value up to a further "=", a parameter without "=" is written back as
  // it came, and text after a second "?" is dropped.
  std::string filterUrl(const std::string& url) const;

  // Opens the budget of one filtering operation on this thread: the filter
  // calls made while it lives share its steps (see agent/bounded_regex.h).
  RegexOperation openOperation() const;

  const std::vector<DataFilter>& dataFilters() const { return dataFilters_; }
  const std::vector<UrlFilter>& urlFilters() const { return urlFilters_; }
  const std::vector<MessageFilter>& messageFilters() const { return messageFilters_; }

 private:
  Logger* logger_;
  // Shared by copies, as the logger is.
  std::shared_ptr<LogRateLimit> regexWarnings_;
  std::vector<DataFilter> dataFilters_;
  std::vector<UrlFilter> urlFilters_;
  std::vector<MessageFilter> messageFilters_;
};

}  // namespace agent
}  // namespace zent
