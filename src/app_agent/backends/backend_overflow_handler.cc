/*
 * Keeps exit calls measurable once the discovery limit is hit: each such call is tallied and then
 * given a catch-all backend in place of its own. The tally comes first and does not depend on the
 * backend lookup that follows, so a call counts whether the catch-all is found again or made new.
 * Calls into the registry go through findBackend and createBackend, which do not test the limit,
 * so the handler cannot be entered again from its own lookup.
 */
#include "app_agent/backends/backend_overflow_handler.h"

#include <sstream>

#include "agent/agent_state.h"
#include "agent/log.h"
#include "app_agent/backends/backend_overflow_metric_container.h"
#include "app_agent/backends/backend_registry.h"
#include "app_agent/backends/identifying_properties.h"

namespace zent {
namespace agent {

const char kGenericOverflowBucket[] = "ExitOverflow-Generic Bucket";
const char kOverflowBackendNamePrefix[] = "All other traffic for ";
const char kOverflowBackendReason[] = "Reason: Backend limit reached";

BackendOverflowHandler::BackendOverflowHandler(AgentState& state, BackendRegistry& registry)
    : OverflowHandler(state), Loggable(state.logger()), registry_(&registry) {}

std::shared_ptr<Backend> BackendOverflowHandler::overflowBackend(const IdentifyingProperties& properties,
                                                                 const std::string& exitType,
                                                                 const std::string& exitSubType,
                                                                 const std::string& displayName) {
  // Once 50 names are counted, every further call goes to the generic
  // bucket, also for a name that has a record of its own.
  const std::string& key = droppedBackends_.size() >= kMaxDroppedNames ? std::string(kGenericOverflowBucket)
                                                                         : displayName;
  auto found = droppedBackends_.find(key);
  if (found == droppedBackends_.end()) {
    // Type, subtype and properties come from the first call under this key and are not updated
    // later; the generic bucket therefore shows those of whichever call opened it.
    DroppedBackend record;
    record.displayName = key;
    record.exitType = exitType;
    record.exitSubType = exitSubType;
    record.identifyingProperties = properties;
    found = droppedBackends_.emplace(key, std::move(record)).first;
  }
  const std::uint64_t count = ++found->second.count;
  registry_->overflowMetrics().recordUnmonitoredCalls(1);
  // Past 50 names this pairs the call's own display name with the running count of the generic
  // bucket.
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::INFO, "Overflow unmonitored backend [%1%], count [%2%]",
           outsideText(displayName), count);

  std::string name = kOverflowBackendNamePrefix;
  name += effectiveExitType(exitType, exitSubType);
  BackendKey overflowKey(exitType, exitSubType, std::string(), false);
  // The generated name serves as property name and display name. For type "CUSTOM" with subtype
  // "Foo" it is "All other traffic for Foo". The key also carries the raw type and subtype, so two
  // subtypes of one type get separate backends.
  overflowKey.addIdentifyingProperty(name, kOverflowBackendReason);
  if (std::shared_ptr<Backend> backend = registry_->findBackend(overflowKey)) return backend;
  return registry_->createBackend(overflowKey.identifyingProperties(), exitType, exitSubType, name, false, true);
}

void BackendOverflowHandler::reportOverflows() {
  if (droppedBackends_.empty()) return;
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::INFO, "Dropped Backends:");
  for (const auto& entry : droppedBackends_) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::INFO, "%1%", [&entry] {
      std::ostringstream out;
      out << entry.second;
      return out.str();
    }());
  }
}

}  // namespace agent
}  // namespace zent
