#pragma once

// The callback through which naming rules, EUM rules and HTTP data collection
// read the host's request object.

#include <string>
#include <unordered_map>

#include <boost/function.hpp>

namespace zent {
namespace agent {

// Given a kind ("REQUEST", "PARAMETER", "COOKIE", "HEADER") and a name (for
// "REQUEST": "PATH", "METHOD", "url", ...), both NUL-terminated, answers the
// request's values by name. The binding builds it around the request object;
// it is valid only during the host call that built it. Calling an empty one
// throws boost::bad_function_call ("call to empty boost::function").
using RequestDataAccessor = boost::function<std::unordered_map<std::string, std::string>(const char*, const char*)>;

}  // namespace agent
}  // namespace zent
