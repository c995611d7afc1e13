#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "agent/http/request.h"

namespace zent {
namespace testing {

// A request as the transports see it, with fixed attributes: name, method,
// path, content type, destination and body. Counts the completions that reach
// it and, when given, runs a hook on each (thread-safe counting: the native
// clients never call it, but tests read it from other threads).
class FixedRequest : public agent::http::Request {
 public:
  struct Attributes {
    std::string name = "Test data";
    std::string method = "POST";
    std::string path = "/";
    std::string contentType = "application/x-protobuf";
    agent::http::RequestDestination destination = agent::http::RequestDestination::CONTROLLER;
    std::string body;
  };

  explicit FixedRequest(Attributes attributes, std::function<void(FixedRequest&)> onComplete = nullptr)
      : attributes_(std::move(attributes)), onComplete_(std::move(onComplete)) {}

  const std::string& name() const override { return attributes_.name; }
  agent::http::RequestDestination destination() const override { return attributes_.destination; }
  const std::string& method() const override { return attributes_.method; }
  const std::string& path() const override { return attributes_.path; }
  const std::string& contentType() const override { return attributes_.contentType; }
  std::uint64_t bodySize() const override { return attributes_.body.size(); }
  void writeBody(char* buffer) const override { std::copy(attributes_.body.begin(), attributes_.body.end(), buffer); }
  void handleResponse(agent::http::ResponseStatus, std::int32_t, const char*, std::uint64_t) override {
    ++handled;
    if (onComplete_) onComplete_(*this);
  }

  std::atomic<int> handled{0};

 private:
  const Attributes attributes_;
  const std::function<void(FixedRequest&)> onComplete_;
};

}  // namespace testing
}  // namespace zent
