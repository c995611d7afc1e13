#pragma once

#include <memory>
#include <string>

namespace zent {
namespace agent {

class AppAgentStateServices;
class BusinessTransactionContext;
class CorrelationHeader;

// Makes the transaction contexts the registry starts and hands them out as
// shared pointers that own them. One factory is built and owned by the
// application agent state and lives as long as it. JavaScript thread only.
class BusinessTransactionFactory {
 public:
  BusinessTransactionFactory() = default;
  BusinessTransactionFactory(const BusinessTransactionFactory&) = delete;
  BusinessTransactionFactory& operator=(const BusinessTransactionFactory&) = delete;
  virtual ~BusinessTransactionFactory() = default;

  // Builds a context over the incoming header (null: the request came
  // without one, and the context holds an empty header) and the shared
  // agent state; name is the extra text the registry passes through (the
  // thread name). When construction fails the header is released and the
  // failure goes to the caller.
  virtual std::shared_ptr<BusinessTransactionContext> create(std::unique_ptr<CorrelationHeader> header,
                                                             std::shared_ptr<AppAgentStateServices> agentState,
                                                             const std::string& name);
};

}  // namespace agent
}  // namespace zent
