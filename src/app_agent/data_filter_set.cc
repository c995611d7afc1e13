/*
 * Loads three kinds of masking filters from JSON text and applies them to names, values, messages
 * and URLs. The constructor installs two defaults; reset parses a configuration, lets one loader
 * per list append to copies of the held vectors, and swaps the copies in at the end. Each pattern
 * goes through compilePattern into an immutable, shared Pattern. The value filters all come down
 * to isFiltered, the message filters to applyMessageFilters, and URLs to rebuildUrl. filterUrl and
 * applyMessageFilters open a RegexOperation before searching, so the searches of one call draw on
 * one budget.
 */
#include "app_agent/data_filter_set.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <utility>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/regex.hpp>

#include "agent/bounded_json.h"
#include "agent/bounded_regex.h"
#include "agent/log.h"
#include "agent/log_rate_limit.h"

namespace zent {
namespace agent {

// These texts are compared exactly with "appliesTo" and "messageType" from the configuration, so
// changing one detaches the filters of existing configurations without an error. The extern
// declarations in the header give these const arrays external linkage.
const char kFilterEnvVars[] = "env-vars";
const char kFilterHttpCookies[] = "http-cookies";
const char kFilterHttpHeaders[] = "http-headers";
const char kFilterHttpParams[] = "http-params";
const char kFilterHttpSessionKey[] = "http-session-key";
const char kFilterUserData[] = "user-data";
const char kFilterThrowable[] = "throwable";
const char kFilterLoggerMessage[] = "logger-message";

// Puts a compiled expression behind the bounded search and replace calls. It has no member that
// changes it after construction, which is what lets copies of a DataFilterSet share it through
// PatternPtr.
class DataFilterSet::Pattern {
 public:
  // Throws boost::regex_error when the text is not a valid expression.
  Pattern(const std::string& text, bool ignoreCase)
      : regex_(text, ignoreCase ? (boost::regex::perl | boost::regex::icase) : boost::regex::perl) {}

  // Searches the text. A search that gives up (text over the length limit,
  // step budget spent, the library's own limits) counts as a match, so that
  // a filter fails closed.
  bool search(const std::string& text) const noexcept {
    // Comparing with kNoMatch, rather than with a match outcome, is what turns a search that gave
    // up into true. Testing for a found match here would let an over-long text pass unmasked.
    return boundedSearch(regex_, text) != RegexOutcome::kNoMatch;
  }

  // Every match replaced by the mask; the whole mask when the search gives up.
  std::string redact(const std::string& text) const {
    std::string out;
    // On kGaveUp the content of out is dropped, since text that was not searched to its end could
    // still hold something to mask.
    if (boundedReplace(regex_, text, kFilteredValueMask, out) == RegexOutcome::kGaveUp) return kFilteredValueMask;
    return out;
  }

