/*
 * Describes a running transaction as name/value pairs appended to the caller's list. The id, a
 * fresh request guid and the average response time go out on each call that passes the first
 * check; the snapshot, error and account fields follow only when there is something to tell. The
 * guid also stays in the context, where the snapshot build picks it up.
 */
#include <cmath>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "agent/log.h"
#include "app_agent/eum_config.h"
#include "app_agent/snapshots/response_time_statistics.h"
#include "app_agent/transactions/business_transaction.h"
#include "app_agent/transactions/business_transaction_context.h"
#include "app_agent/transactions/transaction_sources.h"

namespace zent {
namespace agent {

namespace {

// Long and one-letter names of the fields, in their order.
struct EumField {
  const char* longName;
  const char* shortName;
};
constexpr EumField kTransactionId{"btId", "i"};
constexpr EumField kClientRequestGuid{"clientRequestGuid", "g"};
constexpr EumField kResponseTime{"btERT", "e"};
constexpr EumField kSnapshot{"serverSnapshotType", "s"};
constexpr EumField kErrors{"hasEntryPointErrors", "h"};
constexpr EumField kAccount{"globalAccountName", "n"};

}  // namespace

void BusinessTransactionContext::appendEumMetadata(bool shortForm,
                                                   std::vector<std::pair<std::string, std::string>>& out) {
  // Leaving here draws no guid, so out and eumRequestGuid_ both stay as they were.
  if (!eumEnabled_ || !businessTransaction_ || businessTransaction_->getId() <= 0) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "EUM disabled for %1%", identityText());
    return;
  }
  auto append = [&out, shortForm](const EumField& field, std::string value) {
    out.emplace_back(shortForm ? field.shortName : field.longName, std::move(value));
  };
  BusinessTransaction& bt = *businessTransaction_;
  EumConfig& eum = appAgentState_->eumConfig();

  append(kTransactionId, std::to_string(bt.getId()));
  // A later call replaces the guid, so a snapshot carries the one drawn last before its build.
  eumRequestGuid_ = eum.nextClientRequestGuid();
  append(kClientRequestGuid, eumRequestGuid_);
  // Rounded, then written as a floating-point number with the stream's
  // default six significant digits; an interval without calls reads 0.
  std::ostringstream responseTime;
  // The default format turns 250.4 into "250" and 1234567 into "1.23457e+06".
  responseTime << std::round(bt.responseTimeStatistics().averageTime());
  append(kResponseTime, responseTime.str());
  if (hasSnapshot()) append(kSnapshot, "f");
  if (hasErrors() || hasExitCallText()) append(kErrors, "e");
  const std::string& account = eum.globalAccountName();
  if (!account.empty()) append(kAccount, account);
}

}  // namespace agent
}  // namespace zent
