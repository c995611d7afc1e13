#pragma once

#include <cstdint>

#include "agent/node_properties_manager.h"

namespace zent {
namespace agent {

// The live limits of business transactions, their snapshots and exit calls.
// The business-transaction registry builds them with the agent state's node
// properties manager and owns them. Each accessor reads the live value at the
// call, so a value the controller sends takes effect at the next use. Reads
// are relaxed atomic loads and may come from any thread.
class TransactionLimits {
 public:
  explicit TransactionLimits(NodePropertiesManager& manager);

  // The four size limits. A negative value stands for the default: compared
  // as an unsigned count it would otherwise mean "unlimited".
  std::uint64_t maxBusinessTransactions() const;
  std::uint64_t maxExitCallsPerSnapshot() const;
  std::uint64_t maxJdbcCallsPerSnapshot() const;
  std::uint64_t maxCallElementsPerSnapshot() const;

  bool captureRawSql() const { return captureRawSql_.isOn(); }
  std::int64_t devModeSuspendCpm() const { return devModeSuspendCpm_.value(); }
  bool supportThreadAddIdChain() const { return supportThreadAddIdChain_.isOn(); }

 private:
  NodePropertyHandle maxBusinessTransactions_;
  NodePropertyHandle maxExitCallsPerSnapshot_;
  NodePropertyHandle maxJdbcCallsPerSnapshot_;
  NodePropertyHandle maxCallElementsPerSnapshot_;
  NodePropertyHandle captureRawSql_;
  NodePropertyHandle devModeSuspendCpm_;
  NodePropertyHandle supportThreadAddIdChain_;
};

}  // namespace agent
}  // namespace zent