 private:
  boost::regex regex_;
};

namespace {

using Tree = boost::property_tree::ptree;

// Thrown while reading when a pattern does not compile; carries the regular
// expression's own message.
struct InvalidPattern : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Turns boost::regex_error into InvalidPattern, so that a bad expression can be told from other
// failures. loadMessageFilters swallows it for a redaction expression; elsewhere it travels up to
// reset and rejects the whole configuration.
DataFilterSet::PatternPtr compilePattern(const std::string& text, bool ignoreCase) {
  try {
    return std::make_shared<const DataFilterSet::Pattern>(text, ignoreCase);
  } catch (const boost::regex_error& e) {
    throw InvalidPattern(e.what());
  }
}

// The property tree takes the key as a path whose steps are separated by dots, so a key passed
// here must not contain one. The fallback stands in for an absent key, not for a key that is
// present with empty text.
std::string readText(const Tree& node, const char* key, const char* fallback) {
  return node.get<std::string>(key, fallback);
}

// One position of a segment list: leading blanks, an optional sign, then the
// leading decimal digits; anything else reads as 0. Large numbers saturate.
std::int64_t readPosition(const std::string& item) {
  // For " -12x" the blank is skipped, the sign sets negative, the digits give 1 and then 12, and
  // the x ends the loop, so the result is -12.
  std::size_t i = 0;
  while (i < item.size() && std::isspace(static_cast<unsigned char>(item[i]))) ++i;
  bool negative = false;
  if (i < item.size() && (item[i] == '+' || item[i] == '-')) negative = item[i++] == '-';
  std::int64_t value = 0;
  for (; i < item.size() && item[i] >= '0' && item[i] <= '9'; ++i) {
    value = value * 10 + (item[i] - '0');
    // Clamping after each digit keeps value at or below 4294967295. The next multiplication by ten
    // then stays far inside 64 bits however many digits follow, and the result fits the 32-bit
    // cast in readPositions.
    if (value > std::numeric_limits<std::uint32_t>::max()) value = std::numeric_limits<std::uint32_t>::max();
  }
  return negative ? -value : value;
}

// The comma-separated positions; false when one of them is not positive
// (the empty items of ",," or of a leading or trailing comma read as 0).
bool readPositions(const std::string& list, std::vector<std::uint32_t>& positions) {
  // "2,5" has its comma at 1: "2" is read, start moves to 2, no further comma is found and "5" is
  // read to the end. For "2," start equals the length, where substr is still valid and yields an
  // empty item. After a false return, positions may hold the items read so far, so the caller has
  // to discard it.
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = list.find(',', start);
    const std::int64_t value = readPosition(list.substr(start, comma == std::string::npos ? comma : comma - start));
    if (value <= 0) return false;
    positions.push_back(static_cast<std::uint32_t>(value));
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// The WARN lines about the filters of one configuration: the first
// kMaxFilterWarnings are written, the rest counted in one last line. Filters
// are read before the node starts, a handful of times at most; the bound
// keeps a configuration of thousands of odd filters from flooding the log.
class FilterWarnings {
 public:
  static constexpr std::size_t kMaxFilterWarnings = 20;

  explicit FilterWarnings(Logger& logger) : logger_(logger) {}
  // Runs when reset leaves its try block, also while an exception unwinds, so the count for a
  // rejected configuration is logged before reset's error line. After 25 warnings, 20 have been
  // written and this line reports 5.
  ~FilterWarnings() {
    if (held_ == 0) return;
    ZENT_LOG(logger_, kChannelAgent, LogLevel::WARN,
             "%1% more warnings about the sensitive data filter configuration were not logged", held_);
  }
  FilterWarnings(const FilterWarnings&) = delete;
  FilterWarnings& operator=(const FilterWarnings&) = delete;

  // A key the filter does not know: it is ignored (a misspelt key leaves
  // its setting at the default, or the filter skipped).
  void unknownKeys(const char* list, std::size_t index, const Tree& filter,
                   std::initializer_list<const char*> known, const char* knownText) {
    for (const auto& entry : filter) {
      const std::string& key = entry.first;
      if (std::any_of(known.begin(), known.end(), [&key](const char* name) { return key == name; })) continue;
      // Known keys are passed over before admit is asked, so they use up none of the limit.
      if (!admit()) continue;
      ZENT_LOG(logger_, kChannelAgent, LogLevel::WARN,
               "Sensitive data filter %1%[%2%]: unknown key \"%3%\" is ignored; the keys of such a filter are %4%",
               list, index, outsideText(key), knownText);
    }
  }

  // A filter that is left out, and why.
  void skipped(const char* list, std::size_t index, const char* reason) {
    if (!admit()) return;
    ZENT_LOG(logger_, kChannelAgent, LogLevel::WARN, "Sensitive data filter %1%[%2%] is skipped: %3%", list, index,
             reason);
  }

 private:
  // Both kinds of warning share this counter. A true result has already taken a slot, so the
  // caller has to log exactly one line for it.
  bool admit() {
    if (written_ < kMaxFilterWarnings) {
      ++written_;
      return true;
    }
    ++held_;
    return false;
  }

  Logger& logger_;
  std::size_t written_ = 0;
  std::size_t held_ = 0;
};

// Ignores case, as the configured data filters do, so DB_PASSWORD and ApiKey both match.
void addDefaultFilters(std::vector<DataFilterSet::DataFilter>& filters) {
  for (const char* pattern : {".*password.*", ".*key.*"}) {
    filters.push_back({kFilterEnvVars, pattern, compilePattern(pattern, true)});
  }
}

void loadDataFilters(const Tree& tree, std::vector<DataFilterSet::DataFilter>& filters, FilterWarnings& warnings) {
  const auto list = tree.get_child_optional("dataFilters");
  if (!list) return;
  // This pass has to finish before the second loop appends anything. Clearing at the moment the
  // "env-vars" entry is reached would also drop the entries of the same list that came before it.
  // The clear takes held filters of other categories with it.
  for (const auto& child : *list) {
    if (readText(child.second, "appliesTo", "") == kFilterEnvVars) {
      filters.clear();
      break;
    }
  }
  std::size_t index = 0;
  for (const auto& child : *list) {
    // Counted before the checks, so a skipped entry still takes a number and the index in a
    // warning is the entry's zero-based place in the JSON list.
    const std::size_t at = index++;
    warnings.unknownKeys("dataFilters", at, child.second, {"appliesTo", "matchPattern"}, "appliesTo, matchPattern");
    std::string appliesTo = readText(child.second, "appliesTo", "");
    if (appliesTo.empty()) {
      warnings.skipped("dataFilters", at, "it names no category (\"appliesTo\")");
      continue;
    }
    std::string pattern = readText(child.second, "matchPattern", "");
    // An InvalidPattern thrown here ends the whole load. A skipped entry does not get this far, so
    // its pattern cannot reject the configuration.
    auto compiled = compilePattern(pattern, true);
    filters.push_back({std::move(appliesTo), std::move(pattern), std::move(compiled)});
  }
}

void loadUrlFilters(const Tree& tree, std::vector<DataFilterSet::UrlFilter>& filters, FilterWarnings& warnings) {
  const auto list = tree.get_child_optional("urlFilters");
  if (!list) return;
  std::size_t index = 0;
  for (const auto& child : *list) {
    const std::size_t at = index++;
    warnings.unknownKeys("urlFilters", at, child.second, {"delimiter", "segment", "matchPattern", "paramPattern"},
                         "delimiter, segment, matchPattern, paramPattern");
    DataFilterSet::UrlFilter filter;
    // An absent delimiter means "/", while one given as empty text stays empty, and splitAny then
    // treats the path as a single segment.
    filter.delimiter = readText(child.second, "delimiter", "/");
    const std::string segment = readText(child.second, "segment", "");
    if (segment.empty()) {
      warnings.skipped("urlFilters", at, "it names no segment positions (\"segment\")");
      continue;
    }
    // The positions go straight into the filter. A partly filled list does not survive a failure,
    // because filter is local to this iteration and continue drops it.
    if (!readPositions(segment, filter.segments)) {
      warnings.skipped("urlFilters", at, "its \"segment\" list holds a position that is not a positive number");
      continue;
    }
    filter.matchPattern = readText(child.second, "matchPattern", "");
    filter.paramPattern = readText(child.second, "paramPattern", "");
    // Both expressions respect case, unlike those of the data filters, and a failure to compile
    // either one rejects the configuration.
    filter.match = compilePattern(filter.matchPattern, false);
    filter.paramMatch = compilePattern(filter.paramPattern, false);
    filters.push_back(std::move(filter));
  }
}

void loadMessageFilters(const Tree& tree, std::vector<DataFilterSet::MessageFilter>& filters,
                        FilterWarnings& warnings) {
  const auto list = tree.get_child_optional("messageFilters");
  if (!list) return;
  std::size_t index = 0;
  for (const auto& child : *list) {
    const std::size_t at = index++;
    warnings.unknownKeys("messageFilters", at, child.second, {"messageType", "matchPattern", "redactionRegex"},
                         "messageType, matchPattern, redactionRegex");
    DataFilterSet::MessageFilter filter;
    filter.messageType = readText(child.second, "messageType", "");
    if (filter.messageType.empty()) {
      warnings.skipped("messageFilters", at, "it names no message type (\"messageType\")");
      continue;
    }
    filter.matchPattern = readText(child.second, "matchPattern", "");
    filter.redactionRegex = readText(child.second, "redactionRegex", "");
    // Compiled outside the try below, so a bad match pattern rejects the configuration: the filter
    // could not tell which messages it applies to. A bad redaction expression still has masking of
    // the whole message to fall back on.
    filter.match = compilePattern(filter.matchPattern, false);
    if (!filter.redactionRegex.empty()) {
      // An invalid redaction expression leaves the filter masking the whole
      // message (redaction stays empty while redactionRegex is not).
      try {
        filter.redaction = compilePattern(filter.redactionRegex, false);
      } catch (const InvalidPattern&) {
      }
    }
    filters.push_back(std::move(filter));
  }
}

// Splits at every character that occurs in separators; n separators give
// n + 1 pieces, empty ones included. When separatorsFound is given, it
// receives the separator that ended each piece but the last.
std::vector<std::string> splitAny(const std::string& text, const std::string& separators,
                                  std::string* separatorsFound = nullptr) {
  // "a/b.c" with the separators "/." gives "a", "b" and "c", and separatorsFound receives "/.".
  // rebuildUrl relies on this pairing: separator i - 1 stands before piece i. Even an empty text
  // gives one empty piece, so the result has at least one element.
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = separators.empty() ? std::string::npos : text.find_first_of(separators, start);
    if (at == std::string::npos) {
      pieces.emplace_back(text, start);
      return pieces;
    }
    pieces.emplace_back(text, start, at - start);
    if (separatorsFound) separatorsFound->push_back(text[at]);
    start = at + 1;
  }
}

// The URL rebuilt by the filter, or false when its selected segments do not
// match.
bool rebuildUrl(const DataFilterSet::UrlFilter& filter, const std::string& url, std::string& out) {
  const std::size_t question = url.find('?');
  // In "/a/b?x=1?y" the first "?" is at 4 and the second at 8, so path becomes "/a/b" and query,
  // with length 8 - 4 - 1, becomes "x=1". Without a "?" the npos length takes the whole URL as
  // path.
  std::string path = url.substr(0, question);
  std::string query;
  if (question != std::string::npos) {
    const std::size_t second = url.find('?', question + 1);
    query = url.substr(question + 1, second == std::string::npos ? second : second - question - 1);
  }

  const std::size_t first = path.find_first_not_of('/');
  path = first == std::string::npos ? std::string() : path.substr(first, path.find_last_not_of('/') - first + 1);
  std::string separators;
  const std::vector<std::string> segments = splitAny(path, filter.delimiter, &separators);

  std::string selected;
  for (const std::uint32_t position : filter.segments) {
    // The delimiter goes in once selected holds text. With the path "a/b" and the delimiter "/",
    // positions 1,9 select "a/", since 9 adds the delimiter but no segment, while 9,1 select just
    // "a". A matchPattern has to be written for this joined text.
    if (!selected.empty()) selected += filter.delimiter;
    if (position <= segments.size()) selected += segments[position - 1];
  }
  // Returns before out is touched, so filterUrl can hand the same buffer to the next filter.
  if (!filter.match->search(selected)) return false;

  // The path keeps its own separators; only the chosen segments change.
  out.assign(1, '/');
  std::size_t next = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += separators[i - 1];
    if (next < filter.segments.size() && filter.segments[next] == i + 1) {
      out += kFilteredValueMask;
      ++next;
    } else {
      out += segments[i];
    }
  }

