#pragma once

// The request-data accessor over a JavaScript request object: naming rules,
// EUM rules and HTTP data collection read the request's path, URL, method,
// host, headers, cookies and parameters through it. Valid only during the
// NodeAgent method that built it (it holds a value of that call). JavaScript
// thread only.

#include <node_api.h>

#include <string>
#include <unordered_map>

#include "app_agent/request_data_accessor.h"

namespace zent {
namespace agent {

class JSRequestDataAccessor final : public RequestDataSource {
 public:
  using Values = RequestValues;
  // The request's path, URL and method are kept apart from the other
  // single values.
  static constexpr int kRequestSlots = 3;

  // `request` must be an object (the caller puts an empty one in place of
  // anything else).
  JSRequestDataAccessor(napi_env env, napi_value request) : env_(env), request_(request) {}
  JSRequestDataAccessor(const JSRequestDataAccessor&) = delete;
  JSRequestDataAccessor& operator=(const JSRequestDataAccessor&) = delete;

  // "HEADERS", "COOKIES", "PARAMETERS": the whole map (name ignored).
  // Any other category: {name as passed -> the single value, or empty}.
  // Every source is read from JavaScript at most once per accessor. A failed
  // read leaves the JavaScript error pending and answers what was read.
  Values operator()(const char* category, const char* name);
  Values values(const char* category, const char* name) override { return (*this)(category, name); }
  // What operator() answers under `name`, read the same way and sharing the
  // same caches, without building the map for a single value.
  bool value(const char* category, const char* name, std::string& out) override;

  // This accessor, lent to an agent operation without copying it: every
  // operation of one call shares the caches.
  RequestDataAccessor lend();

 private:
  // request.headers: null when undefined (an empty object stands in); false
  // after throwing.
  bool headersObject(napi_value& out);
  // The header of a lower-cased name, "undefined" when missing; cached.
  // False after throwing.
  bool header(const std::string& lowerName, std::string& out);
  // The cookie header, "undefined" read as empty.
  bool cookieText(std::string& out);
  // request.parsedParameterString as text; cached.
  bool parameterText(std::string& out);
  // The single value of (category, lowerName); false when nothing is
  // stored for it.
  bool singleValue(const std::string& category, const std::string& lowerName, std::string& out);
  // The request property of a slot as text; cached once read without
  // failing.
  bool requestProperty(int slot, std::string& out);

  const Values& cookies();
  const Values& headers();
  const Values& parameters();

  napi_env env_;
  napi_value request_;
  napi_value headers_ = nullptr;
  bool headersRead_ = false;
  // The request's path, URL and method, which naming reads on every call.
  struct RequestSlot {
    std::string value;
    bool read = false;
  };
  RequestSlot requestSlots_[kRequestSlots];
  // The other single values by category + NUL + lower-cased name.
  Values values_;
  Values cookies_;
  Values headerMap_;
  Values parameters_;
  std::string parameterText_;
  bool parameterTextRead_ = false;
  bool cookiesFilled_ = false;
  bool headersFilled_ = false;
  bool parametersFilled_ = false;
};

namespace accessor_detail {

// Lower-cases ASCII letters byte by byte; other bytes stay.
void toLower(std::string& text);
// Equal when upper-cased byte by byte (ASCII letters only).
bool equalsIgnoringCase(const std::string& a, const std::string& b);
// Calls fn(name, value) for every token of `text` split at `separator`
// (empty tokens dropped, nothing trimmed) that holds a "=": the name is the
// text before the first "=", the value the rest. Stops when fn returns
// false.
template <typename Fn>
void forEachPair(const std::string& text, char separator, Fn&& fn) {
  std::string::size_type start = 0;
  while (start <= text.size()) {
    std::string::size_type end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) {
      const std::string::size_type equals = text.find('=', start);
      if (equals != std::string::npos && equals < end) {
        if (!fn(text.substr(start, equals - start), text.substr(equals + 1, end - equals - 1))) return;
      }
    }
    start = end + 1;
  }
}

}  // namespace accessor_detail

}  // namespace agent
}  // namespace zent
