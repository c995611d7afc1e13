#pragma once

#include <cstdint>
#include <string>

#include "agent/http/agent_controller_session.h"
#include "agent/logger.h"

namespace zentrovalis {
namespace pb {
namespace Agent {
class AgentConfigRequest;
class AgentConfigResponse;
}  // namespace Agent
}  // namespace pb
}  // namespace zentrovalis

namespace zent {
namespace agent {
namespace http {

// The application agent's controller session: the agent core's session plus
// the application's request slots, the stack-trace flag that depends on the
// controller version, and the per-section configuration timestamps that make
// the configuration poll incremental.
struct AppAgentControllerSession : public AgentControllerSession, public Loggable {
  explicit AppAgentControllerSession(Logger& logger);
  // Its slots go in reverse field order, then the base's.
  ~AppAgentControllerSession() override;

  // Cancels, then waits for, the pending request of each of its slots in field
  // order, then the agent core's.
  void abortAll() override;
  void waitAll() override;

  // Takes the registration values, the controller version and the section
  // timestamps from a configuration answer (not a re-registration order).
  void processRegistration(const zentrovalis::pb::Agent::AgentConfigResponse& answer, const std::string& agentType);
  void storeConfigTimestamps(const zentrovalis::pb::Agent::AgentConfigResponse& answer);
  // Adds the account key and, unless this is the first registration, the
  // stored section timestamps to a configuration request.
  void fillConfigRequest(zentrovalis::pb::Agent::AgentConfigRequest& request, bool firstRequest) const;

  // Whether the controller takes stack traces as diagnostic data of their own.
  bool supportsStackTraceAdds() const { return supportsStackTraceAdds_; }

  RequestSlot configSlot;               // "Agent config"
  RequestSlot objectRegistrationSlot;   // "Object registration"
  RequestSlot snapshotDataSlot;         // "Snapshot data"
  RequestSlot analyticsDataSlot;        // "Analytics data"
  RequestSlot topSummaryStatsSlot;      // "Top summary stats"
  RequestSlot markNodeHistoricalSlot;   // "Mark node historical"
  RequestSlot fileUploadSlot;           // "File upload"

  // The section timestamps, named after the request field each is echoed in;
  // -1 until an answer brings one.
  std::int64_t btSLAConfigTimestamp = -1;
  std::int64_t btSLAConfigNonOriginatingTimestamp = -1;
  std::int64_t datagatherConfigTimestamp = -1;
  std::int64_t customExitPointTimestamp = -1;
  std::int64_t memoryConfigurationTimestamp = -1;
  std::int64_t accountProfileTimestamp = -1;
  std::int64_t btConfigTimestamp = -1;
  std::int64_t applicationConfigTimestamp = -1;
  std::int64_t nodePropertiesTimestamp = -1;
  std::int64_t backgroundTransactionsTimestamp = -1;
  std::int64_t processSnapshotsRequestsTimestamp = -1;
  std::int64_t analyticsEnabledTransactionsTimestamp = -1;
  std::int64_t transactionsTimestamp = -1;
  std::int64_t analyticsDataGatherersTimestamp = -1;
  std::int64_t logGuidInjectionConfigTimestamp = -1;
  std::int64_t exitCallInfoConfigurationTimestamp = -1;  // echoed in exitCallInfoRequest
  std::int64_t federationConfigTimestamp = -1;
  std::int64_t autoDiscoveryBackendConfigTimestamp = -1;
  std::int64_t transactionMatchPointConfigTimestamp = -1;
  std::int64_t infoPointConfigTimestamp = -1;

 private:
  bool supportsStackTraceAdds_ = false;
};

}  // namespace http
}  // namespace agent
}  // namespace zent
