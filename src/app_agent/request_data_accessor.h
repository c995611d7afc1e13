#pragma once

// The callback through which naming rules, EUM rules and HTTP data collection
// read the host's request object.

#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <boost/function.hpp>

namespace zent {
namespace agent {

using RequestValues = std::unordered_map<std::string, std::string>;

// A request that answers a single value without building a map for it (the
// binding's accessor over a JavaScript request object).
class RequestDataSource {
 public:
  // The answer of a RequestDataAccessor call (see there).
  virtual RequestValues values(const char* category, const char* name) = 0;
  // What values(category, name) holds under `name`: true with it in `out`,
  // false (out empty) when that answer holds nothing under it. Reads the
  // request as values() would, sharing what either has read.
  virtual bool value(const char* category, const char* name, std::string& out) = 0;

 protected:
  ~RequestDataSource() = default;
};

// Given a kind ("REQUEST", "PARAMETER", "COOKIE", "HEADER") and a name (for
// "REQUEST": "PATH", "METHOD", "url", ...), both NUL-terminated, answers the
// request's values by name. The binding builds it around the request object;
// it is valid only during the host call that built it. Calling an empty one
// throws boost::bad_function_call ("call to empty boost::function").
//
// Made from any callable of that signature (as a boost::function), or lent
// from a RequestDataSource, which then also answers value() itself.
class RequestDataAccessor {
 public:
  using Function = boost::function<RequestValues(const char*, const char*)>;

  RequestDataAccessor() = default;
  template <typename F, typename = std::enable_if_t<!std::is_same<std::decay_t<F>, RequestDataAccessor>::value>>
  RequestDataAccessor(F function) : function_(std::move(function)) {}  // NOLINT: converts like boost::function

  // An accessor over the source, which must outlive every copy of it.
  static RequestDataAccessor lentFrom(RequestDataSource& source) {
    RequestDataAccessor accessor;
    accessor.source_ = &source;
    return accessor;
  }

  RequestValues operator()(const char* category, const char* name) const {
    if (source_ != nullptr) return source_->values(category, name);
    return function_(category, name);
  }

  // The value the call (category, name) answers under `name`: true with it
  // in `out`; false, `out` empty, when the answer holds none. Throws what the
  // call throws.
  bool value(const char* category, const char* name, std::string& out) const {
    if (source_ != nullptr) return source_->value(category, name, out);
    RequestValues values = function_(category, name);
    const auto found = values.find(name);
    if (found == values.end()) {
      out.clear();
      return false;
    }
    out = std::move(found->second);
    return true;
  }

  void swap(RequestDataAccessor& other) noexcept {
    function_.swap(other.function_);
    std::swap(source_, other.source_);
  }

 private:
  Function function_;
  RequestDataSource* source_ = nullptr;
};

}  // namespace agent
}  // namespace zent
