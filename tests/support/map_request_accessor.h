#pragma once

#include <cctype>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app_agent/request_data_accessor.h"

namespace zent {
namespace testing {

// A request held in maps, answered as the binding's request-data accessor
// answers for a JavaScript request object: single values come back as a map
// with one entry keyed by the name as passed; absent properties and headers
// read "undefined" where the binding's would, cookies, parameters, session
// attributes and unknown categories read empty; "HEADERS", "COOKIES" and
// "PARAMETERS" give whole maps. It keeps no cache.
//
// Copies (and the accessors made from it) share the request and the call
// count, so a test can count what the agent asked for.
class MapRequestAccessor {
 public:
  using Values = std::unordered_map<std::string, std::string>;

  MapRequestAccessor() : state_(std::make_shared<State>()) {}

  // Request properties: "parsedPathName", "url", "method",
  // "parsedParameterString", or any other. Unset ones read "undefined".
  MapRequestAccessor& property(const std::string& name, const std::string& value) {
    state_->properties[name] = value;
    return *this;
  }
  MapRequestAccessor& path(const std::string& value) { return property("parsedPathName", value); }
  MapRequestAccessor& method(const std::string& value) { return property("method", value); }
  MapRequestAccessor& parameters(const std::string& query) { return property("parsedParameterString", query); }
  // A header, stored under its name as given (the binding's header objects
  // carry lower-case names). The first header makes `headers` defined.
  MapRequestAccessor& header(const std::string& name, const std::string& value) {
    if (!state_->headers) state_->headers.emplace();
    (*state_->headers)[name] = value;
    return *this;
  }
  MapRequestAccessor& cookies(const std::string& cookieHeader) { return header("cookie", cookieHeader); }

  agent::RequestDataAccessor accessor() const {
    auto state = state_;
    return [state](const char* category, const char* name) { return answer(*state, category, name); };
  }
  Values operator()(const char* category, const char* name) const { return answer(*state_, category, name); }

  std::size_t calls() const { return state_->calls; }
  // The (category, name) pairs asked for, in order.
  const std::vector<std::pair<std::string, std::string>>& asked() const { return state_->asked; }
  // Stops recording the pairs asked for (a benchmark asks millions of times);
  // calls are still counted.
  void stopRecordingAsked() { state_->recordAsked = false; }
  void resetCalls() {
    state_->calls = 0;
    state_->asked.clear();
  }

 private:
  struct State {
    std::map<std::string, std::string> properties;
    std::optional<std::map<std::string, std::string>> headers;  // nullopt: request.headers is undefined
    std::size_t calls = 0;
    bool recordAsked = true;
    std::vector<std::pair<std::string, std::string>> asked;
  };

  static std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }
  static std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }
  static std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> tokens;
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find(separator, start);
      if (end == std::string::npos) end = text.size();
      if (end > start) tokens.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return tokens;
  }
  // Name/value pairs of a cookie header or parameter string; tokens without
  // "=" are skipped, later pairs replace earlier ones of the same name.
  static std::vector<std::pair<std::string, std::string>> pairs(const std::string& text, char separator) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& token : split(text, separator)) {
      const auto eq = token.find('=');
      if (eq != std::string::npos) out.emplace_back(token.substr(0, eq), token.substr(eq + 1));
    }
    return out;
  }
  static std::string property(const State& s, const std::string& name) {
    auto it = s.properties.find(name);
    return it == s.properties.end() ? "undefined" : it->second;
  }
  static std::string headerOf(const State& s, const std::string& lowerName) {
    if (!s.headers) return "undefined";
    auto it = s.headers->find(lowerName);
    return it == s.headers->end() ? "undefined" : it->second;
  }
  static std::string cookieText(const State& s) {
    const std::string text = headerOf(s, "cookie");
    return text == "undefined" ? std::string() : text;
  }
  static std::string firstPair(const std::string& text, char separator, const std::string& lowerName) {
    for (const auto& p : pairs(text, separator))
      if (upper(p.first) == upper(lowerName)) return p.second;
    return std::string();
  }

  static Values answer(State& s, const char* categoryText, const char* nameText) {
    ++s.calls;
    const std::string category = categoryText;
    const std::string name = nameText;
    if (s.recordAsked) s.asked.emplace_back(category, name);
    Values whole;
    if (category == "HEADERS") {
      if (s.headers)
        for (const auto& h : *s.headers) whole[h.first] = h.second;
      return whole;
    }
    if (category == "COOKIES") {
      for (const auto& p : pairs(cookieText(s), ';')) whole[p.first] = p.second;
      return whole;
    }
    if (category == "PARAMETERS") {
      for (const auto& p : pairs(property(s, "parsedParameterString"), '&')) whole[p.first] = p.second;
      return whole;
    }
    const std::string key = lower(name);
    std::optional<std::string> value;
    if (category == "REQUEST") {
      if (key == "path") {
        value = property(s, "parsedPathName");
      } else if (key == "url" || key == "method") {
        value = property(s, key);
      } else if (key == "hostname" || key == "port") {
        const std::string host = headerOf(s, "host");
        if (host != "undefined") {
          const auto tokens = split(host, ':');
          const std::size_t index = key == "hostname" ? 0 : 1;
          if (tokens.size() > index) value = tokens[index];
        }
      } else {
        value = headerOf(s, key);
        if (*value == "undefined") value = property(s, key);
      }
    } else if (category == "HEADER") {
      value = headerOf(s, key);
    } else if (category == "COOKIE") {
      value = firstPair(cookieText(s), ';', key);
    } else if (category == "PARAMETER") {
      value = firstPair(property(s, "parsedParameterString"), '&', key);
    }
    return Values{{name, value ? *value : std::string()}};
  }

  std::shared_ptr<State> state_;
};

}  // namespace testing
}  // namespace zent
