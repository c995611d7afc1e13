#pragma once

// A business transaction as a backend sees it: it keeps exit-call records
// (real ExitCallMetrics) per backend and records every call the backend makes
// on it. Like the real transaction it lists itself on a backend with its
// first record there, and takes itself off the lists of the backends that
// are still alive when it goes away first.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app_agent/backends/backend.h"
#include "app_agent/backends/calling_transaction.h"
#include "app_agent/metrics/exit_call_metrics.h"
#include "support/metric_source_fakes.h"

namespace zent {
namespace testing {

class RecordingCallingTransaction : public agent::CallingTransaction {
 public:
  struct Record {
    std::int32_t category;
    std::int64_t addId;
    std::unique_ptr<agent::metrics::ExitCallMetrics> metrics;
  };
  // One call the backend made: "find", "recreate" or "remove", and on which
  // backend.
  struct Call {
    std::string what;
    const agent::Backend* backend;
    bool operator==(const Call& other) const { return what == other.what && backend == other.backend; }
  };

  explicit RecordingCallingTransaction(agent::metrics::MetricRegistry& registry, std::int64_t btId = 12)
      : info(registry, btId) {}
  RecordingCallingTransaction(const RecordingCallingTransaction&) = delete;
  RecordingCallingTransaction& operator=(const RecordingCallingTransaction&) = delete;
  ~RecordingCallingTransaction() override {
    for (auto& entry : records_) entry.first->removeTransaction(*this);
  }

  // A new record for the backend; the first one lists this transaction on it.
  agent::metrics::ExitCallMetrics& addRecord(agent::Backend& backend, std::int32_t category, std::int64_t addId = -1) {
    auto& records = records_[&backend];
    if (records.empty()) backend.addTransaction(*this);
    records.push_back(Record{category, addId, make(backend, category, addId)});
    return *records.back().metrics;
  }

  // The records of the backend, in the order they were added.
  std::vector<agent::metrics::ExitCallMetrics*> records(const agent::Backend& backend) const {
    std::vector<agent::metrics::ExitCallMetrics*> out;
    const auto found = records_.find(&backend);
    if (found != records_.end()) {
      for (const auto& record : found->second) out.push_back(record.metrics.get());
    }
    return out;
  }

  void findBackendCalls(const agent::Backend& backend, agent::ExitCallRecordVisitor& visitor) override {
    calls.push_back({"find", &backend});
    const auto found = records_.find(&backend);
    if (found == records_.end()) return;
    for (auto& record : found->second) visitor.visit(*record.metrics);
  }

  void recreateBackendCalls(const agent::Backend& backend) override {
    calls.push_back({"recreate", &backend});
    const auto found = records_.find(&backend);
    if (found == records_.end()) return;
    for (auto& record : found->second) record.metrics = make(*found->first, record.category, record.addId);
  }

  void removeBackendCalls(const agent::Backend& backend) noexcept override {
    calls.push_back({"remove", &backend});
    const auto found = records_.find(&backend);
    if (found != records_.end()) records_.erase(found);
  }

  FakeBusinessTransaction info;
  std::vector<Call> calls;

 private:
  std::unique_ptr<agent::metrics::ExitCallMetrics> make(agent::Backend& backend, std::int32_t category,
                                                        std::int64_t addId) {
    return std::make_unique<agent::metrics::ExitCallMetrics>(category, backend, info,
                                                             std::vector<agent::metrics::MetricPathHop>{}, true,
                                                             addId);
  }

  std::map<agent::Backend*, std::vector<Record>, std::less<>> records_;
};

}  // namespace testing
}  // namespace zent
