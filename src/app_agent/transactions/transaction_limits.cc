/*
 * Registers seven node properties with the manager at construction and keeps the handles it gets
 * back. Each of the four size getters passes its handle, together with the definition it was
 * registered under, to one helper that turns the signed property value into an unsigned count.
 * Handle and definition must belong to the same property, or a negative value would fall back to
 * another limit's default.
 */
#include "app_agent/transactions/transaction_limits.h"

namespace zent {
namespace agent {

namespace {

std::uint64_t sizeLimit(const NodePropertyHandle& handle, const NodePropertyDefinition& definition) {
  // Read once into a local, so that the sign test and the returned number agree even if the
  // property changes in between. Zero is not negative and stays a limit of 0.
  const std::int64_t value = handle.value();
  return static_cast<std::uint64_t>(value < 0 ? definition.defaultValue : value);
}

}  // namespace

// Registered in this order; the order is visible in the manager's log.
TransactionLimits::TransactionLimits(NodePropertiesManager& manager)
    : maxBusinessTransactions_(manager.registerProperty(kMaxBusinessTransactions)),
      maxExitCallsPerSnapshot_(manager.registerProperty(kMaxExitCallsPerSnapshot)),
      maxJdbcCallsPerSnapshot_(manager.registerProperty(kMaxJdbcCallsPerSnapshot)),
      maxCallElementsPerSnapshot_(manager.registerProperty(kMaxCallElementsPerSnapshot)),
      captureRawSql_(manager.registerProperty(kCaptureRawSql)),
      devModeSuspendCpm_(manager.registerProperty(kDevModeSuspendCpm)),
      supportThreadAddIdChain_(manager.registerProperty(kSupportThreadAddIdChain)) {}

std::uint64_t TransactionLimits::maxBusinessTransactions() const {
  return sizeLimit(maxBusinessTransactions_, kMaxBusinessTransactions);
}

std::uint64_t TransactionLimits::maxExitCallsPerSnapshot() const {
  return sizeLimit(maxExitCallsPerSnapshot_, kMaxExitCallsPerSnapshot);
}

std::uint64_t TransactionLimits::maxJdbcCallsPerSnapshot() const {
  return sizeLimit(maxJdbcCallsPerSnapshot_, kMaxJdbcCallsPerSnapshot);
}

std::uint64_t TransactionLimits::maxCallElementsPerSnapshot() const {
  return sizeLimit(maxCallElementsPerSnapshot_, kMaxCallElementsPerSnapshot);
}

}  // namespace agent
}  // namespace zent