  // A "?" with nothing behind it, as in "/a?", is not written back.
  if (!query.empty()) {
    out += '?';
    const std::vector<std::string> parameters = splitAny(query, "&");
    for (std::size_t i = 0; i < parameters.size(); ++i) {
      if (i > 0) out += '&';
      const std::string& parameter = parameters[i];
      const std::size_t equals = parameter.find('=');
      if (equals == std::string::npos) {
        out += parameter;
        continue;
      }
      const std::string name = parameter.substr(0, equals);
      const std::size_t end = parameter.find('=', equals + 1);
      out += name;
      out += '=';
      // The name decides, not the value. In "a=b=c" equals is 1 and end is 3, so an unmasked value
      // has length 3 - 1 - 1 and is "b".
      if (filter.paramMatch->search(name)) {
        out += kFilteredValueMask;
      } else {
        out.append(parameter, equals + 1, end == std::string::npos ? end : end - equals - 1);
      }
    }
  }

  // out was started with "/" whatever the input looked like. For "a/b" or "?x=1" that slash was
  // not in the URL and is taken off again.
  if (!out.empty() && out[0] == '/' && (url.empty() || url[0] != '/')) out.erase(0, 1);
  return true;
}

}  // namespace

// The logger is kept as a plain pointer, so it has to outlive this set and its copies.
DataFilterSet::DataFilterSet(Logger& logger) : logger_(&logger), regexWarnings_(std::make_shared<LogRateLimit>()) {
  addDefaultFilters(dataFilters_);
}

// A copy has filter vectors of its own and shares the compiled patterns, the rate limit and the
// logger, so reset on a copy leaves the source's filters as they are.
DataFilterSet::DataFilterSet(const DataFilterSet&) = default;
DataFilterSet& DataFilterSet::operator=(const DataFilterSet&) = default;
DataFilterSet::~DataFilterSet() = default;

bool DataFilterSet::reset(const std::string& configuration) {
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::TRACE, "Reset filter config: %1%", configuration);
  try {
    Tree tree;
    // With an empty configuration the tree stays empty, the loaders find no lists, and the call
    // succeeds with the filters unchanged.
    if (!configuration.empty()) readBoundedJson(configuration, tree);
    FilterWarnings warnings(*logger_);
    // Read into copies; they replace the lists only when everything was read.
    std::vector<DataFilter> dataFilters = dataFilters_;
    std::vector<UrlFilter> urlFilters = urlFilters_;
    std::vector<MessageFilter> messageFilters = messageFilters_;
    loadDataFilters(tree, dataFilters, warnings);
    loadUrlFilters(tree, urlFilters, warnings);
    loadMessageFilters(tree, messageFilters, warnings);
    // Swapping these vectors only exchanges their buffers and cannot throw, so the three lists
    // change together. Everything that can fail while reading has to stay above this line.
    dataFilters_.swap(dataFilters);
    urlFilters_.swap(urlFilters);
    messageFilters_.swap(messageFilters);
    return true;
  } catch (const boost::property_tree::json_parser_error& e) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::ERROR, "Error initializing sensitive data filtering %1%", e.what());
  } catch (const InvalidPattern& e) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::ERROR, "Error initializing sensitive data filtering %1%", e.what());
  } catch (...) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::ERROR, "Error initializing sensitive data filtering");
  }
  return false;
}

