#pragma once

// A transaction context as a call graph sees it: a logger and a table of exit
// calls by sequence number, each described by a detail string.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "TransactionMonitor.pb.h"
#include "app_agent/snapshots/call_graph_owner.h"
#include "support/capturing_logger.h"

namespace zent {
namespace testing {

class FakeCallGraphOwner : public agent::CallGraphOwner {
 public:
  agent::Logger& logger() const override { return logger_; }

  bool appendExitCallRecord(std::int32_t sequenceNumber, std::int32_t timeTakenMs,
                            com::corvanthine::ee::dto::pb::CallElement& element) const override {
    auto found = exitCalls.find(sequenceNumber);
    if (found == exitCalls.end()) return false;
    auto* record = element.add_exitcalls();
    record->set_detailstring(found->second);
    record->set_timetakeninmillis(timeTakenMs);
    return true;
  }

  CapturingLogger& capturingLogger() { return logger_; }

  // Detail string by sequence number.
  std::map<std::int32_t, std::string> exitCalls;

 private:
  mutable CapturingLogger logger_;
};

}  // namespace testing
}  // namespace zent
