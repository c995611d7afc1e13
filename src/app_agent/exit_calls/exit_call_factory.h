#pragma once

// The only maker of exit calls. Before it builds one it resolves the caller's
// ADD key (the key of the asynchronous thread-task diagnostic item the call
// belongs to) into the item's controller id, which the call carries into its
// metrics and its outgoing header; while the item has no id the call is made
// without correlation.
//
// Built by the agent state after its diagnostic and transaction registries,
// which must outlive it; holds only references to them. JavaScript thread
// only; no locking.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zent {
namespace agent {

class BusinessTransactionContext;
class DiagnosticRegistry;
class ExitCall;
class Logger;
class RegistryServices;

class ExitCallFactory {
 public:
  ExitCallFactory(DiagnosticRegistry& diagnosticRegistry, RegistryServices& transactionRegistry);
  ExitCallFactory(const ExitCallFactory&) = delete;
  ExitCallFactory& operator=(const ExitCallFactory&) = delete;

  // kind: the caller's number (SYNCHRONOUS 0, ASYNCHRONOUS 1,
  // ASYNCHRONOUS_IN_PROCESS 2); any other yields null after the ADD key has
  // been looked up. The caller hands the result to the context. Never
  // throws for a logging failure.
  std::unique_ptr<ExitCall> create(std::int32_t kind, BusinessTransactionContext& context,
                                   const std::string& exitType, const std::string& exitSubType,
                                   const std::string& category, const std::string& backendName,
                                   const std::string& addKey, bool useBackendConfig);

 private:
  // The controller id of the key's thread-task item, or -1.
  std::int64_t resolveAddId(const std::string& addKey);
  Logger& logger() const;

  DiagnosticRegistry& diagnosticRegistry_;
  RegistryServices& transactionRegistry_;
  // The thread task whose tier metrics were ensured last: the registry
  // never drops them, so the same task again needs no lookup.
  std::optional<std::int64_t> lastEnsuredThreadTask_;
};

}  // namespace agent
}  // namespace zent