// The caller has to keep the result in a named local for the whole operation. An unnamed temporary
// would be destroyed at once, and the searches after it would not share its budget.
RegexOperation DataFilterSet::openOperation() const {
  return RegexOperation(*logger_, *regexWarnings_, "the sensitive-data filters");
}

// The category is compared first, so expressions of other categories cost no search steps, and the
// first match ends the scan.
bool DataFilterSet::isFiltered(const std::string& category, const std::string& name) const {
  for (const DataFilter& filter : dataFilters_) {
    if (filter.appliesTo == category && filter.match->search(name)) return true;
  }
  return false;
}

std::string DataFilterSet::filterValue(const std::string& category, const std::string& name,
                                       const std::string& value) const {
  return isFiltered(category, name) ? std::string(kFilteredValueMask) : value;
}

// A filtered number looks the same as a collected 0, and a filtered boolean the same as false. A
// caller that must tell them apart has to ask isFiltered.
std::int32_t DataFilterSet::filterNumber(const std::string& category, const std::string& name,
                                         std::int32_t value) const {
  return isFiltered(category, name) ? 0 : value;
}

std::uint32_t DataFilterSet::filterNumber(const std::string& category, const std::string& name,
                                          std::uint32_t value) const {
  return isFiltered(category, name) ? 0u : value;
}

