#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/http/request.h"
#include "agent/http/response_delegate.h"

namespace zent {
namespace testing {

// A response delegate that records every payload handed to it (on the HTTP
// worker threads) and lets a test wait for them. Thread-safe.
class RecordingResponseDelegate : public agent::http::ResponseDelegate {
 public:
  struct Outcome {
    std::shared_ptr<agent::http::ResponsePayload> payload;
    agent::http::ResponseStatus status;
    std::int32_t httpStatus;
    std::string body;
  };

  void onResponse(const std::shared_ptr<agent::http::ResponsePayload>& payload) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      outcomes_.push_back({payload, payload->status, payload->httpStatus, payload->body});
    }
    changed_.notify_all();
  }

  bool waitFor(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return outcomes_.size() >= n; });
  }
  std::vector<Outcome> outcomes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return outcomes_;
  }
  // Outcomes whose payload belongs to this request.
  std::vector<Outcome> outcomesOf(const agent::http::Request* request) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Outcome> found;
    for (const auto& o : outcomes_)
      if (o.payload->request.lock().get() == request) found.push_back(o);
    return found;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Outcome> outcomes_;
};

}  // namespace testing
}  // namespace zent
