#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "agent/spin_lock.h"
#include "app_agent/naming/naming_rules.h"

namespace zent {
namespace agent {

// The published naming rules: a shared pointer that the configuration
// update replaces while naming on any thread reads it. A published rule set
// is never modified. Readers copy the pointer under a spin lock and use the
// set without any lock; the writer swaps in the new pointer under the lock
// and lets go of the old set after the lock is dropped, so destroying a
// large set never holds up a reader.
class NamingRuleSet {
 public:
  NamingRuleSet() = default;
  NamingRuleSet(const NamingRuleSet&) = delete;
  NamingRuleSet& operator=(const NamingRuleSet&) = delete;

  // A copy of the published set; null before the first store.
  std::shared_ptr<const NamingRules> load() const {
    std::lock_guard<SpinLock> hold(lock_);
    return rules_;
  }

  void store(std::shared_ptr<const NamingRules> rules) {
    {
      std::lock_guard<SpinLock> hold(lock_);
      rules_.swap(rules);
    }
    // rules now holds the previous set, released here outside the lock.
  }

 private:
  mutable SpinLock lock_;
  std::shared_ptr<const NamingRules> rules_;
};

}  // namespace agent
}  // namespace zent