double DataFilterSet::filterNumber(const std::string& category, const std::string& name, double value) const {
  return isFiltered(category, name) ? 0.0 : value;
}

bool DataFilterSet::filterBoolean(const std::string& category, const std::string& name, bool value) const {
  return isFiltered(category, name) ? false : value;
}

// This wrapper and those after it fix the category, so callers need not spell it; a misspelt one
// would equal no filter's appliesTo and let the value through.
std::string DataFilterSet::filterEnvVar(const std::string& name, const std::string& value) const {
  return filterValue(kFilterEnvVars, name, value);
}
std::string DataFilterSet::filterCookie(const std::string& name, const std::string& value) const {
  return filterValue(kFilterHttpCookies, name, value);
}
std::string DataFilterSet::filterHeader(const std::string& name, const std::string& value) const {
  return filterValue(kFilterHttpHeaders, name, value);
}
std::string DataFilterSet::filterParam(const std::string& name, const std::string& value) const {
  return filterValue(kFilterHttpParams, name, value);
}
std::string DataFilterSet::filterSessionKey(const std::string& name, const std::string& value) const {
  return filterValue(kFilterHttpSessionKey, name, value);
}
std::string DataFilterSet::filterUserData(const std::string& name, const std::string& value) const {
  return filterValue(kFilterUserData, name, value);
}
bool DataFilterSet::isUserDataFiltered(const std::string& name) const { return isFiltered(kFilterUserData, name); }

