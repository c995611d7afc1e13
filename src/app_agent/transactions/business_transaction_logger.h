#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "agent/logger.h"

namespace zent {
namespace agent {

// A dropped transaction as the overflow tables hold it: the (cut) name and
// the entry-point type of the transaction key the registry refused.
struct DroppedTransactionKey {
  std::string name;
  std::string entryPointType;

  bool operator==(const DroppedTransactionKey& other) const {
    return name == other.name && entryPointType == other.entryPointType;
  }
};

struct DroppedTransactionKeyHash {
  std::size_t operator()(const DroppedTransactionKey& key) const;
};

using DroppedTransactionCounts = std::unordered_map<DroppedTransactionKey, std::uint64_t, DroppedTransactionKeyHash>;

// Writes the transactions the limit dropped to the agent log: each once, when
// it is first dropped, and all of them with their counts at each overflow
// report. Its table covers the agent's life: counts add up and are never
// cleared. At most kMaxLoggedTransactions + 1 keys are held; later keys are
// neither logged nor counted.
//
// Owned by the business-transaction registry; JavaScript thread only, no lock.
class BusinessTransactionLogger : public Loggable {
 public:
  static constexpr std::uint64_t kMaxLoggedTransactions = 200;

  explicit BusinessTransactionLogger(Logger& logger) : Loggable(logger) {}
  BusinessTransactionLogger(const BusinessTransactionLogger&) = delete;
  BusinessTransactionLogger& operator=(const BusinessTransactionLogger&) = delete;
  virtual ~BusinessTransactionLogger() = default;

  // Counts the key; a new key is numbered and logged at INFO.
  void logDroppedTransaction(const std::string& name, const std::string& entryPointType);
  // Logs every key held with its count since the agent started.
  void logAllDroppedTransactions();

  std::size_t droppedTransactionCount() const { return droppedTransactions_.size(); }

 private:
  std::uint64_t maxLoggedTransactions_ = kMaxLoggedTransactions;
  DroppedTransactionCounts droppedTransactions_;
};

}  // namespace agent
}  // namespace zent
