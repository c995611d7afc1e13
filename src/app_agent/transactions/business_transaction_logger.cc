/*
 * Counts dropped transactions by name and entry point type, logs each key once when it is
 * admitted, and lists the counts on request. The number of keys is bounded; past the bound, new
 * keys are neither counted nor logged, while known ones still count.
 */
#include "app_agent/transactions/business_transaction_logger.h"

#include <functional>

#include "agent/log.h"

namespace zent {
namespace agent {

std::size_t DroppedTransactionKeyHash::operator()(const DroppedTransactionKey& key) const {
  const std::hash<std::string> hashText;
  std::size_t seed = hashText(key.name);
  // Mixing in shifted copies of the first hash makes the order of the two texts matter.
  seed ^= hashText(key.entryPointType) + 0x9e3779b9 + (seed << 6) + (seed >> 2);
  return seed;
}

void BusinessTransactionLogger::logDroppedTransaction(const std::string& name, const std::string& entryPointType) {
  if (droppedTransactions_.empty()) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::INFO,
             "Business transaction limit reached, only dropped transactions will be logged");
  }
  DroppedTransactionKey key{name, entryPointType};
  auto it = droppedTransactions_.find(key);
  if (it != droppedTransactions_.end()) {
    ++it->second;
    return;
  }
  // A new key is still admitted while exactly maxLoggedTransactions_ are held.
  if (droppedTransactions_.size() > maxLoggedTransactions_) return;
  // Taken before the insertion: with a maximum of 10, the last key admitted is #11.
  const std::size_t number = droppedTransactions_.size() + 1;
  droppedTransactions_.emplace(std::move(key), 1);
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::INFO, "Business transaction #%1% name [%2%] type [%3%] will be dropped",
           number, outsideText(name), outsideText(entryPointType));
}

void BusinessTransactionLogger::logAllDroppedTransactions() {
  if (droppedTransactions_.empty()) return;
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::INFO, "Logging all dropped Business transactions");
  for (const auto& entry : droppedTransactions_) {
    // The type is not printed, so one name with two types gives two similar lines.
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::INFO, "Dropped Business transaction name [%1%] load [%2%]",
             outsideText(entry.first.name), entry.second);
  }
}

}  // namespace agent
}  // namespace zent