// The order of the filters matters, since the first one that applies ends the scan. A filter that
// masks whole messages hides a redacting filter behind it for the messages both match.
std::string DataFilterSet::applyMessageFilters(const std::string& messageType, const std::string& message) const {
  try {
    if (messageFilters_.empty()) return message;
    // Not read again: its lifetime is its use, keeping one budget open over the match searches and
    // the redaction. It is opened after the empty check, so a set without message filters skips
    // that work.
    const RegexOperation searches = openOperation();
    for (const MessageFilter& filter : messageFilters_) {
      if (filter.messageType != messageType || !filter.match->search(message)) continue;
      // redactionRegex is empty when no redaction was configured; redaction alone is empty when
      // its expression did not compile. Both give the full mask, and the test keeps the redact
      // call from using an empty pointer.
      if (filter.redactionRegex.empty() || !filter.redaction) return kFilteredValueMask;
      return filter.redaction->redact(message);
    }
    return message;
  } catch (...) {
    // Failures such as running out of memory end here. Returning message instead would let
    // unfiltered text out.
    return kFilteredValueMask;
  }
}

std::string DataFilterSet::filterThrowable(const std::string& message) const {
  return applyMessageFilters(kFilterThrowable, message);
}
std::string DataFilterSet::filterLoggerMessage(const std::string& message) const {
  return applyMessageFilters(kFilterLoggerMessage, message);
}

std::string DataFilterSet::filterUrl(const std::string& url) const {
  try {
    if (urlFilters_.empty()) return url;
    const RegexOperation searches = openOperation();
    std::string out;
    for (const UrlFilter& filter : urlFilters_) {
      // Each filter tried gets the original URL, and the first match returns, so the masking of
      // two matching filters is not combined.
      if (rebuildUrl(filter, url, out)) return out;
    }
    return url;
  } catch (...) {
    return kFilteredValueMask;
  }
}

}  // namespace agent
}  // namespace zent
