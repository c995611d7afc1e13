/*
 * Cuts transaction names to the byte limit without splitting a UTF-8 character, and hands out the
 * metric containers a transaction owns.
 */
#include <string>

#include "app_agent/metrics/bt_metrics.h"
#include "app_agent/metrics/exit_call_metrics.h"
#include "app_agent/transactions/business_transaction.h"

namespace zent {
namespace agent {

std::string cutTransactionName(const std::string& name) {
  if (name.size() <= kMaxTransactionKeyNameBytes) return name;
  // With a limit of 10, a two-byte character at bytes 9 and 10 makes name[10] a continuation byte,
  // so cut becomes 9.
  std::size_t cut = kMaxTransactionKeyNameBytes;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

void BusinessTransaction::collectMetricContainers(std::vector<metrics::MetricContainer*>& containers) const {
  for (const auto& entry : metricsByKey_) containers.push_back(entry.second.get());
  for (const auto& entry : backendCalls_) containers.push_back(entry.second.get());
}

}  // namespace agent
}  // namespace zent
