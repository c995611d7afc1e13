#include "app_agent/transactions/business_transaction_factory.h"

#include <utility>

#include "app_agent/transactions/business_transaction_context.h"
#include "app_agent/transactions/correlation_header.h"
#include "app_agent/transactions/transaction_sources.h"

namespace zent {
namespace agent {

std::shared_ptr<BusinessTransactionContext> BusinessTransactionFactory::create(
    std::unique_ptr<CorrelationHeader> header, std::shared_ptr<AppAgentStateServices> agentState,
    const std::string& name) {
  // The context's constructor is protected; a failure releases the header.
  return std::shared_ptr<BusinessTransactionContext>(
      new BusinessTransactionContext(std::move(header), std::move(agentState), name));
}

}  // namespace agent
}  // namespace zent
