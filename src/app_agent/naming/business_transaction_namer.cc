/*
 * Tests HTTP match conditions against a request and derives the name part that a rule's action
 * asks for. Conditions are prepared once into matchers, and matchHttp then reads each needed value
 * through the accessor. For naming, resolveNamingKeys builds a short-lived namer, collects the
 * value it asks for and hands it back to nameFromUri. Both steps pick the key through namingKeyOf,
 * so the value fetched is the value used. Paths are cut into views and rebuilt by joinUriSegments.
 */
#include "app_agent/naming/business_transaction_namer.h"

#include <algorithm>

#include "Config.pb.h"
#include "Instrumentation.pb.h"
#include "agent/log.h"
#include "app_agent/data_filter_set.h"

namespace zent {
namespace agent {

// The extern declarations in the header give these constants external linkage; a const at
// namespace scope would otherwise be private to this file.
const char kNamingKeyPath[] = "PATH";
const char kNamingKeyMethod[] = "METHOD";
const char kNamingCategoryRequest[] = "REQUEST";

namespace {

namespace pbc = ::zentrovalis::pb::Config;

// These singular categories ask the accessor for one value by key. matchHttp uses the plural ones,
// such as "HEADERS", to get a whole map.
const char kCategoryHeader[] = "HEADER";
const char kCategoryCookie[] = "COOKIE";
const char kCategorySessionAttribute[] = "SESSION_ATTRIBUTE";
const char kCategoryParameter[] = "PARAMETER";

// The single value the accessor gives for (category, key), or the empty text.
std::string singleValue(const RequestDataAccessor& accessor, const char* category, const char* key) {
  // The result is held in a local, so the found text can be moved out of it. An absent value and
  // an empty one look the same to the caller, and matchHttp fails the condition for both.
  auto values = accessor(category, key);
  auto it = values.find(key);
  return it == values.end() ? std::string() : std::move(it->second);
}

// One ignoreCase flag governs both the name and the value of an item. A part that is not set keeps
// its default matcher, which matchNameValues skips by testing hasName and hasValue first.
std::vector<NameValueMatcher> prepareItems(
    const ::google::protobuf::RepeatedPtrField<pbc::NameValueMatch>& items, bool ignoreCase, Logger* logger) {
  std::vector<NameValueMatcher> out;
  out.reserve(static_cast<std::size_t>(items.size()));
  for (const auto& item : items) {
    NameValueMatcher m;
    m.hasName = item.has_name();
    m.hasValue = item.has_value();
    if (m.hasName) m.name = StringMatcher(item.name(), ignoreCase, logger);
    if (m.hasValue) m.value = StringMatcher(item.value(), ignoreCase, logger);
    out.push_back(std::move(m));
  }
  return out;
}

// The key the configuration names by, the first option that applies; false
// when it names by none.
bool namingKeyOf(const NamingConfiguration& c, NamingKey& key) {
  // The order of the branches is the precedence. With usehttpmethod true and headername "X-Id",
  // the key is REQUEST/METHOD and the header is ignored. Segments count by presence, even with a
  // count of zero, while the names count when they are not empty.
  if (c.usehttpmethod()) {
    key = {kNamingCategoryRequest, kNamingKeyMethod};
  } else if (c.has_segments()) {
    key = {kNamingCategoryRequest, kNamingKeyPath};
  } else if (!c.headername().empty()) {
    key = {kCategoryHeader, c.headername()};
  } else if (!c.cookiename().empty()) {
    key = {kCategoryCookie, c.cookiename()};
  } else if (!c.sessionattributename().empty()) {
    key = {kCategorySessionAttribute, c.sessionattributename()};
  } else if (!c.parametername().empty()) {
    key = {kCategoryParameter, c.parametername()};
  } else {
    return false;
  }
  return true;
}

}  // namespace

// The operation object stays alive until the return, so the filter calls below run while it is
// open.
std::string namingValueLogText(const DataFilterSet& filters, const NamingKey& key, const std::string& value) {
  // Steps of its own: what a TRACE line shows takes nothing from the naming.
  const RegexOperation searches = filters.openOperation();
  const std::string& category = key.first;
  if (category == kCategoryHeader) return outsideText(filters.filterHeader(key.second, value));
  if (category == kCategoryCookie) return outsideText(filters.filterCookie(key.second, value));
  if (category == kCategoryParameter) return outsideText(filters.filterParam(key.second, value));
  if (category == kCategorySessionAttribute) return outsideText(filters.filterSessionKey(key.second, value));
  if (category == kNamingCategoryRequest && key.second == kNamingKeyPath) return outsideText(filters.filterUrl(value));
  // The request method ends up here: it has no filter of its own and is just cut and escaped.
  return outsideText(value);
}

CompiledMatchCondition::CompiledMatchCondition(const NamingMatchCondition& condition, Logger* logger) {
  isHttp = condition.type() == pbc::MatchCondition::HTTP;
  // The remaining fields keep their defaults here, and matchHttp tests isHttp before it looks at
  // them.
  if (!isHttp) return;
  const pbc::HttpMatch& h = condition.httpmatch();
  hasUri = h.has_uri();
  if (hasUri) uri = StringMatcher(h.uri(), false, logger);
  hasMethod = h.has_httpmethod();
  // The enum value is kept as its name, because matchHttp compares it with the method text of the
  // request. That comparison is exact, so "get" does not equal "GET".
  if (hasMethod) method = pbc::HttpMethod_Name(h.httpmethod());
  hasPort = h.has_port();
  if (hasPort) port = StringMatcher(h.port(), false, logger);
  hasHostName = h.has_hostname();
  if (hasHostName) hostName = StringMatcher(h.hostname(), false, logger);
  parameters = prepareItems(h.parameters(), false, logger);
  cookies = prepareItems(h.cookies(), false, logger);
  headers = prepareItems(h.headers(), true, logger);
}

BusinessTransactionNamer::BusinessTransactionNamer(Logger& logger, const NamingConfiguration& namingConfiguration)
    : logger_(logger), namingConfiguration_(namingConfiguration) {}

bool BusinessTransactionNamer::requiredNamingKeys(NamingKeys& keys) const {
  NamingKey key;
  // The result reads as "nothing is required", so true goes with an untouched list and false with
  // one appended key.
  if (!namingKeyOf(namingConfiguration_, key)) return true;
  keys.push_back(std::move(key));
  return false;
}

std::string BusinessTransactionNamer::nameFromUri(const std::string& /*entryPointType*/,
                                                  const NamingValues& values) const {
  NamingKey key;
  if (!namingKeyOf(namingConfiguration_, key)) return std::string();
  const auto it = values.find(key.second);
  if (it == values.end()) return std::string();
  // Category and key are tested together: a header that happens to be named "PATH" has category
  // HEADER, and its value is returned whole instead of being cut into segments.
  if (key.first == kNamingCategoryRequest && key.second == kNamingKeyPath) {
    if (!ZENT_CHECK(logger_, namingConfiguration_.has_segments(), "No segments in naming configuration")) {
      return std::string();
    }
    return joinUriSegments(namingConfiguration_.segments(), it->second);
  }
  return it->second;
}

bool BusinessTransactionNamer::matchHttp(const CompiledMatchCondition& c, const RequestDataAccessor& accessor) {
  if (!c.isHttp) return false;
  // Stays false when no part is set, so an empty HTTP condition matches no request instead of
  // every one.
  bool tested = false;
  if (c.hasUri) {
    tested = true;
    const std::string value = singleValue(accessor, kNamingCategoryRequest, kNamingKeyPath);
    // The empty test comes first, so a missing path fails even where the matcher would accept an
    // empty text.
    if (value.empty() || !c.uri.matches(value)) return false;
  }
  if (c.hasMethod) {
    tested = true;
    const std::string value = singleValue(accessor, kNamingCategoryRequest, kNamingKeyMethod);
    if (value.empty() || value != c.method) return false;
  }
  if (c.hasPort) {
    tested = true;
    const std::string value = singleValue(accessor, kNamingCategoryRequest, "PORT");
    if (value.empty() || !c.port.matches(value)) return false;
  }
  if (c.hasHostName) {
    tested = true;
    const std::string value = singleValue(accessor, kNamingCategoryRequest, "HOSTNAME");
    if (value.empty() || !c.hostName.matches(value)) return false;
  }
  if (!c.parameters.empty()) {
    tested = true;
    if (!matchNameValues(c.parameters, "PARAMETERS", accessor)) return false;
  }
  if (!c.cookies.empty()) {
    tested = true;
    if (!matchNameValues(c.cookies, "COOKIES", accessor)) return false;
  }
  if (!c.headers.empty()) {
    tested = true;
    if (!matchNameValues(c.headers, "HEADERS", accessor)) return false;
  }
  return tested;
}

bool BusinessTransactionNamer::matchNameValues(const std::vector<NameValueMatcher>& items, const char* category,
                                               const RequestDataAccessor& accessor) {
  // The empty key asks for the whole map, which is read once for all items. Items are checked
  // independently, so one entry may satisfy several. An item with neither name nor value accepts
  // any entry, yet still fails on an empty map.
  const auto entries = accessor(category, "");
  for (const NameValueMatcher& item : items) {
    const bool satisfied = std::any_of(entries.begin(), entries.end(), [&item](const auto& entry) {
      return (!item.hasName || item.name.matches(entry.first)) && (!item.hasValue || item.value.matches(entry.second));
    });
    if (!satisfied) return false;
  }
  return true;
}

std::string BusinessTransactionNamer::resolveNamingKeys(Logger& logger, const DataFilterSet& filters,
                                                        const NamingAction& action,
                                                        const RequestDataAccessor& accessor,
                                                        const std::string& entryPointType) {
  // Both the action type and the presence of the request-data split are required before the nested
  // message is used.
  if (action.type() != pbc::Action::HTTP_SPLIT || !action.httpsplit().has_httpsplitonreqdata()) return std::string();
  // The namer keeps a reference into the action, which outlives it within this call.
  const BusinessTransactionNamer namer(logger, action.httpsplit().httpsplitonreqdata());
  NamingKeys keys;
  namer.requiredNamingKeys(keys);
  NamingValues values;
  for (const NamingKey& key : keys) {
    ZENT_LOG(logger, kChannelAgent, LogLevel::TRACE, "requiring key %1%/%2% for naming", key.first,
             outsideText(key.second));
    auto found = accessor(key.first.c_str(), key.second.c_str());
    const auto it = found.find(key.second);
    const bool present = it != found.end();
    // Stored just when the key was found, even with an empty value, because the size comparison
    // below takes the number of stored values as the number of keys found.
    if (present) values[key.second] = it->second;
    ZENT_LOG(logger, kChannelAgent, LogLevel::TRACE, "value associated with key is '%1%'",
             present ? namingValueLogText(filters, key, it->second) : std::string());
  }
  // A configuration that names by nothing also passes, with zero keys and zero values, and
  // nameFromUri then gives the empty text.
  if (values.size() == keys.size()) return namer.nameFromUri(entryPointType, values);
  ZENT_LOG(logger, kChannelAgent, LogLevel::TRACE, "unsatisfiable action requiring %1% keys, only %2% keys found",
           keys.size(), values.size());
  return std::string();
}

// The views point into the caller's text, which must outlive them. For "/shop//cart/" the result
// is "shop" and "cart": the leading, doubled and trailing slashes leave empty pieces, which are
// dropped.
std::vector<std::string_view> BusinessTransactionNamer::splitUriSegments(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    // Without a further slash the rest is the last segment; start then moves past the end and the
    // loop stops.
    if (end == std::string_view::npos) end = path.size();
    if (end > start) segments.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return segments;
}

std::string BusinessTransactionNamer::joinUriSegments(const UriSegments& segments, std::string_view path) {
  const auto parts = splitUriSegments(path);
  const std::size_t n = parts.size();
  std::string out;
  out.reserve(path.size() + 1);
  switch (segments.type()) {
    case UriSegments::FIRST:
    case UriSegments::LAST: {
      const std::int32_t wanted = segments.numsegments();
      // Clamping to n keeps n - count from wrapping below zero and the loop within parts. For
      // "/a/b/c" and LAST with 2, count is 2 and first is 1, which builds "/b/c/" and finally
      // "/b/c".
      const std::size_t count = (wanted < 0 || static_cast<std::size_t>(wanted) > n) ? n
                                                                                      : static_cast<std::size_t>(wanted);
      const std::size_t first = segments.type() == UriSegments::FIRST ? 0 : n - count;
      out.push_back('/');
      for (std::size_t i = first; i < first + count; ++i) {
        out.append(parts[i].data(), parts[i].size());
        out.push_back('/');
      }
      break;
    }
    case UriSegments::SELECTED:
      for (const std::int32_t k : segments.selectedsegments()) {
        // Order and repeats follow the configuration: for "/a/b/c", the selection 3, 1, 9 gives
        // "ca". Testing k >= 1 first keeps zero and negative numbers away from the unsigned cast
        // and the index.
        if (k >= 1 && static_cast<std::size_t>(k) <= n) out.append(parts[k - 1].data(), parts[k - 1].size());
      }
      break;
    default:
      break;
  }
  // A lone "/" survives, so FIRST or LAST with a count of zero, or a path without segments, gives
  // "/" and not an empty name.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace agent
}  // namespace zent
