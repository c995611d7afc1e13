#pragma once

// Takes over exit calls whose backend the registry may not create because
// "max-discovered-backends" is reached. It counts each such call under the
// name of the backend that was not created (50 names, then one generic
// bucket), adds it to the unmonitored-calls metric and hands back one shared
// overflow backend per effective exit type, "All other traffic for <type>",
// so the call is still measured. The table is written to the log at every
// overflow report and is never cleared.
//
// The agent state's list of overflow handlers owns the handler; the backend
// registry builds it and keeps a pointer. JavaScript thread only.

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

#include "agent/logger.h"
#include "agent/metrics/overflow_handler.h"
#include "app_agent/backends/backend.h"

namespace zent {
namespace agent {

class BackendRegistry;
class IdentifyingProperties;

extern const char kGenericOverflowBucket[];       // "ExitOverflow-Generic Bucket"
extern const char kOverflowBackendNamePrefix[];   // "All other traffic for "
extern const char kOverflowBackendReason[];       // "Reason: Backend limit reached"

class BackendOverflowHandler : public OverflowHandler, public Loggable {
 public:
  // Names counted on their own; later names count under the generic bucket.
  static constexpr std::size_t kMaxDroppedNames = 50;

  // The registry outlives every call of overflowBackend.
  BackendOverflowHandler(AgentState& state, BackendRegistry& registry);

  // Counts the call under the display name, records it on the
  // unmonitored-calls metric and returns the overflow backend of the exit
  // type, found again by its key or created (not subject to the limit).
  std::shared_ptr<Backend> overflowBackend(const IdentifyingProperties& properties, const std::string& exitType,
                                           const std::string& exitSubType, const std::string& displayName);

  // Logs "Dropped Backends:" and every record with its count so far; nothing
  // while the table is empty.
  void reportOverflows() override;

  const std::unordered_map<std::string, DroppedBackend>& droppedBackends() const { return droppedBackends_; }

 private:
  BackendRegistry* registry_;
  std::unordered_map<std::string, DroppedBackend> droppedBackends_;
};

}  // namespace agent
}  // namespace zent
