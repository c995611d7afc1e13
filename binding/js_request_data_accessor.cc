/*
 * Answers lookups by category and name on a JavaScript request object, either as one string or as
 * a whole map. Both public lookups treat null arguments as empty text, then go to a map builder
 * for the plural categories or to singleValue for the rest. Path, URL and method have fixed slots,
 * other single values share one keyed cache, and the three maps are filled on first use. Single
 * cookies and the cookie map start from the same cached header text, as single parameters and
 * their map do from the parameter string. Failed reads return early, before the value concerned is
 * cached.
 */
#include "js_request_data_accessor.h"

#include <cstring>

#include "napi_util.h"
#include "property_readers.h"

namespace zent {
namespace agent {

namespace accessor_detail {

namespace {
char lowerByte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upperByte(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

void toLower(std::string& text) {
  for (char& c : text) c = lowerByte(c);
}

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::string::size_type i = 0; i < a.size(); ++i) {
    if (upperByte(a[i]) != upperByte(b[i])) return false;
  }
  return true;
}

}  // namespace accessor_detail

using accessor_detail::equalsIgnoringCase;
using accessor_detail::forEachPair;

namespace {

// The singular categories ask for one value; the plural ones, compared as literals further down,
// ask for a whole map.
const std::string kRequest = "REQUEST";
const std::string kHeader = "HEADER";
const std::string kCookie = "COOKIE";
const std::string kParameter = "PARAMETER";

// The request properties kept in slots: by slot, the lower-cased name they
// are asked for under "REQUEST" and the property read.
constexpr const char* kSlotNames[] = {"path", "url", "method"};
// The index ties this table to kSlotNames and to requestSlots_: "path" is slot 0 and reads
// "parsedPathName". The assertion below checks the lengths only, so a reordering must be made in
// both tables.
constexpr const char* kSlotProperties[] = {"parsedPathName", "url", "method"};
static_assert(sizeof(kSlotNames) / sizeof(kSlotNames[0]) == JSRequestDataAccessor::kRequestSlots &&
                  sizeof(kSlotProperties) / sizeof(kSlotProperties[0]) == JSRequestDataAccessor::kRequestSlots,
              "a name and a property per slot");

// True when `name` lower-cased (ASCII letters only) is `lower`.
bool lowersTo(const char* name, const char* lower) {
  // A name that ends early fails here, because its NUL differs from the expected letter, so the
  // loop does not run past its end. A longer one such as "urls" gets through the loop for "url"
  // and is refused by the final test.
  for (; *lower != '\0'; ++name, ++lower) {
    const char c = *name;
    if (((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c) != *lower) return false;
  }
  return *name == '\0';
}

// The slot of a "REQUEST" name, -1 for a name without one.
int requestSlotOf(const char* name) {
  for (int slot = 0; slot < JSRequestDataAccessor::kRequestSlots; ++slot) {
    if (lowersTo(name, kSlotNames[slot])) return slot;
  }
  return -1;
}

// The NUL keeps the two parts apart: without it "A" + "BC" and "AB" + "C" would share a key.
// Neither part can contain one, since both come from C strings.
std::string cacheKey(const std::string& category, const std::string& lowerName) {
  std::string key;
  key.reserve(category.size() + 1 + lowerName.size());
  key.append(category).push_back('\0');
  key.append(lowerName);
  return key;
}

}  // namespace

RequestDataAccessor JSRequestDataAccessor::lend() { return RequestDataAccessor::lentFrom(*this); }

// For single values the result is true even when nothing was found, with `out` empty; false means
// that a plural category has no entry of that name. Slot names are served first, without building
// a lower-cased copy or a cache key.
bool JSRequestDataAccessor::value(const char* category, const char* name, std::string& out) {
  const char* safeCategory = category != nullptr ? category : "";
  const char* safeName = name != nullptr ? name : "";
  if (std::strcmp(safeCategory, kRequest.c_str()) == 0) {
    const int slot = requestSlotOf(safeName);
    if (slot >= 0) {
      if (!requestProperty(slot, out)) out.clear();
      return true;
    }
  }
  if (std::strcmp(safeCategory, "HEADERS") == 0 || std::strcmp(safeCategory, "COOKIES") == 0 ||
      std::strcmp(safeCategory, "PARAMETERS") == 0) {
    Values values = (*this)(safeCategory, safeName);
    // Map entries are looked up by the name exactly as passed, whereas single values are looked up
    // lower-cased.
    const auto found = values.find(safeName);
    if (found == values.end()) {
      out.clear();
      return false;
    }
    // Moving is possible because operator() returned a copy of the map; the cached one keeps its
    // text.
    out = std::move(found->second);
    return true;
  }
  std::string lowerName(safeName);
  accessor_detail::toLower(lowerName);
  // A failed lookup may leave `out` untouched, so without the clear the caller would get back
  // whatever the string held before.
  if (!singleValue(safeCategory, lowerName, out)) out.clear();
  return true;
}

JSRequestDataAccessor::Values JSRequestDataAccessor::operator()(const char* category, const char* name) {
  const char* safeCategory = category != nullptr ? category : "";
  const char* safeName = name != nullptr ? name : "";
  if (std::strcmp(safeCategory, "HEADERS") == 0) return headers();
  if (std::strcmp(safeCategory, "COOKIES") == 0) return cookies();
  if (std::strcmp(safeCategory, "PARAMETERS") == 0) return parameters();

  std::string lowerName(safeName);
  accessor_detail::toLower(lowerName);
  Values result;
  std::string value;
  if (!singleValue(safeCategory, lowerName, value)) value.clear();
  // The entry keeps the caller's spelling: a lookup of "Host" reads "host" but is stored under
  // "Host".
  result.emplace(safeName, std::move(value));
  return result;
}

bool JSRequestDataAccessor::headersObject(napi_value& out) {
  if (!headersRead_) {
    napi_value headers = nullptr;
    if (!napi::getProperty(env_, request_, "headers", headers)) return false;
    napi_valuetype type = napi_undefined;
    if (!napi::ok(env_, napi_typeof(env_, headers, &type))) return false;
    // The value is kept without a reference, so it is valid only as long as the call that built
    // this accessor.
    headers_ = type == napi_undefined ? nullptr : headers;
    headersRead_ = true;
  }
  out = headers_;
  return true;
}

// Single header lookups, the cookie text and the host name all come through here and share the
// entries under "HEADER". The property is read by its lower-cased name, so the headers object has
// to carry lower-case names. A missing header is cached too, as the "undefined" text, and callers
// must test for it.
bool JSRequestDataAccessor::header(const std::string& lowerName, std::string& out) {
  const std::string key = cacheKey(kHeader, lowerName);
  auto found = values_.find(key);
  if (found != values_.end()) {
    out = found->second;
    return true;
  }
  napi_value headers = nullptr;
  if (!headersObject(headers)) return false;
  if (headers == nullptr) {
    out.assign(napi::kUndefinedText);
  } else if (!napi::readStringProperty(env_, headers, lowerName.c_str(), out)) {
    return false;
  }
  values_.emplace(key, out);
  return true;
}

bool JSRequestDataAccessor::cookieText(std::string& out) {
  if (!header("cookie", out)) return false;
  if (out == napi::kUndefinedText) out.clear();
  return true;
}

bool JSRequestDataAccessor::parameterText(std::string& out) {
  if (!parameterTextRead_) {
    if (!napi::readStringProperty(env_, request_, "parsedParameterString", parameterText_)) return false;
    parameterTextRead_ = true;
  }
  out = parameterText_;
  return true;
}

// The slot is filled only after a successful read, so a failed one is tried again at the next
// call. The index is not checked: callers pass a result of requestSlotOf that is not -1.
bool JSRequestDataAccessor::requestProperty(int slot, std::string& out) {
  RequestSlot& cached = requestSlots_[slot];
  if (!cached.read) {
    if (!napi::readStringProperty(env_, request_, kSlotProperties[slot], out)) return false;
    cached.value = out;
    cached.read = true;
    return true;
  }
  out = cached.value;
  return true;
}

// On false `out` may hold anything, and both callers clear it. Slots are tried before the key is
// built; the shared cache comes next, and JavaScript is read only on a miss.
bool JSRequestDataAccessor::singleValue(const std::string& category, const std::string& lowerName,
                                        std::string& out) {
  if (category == kRequest) {
    const int slot = requestSlotOf(lowerName.c_str());
    if (slot >= 0) return requestProperty(slot, out);
  }
  const std::string key = cacheKey(category, lowerName);
  auto found = values_.find(key);
  if (found != values_.end()) {
    out = found->second;
    return true;
  }
  if (category == kRequest) {
    if (lowerName == "hostname" || lowerName == "port") {
      std::string host;
      if (!header("host", host) || host == napi::kUndefinedText) return false;
      // Tokens of the host split at ":", empty ones dropped.
      const std::size_t wanted = lowerName == "hostname" ? 0 : 1;
      std::size_t index = 0;
      std::string::size_type start = 0;
      // With "example.com:8080" the first pass takes 0 to 11, "example.com", as token 0; the next
      // starts at 12 and takes "8080" as token 1. For "port" on a host without a colon the loop
      // runs out and there is no value.
      while (start <= host.size()) {
        std::string::size_type end = host.find(':', start);
        if (end == std::string::npos) end = host.size();
        if (end > start) {
          if (index == wanted) {
            out.assign(host, start, end - start);
            values_.emplace(key, out);
            return true;
          }
          ++index;
        }
        start = end + 1;
      }
      return false;
    }
    if (!header(lowerName, out)) return false;
    // Other names under "REQUEST" mean a header first and, only when that is missing, a property
    // of the request object itself. The property is read by the lower-cased name, so one with
    // capitals is not reached.
    if (out == napi::kUndefinedText && !napi::readStringProperty(env_, request_, lowerName.c_str(), out)) {
      return false;
    }
    values_.emplace(key, out);
    return true;
  }
  // No store is needed here: header() files the value under the same key that was searched above.
  if (category == kHeader) return header(lowerName, out);
  if (category == kCookie || category == kParameter) {
    std::string text;
    const bool cookie = category == kCookie;
    if (!(cookie ? cookieText(text) : parameterText(text))) return false;
    out.clear();
    // The first match wins and ends the scan: "id=1&ID=2" gives "1" for "id".
    forEachPair(text, cookie ? ';' : '&', [&](const std::string& name, const std::string& value) {
      if (!equalsIgnoringCase(name, lowerName)) return true;
      out = value;
      return false;
    });
    // A name that is absent is stored as empty text and counts as answered, which spares the next
    // lookup the scan.
    values_.emplace(key, out);
    return true;
  }
  // Session attributes and unknown categories have no value.
  return false;
}

const JSRequestDataAccessor::Values& JSRequestDataAccessor::cookies() {
  if (cookiesFilled_) return cookies_;
  std::string text;
  if (!cookieText(text)) return cookies_;
  cookiesFilled_ = true;
  forEachPair(text, ';', [&](const std::string& name, const std::string& value) {
    // A repeated name keeps its last value here, while the single lookup returns the first.
    cookies_[name] = value;
    return true;
  });
  return cookies_;
}

const JSRequestDataAccessor::Values& JSRequestDataAccessor::parameters() {
  if (parametersFilled_) return parameters_;
  std::string text;
  if (!parameterText(text)) return parameters_;
  parametersFilled_ = true;
  // Names keep their case and values stay as written, with no percent-decoding: "q=a%20b" is
  // stored as "a%20b".
  forEachPair(text, '&', [&](const std::string& name, const std::string& value) {
    parameters_[name] = value;
    return true;
  });
  return parameters_;
}

const JSRequestDataAccessor::Values& JSRequestDataAccessor::headers() {
  if (headersFilled_) return headerMap_;
  napi_value headers = nullptr;
  if (!headersObject(headers)) return headerMap_;
  // Set before the names are read, so a failure further down leaves a partial map that later calls
  // return as it is, without another attempt.
  headersFilled_ = true;
  if (headers == nullptr) return headerMap_;
  napi_value names = nullptr;
  std::uint32_t count = 0;
  if (!napi::ok(env_, napi_get_property_names(env_, headers, &names)) ||
      !napi::ok(env_, napi_get_array_length(env_, names, &count))) {
    return headerMap_;
  }
  std::string name;
  std::string value;
  for (std::uint32_t i = 0; i < count; ++i) {
    napi_value nameValue = nullptr;
    napi_value headerValue = nullptr;
    if (!napi::ok(env_, napi_get_element(env_, names, i, &nameValue)) || !napi::readText(env_, nameValue, name) ||
        !napi::ok(env_, napi_get_property(env_, headers, nameValue, &headerValue))) {
      // Stop rather than skip to the next name: a JavaScript error may be pending, and further
      // property reads would fail under it.
      break;
    }
    // A value that is not a string throws the last error; the headers read
    // before it stay.
    if (!napi::readText(env_, headerValue, value)) break;
    headerMap_[name] = value;
  }
  return headerMap_;
}

}  // namespace agent
}  // namespace zent
