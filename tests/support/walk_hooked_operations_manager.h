#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "app_agent/operations_manager.h"

namespace zent {
namespace testing {

// An operations manager that runs a test's function on the build thread
// between the walk of the log directories and the reading of their files,
// to change what the walk saw.
class WalkHookedOperationsManager : public agent::OperationsManager {
 public:
  WalkHookedOperationsManager(agent::Logger& logger, std::string tempRoot, std::function<void()> hook,
                              std::uint64_t budgetBytes = kDefaultArchiveBudgetBytes)
      : OperationsManager(logger, std::move(tempRoot), budgetBytes), hook_(std::move(hook)) {}
  ~WalkHookedOperationsManager() override { stopBuild(); }

 protected:
  void walkEnded() override { hook_(); }

 private:
  std::function<void()> hook_;
};

}  // namespace testing
}  // namespace zent
