/*
 * Turns a kind number, an ADD key and descriptive texts into an exit call for one transaction
 * context. The order is fixed: the key becomes an id, the kind picks the constructor, and the id
 * then decides between switching correlation off and ensuring the thread task's metrics. An id of
 * -1 covers both an empty key and a key without a usable id, so create tests the key again at the
 * end to tell them apart.
 */
#include "app_agent/exit_calls/exit_call_factory.h"

#include "AppAgentObjectsRegistration.pb.h"
#include "agent/log.h"
#include "app_agent/diagnostics/diagnostic_registry.h"
#include "app_agent/exit_calls/exit_call.h"
#include "app_agent/transactions/business_transaction_context.h"
#include "app_agent/transactions/transaction_sources.h"

namespace zent {
namespace agent {

ExitCallFactory::ExitCallFactory(DiagnosticRegistry& diagnosticRegistry, RegistryServices& transactionRegistry)
    : diagnosticRegistry_(diagnosticRegistry), transactionRegistry_(transactionRegistry) {}

Logger& ExitCallFactory::logger() const { return transactionRegistry_.logger(); }

// The registry is asked on each call, so a key that is still pending now can give its id to a
// later exit call.
std::int64_t ExitCallFactory::resolveAddId(const std::string& addKey) {
  std::int64_t addId = -1;
  const DiagnosticData& item = diagnosticRegistry_.registerThreadTask(addKey);
  // A processed item without a usable id logs a warning, an unprocessed one an info line; both
  // give -1. Id 0 is accepted.
  if (item.isProcessed()) {
    // A negative controller id (refused, controller-limited) is no id.
    const RegisteredDiagnostic* record = item.dto();
    if (record && record->has_id() && record->id() >= 0) addId = record->id();
    if (addId < 0) {
      ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "ADD key %1% failed to register", outsideText(addKey));
    }
  } else {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::INFO, "ADD key %1% not yet registered", outsideText(addKey));
  }
  return addId;
}

std::unique_ptr<ExitCall> ExitCallFactory::create(std::int32_t kind, BusinessTransactionContext& context,
                                                  const std::string& exitType, const std::string& exitSubType,
                                                  const std::string& category, const std::string& backendName,
                                                  const std::string& addKey, bool useBackendConfig) {
  const std::int64_t addId = addKey.empty() ? -1 : resolveAddId(addKey);

  std::unique_ptr<ExitCall> exitCall;
  // The raw number is compared before it is cast, so a number outside the enum reaches the default
  // branch without becoming an ExitCallKind.
  switch (kind) {
    case static_cast<std::int32_t>(ExitCallKind::SYNCHRONOUS):
    case static_cast<std::int32_t>(ExitCallKind::ASYNCHRONOUS): {
      const auto callKind = static_cast<ExitCallKind>(kind);
      exitCall = std::make_unique<ExitCall>(context, callKind, exitType, exitSubType, backendName,
                                            useBackendConfig, category, addId);
      ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG,
               callKind == ExitCallKind::SYNCHRONOUS
                   ? "Created exit call %1% of type %2%/%3%, category %4%, addKey \"%5%\", addId %6% for "
                     "transaction %7%"
                   : "Created async exit call %1% of type %2%/%3%, category %4%, addKey \"%5%\", addId %6% for "
                     "transaction %7%",
               hexId(exitCall.get()), outsideText(exitType), outsideText(exitSubType), outsideText(category),
               outsideText(addKey), addId, context.logIdentity());
      break;
    }
    case static_cast<std::int32_t>(ExitCallKind::ASYNCHRONOUS_IN_PROCESS):
      // This constructor takes no type, category or backend, so those arguments and
      // useBackendConfig have no effect for this kind.
      exitCall = std::make_unique<ExitCall>(context, addId);
      ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG,
               "Created async in process exit call %1% with addKey \"%2%\", addId %3% for transaction %4%",
               hexId(exitCall.get()), outsideText(addKey), addId, context.logIdentity());
      break;
    default:
      ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "Invalid exit call type %1% passed", kind);
      return nullptr;
  }

  // An empty key leaves correlation as it is. With lastEnsuredThreadTask_ unset, the ids -1, 7, 7,
  // -1 ensure metrics for -1, 7 and -1 again, since just the last id is remembered.
  if (!addKey.empty() && addId < 0) {
    exitCall->disableCorrelation();
  } else if (lastEnsuredThreadTask_ != addId) {
    transactionRegistry_.ensureThreadTaskMetrics(addId);
    lastEnsuredThreadTask_ = addId;
  }
  return exitCall;
}

}  // namespace agent
}  // namespace zent
