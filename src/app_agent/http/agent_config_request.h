#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "AppAgentConfigRequest.pb.h"
#include "agent/http/base_protobuf_request.h"
#include "app_agent/app_agent_state.h"
#include "app_agent/http/app_agent_controller_session.h"

namespace zentrovalis {
namespace pb {
namespace Config {
class RuleArr;
}  // namespace Config
}  // namespace pb
}  // namespace zentrovalis

namespace zent {
namespace agent {

class AppAgent;

namespace http {

// The node's registration and configuration poll:
// POST "/controller/instance/<machine id>/applicationConfiguration_PB_2".
// While the node has no id the request registers it (names, host, process,
// machine); afterwards it tells the controller what the agent already has
// (section timestamps, backends waiting for resolution, operation statuses),
// so the answer carries only what changed. The answer is handed, section by
// section and in a fixed order, to the parts of the state that own each
// concern.
//
// Account key and environment values never reach a log line: the request is
// rendered from a copy with the environment values masked, and the renderer
// masks the key.
class AgentConfigRequest : public BaseProtobufRequest<zentrovalis::pb::Agent::AgentConfigRequest,
                                                      zentrovalis::pb::Agent::AgentConfigResponse, AppAgentState> {
 public:
  using Message = zentrovalis::pb::Agent::AgentConfigRequest;
  using Answer = zentrovalis::pb::Agent::AgentConfigResponse;
  using RuleArr = zentrovalis::pb::Config::RuleArr;

  // The field number under which a controller without the rule holder sends
  // the naming rules as an encoded RuleArr.
  static constexpr int kNamingRulesField = 1001;

  // Reads the state and its registries; changes nothing in them except that
  // the operations manager forgets statuses it reported as final, and the
  // backend registry drops stale entries while listing ids to resolve.
  AgentConfigRequest(AppAgent& appAgent, const std::shared_ptr<AppAgentState>& state);
  ~AgentConfigRequest() override;

  const std::string& name() const override;

  // The backend ids asked for in exitCallBackendIdsToResolveToComponent, in
  // that order; the answer's component ids pair with them by position.
  const std::vector<std::int64_t>& requestedBackendIds() const { return requestedBackendIds_; }

  // The naming rules of an answer: the rule holder's, else those encoded in
  // field 1001 among the unknown fields (the first such field decides). None
  // when there are none or field 1001 does not hold a rule array.
  static std::unique_ptr<RuleArr> extractNamingRules(const Answer& answer, Logger& logger);

  // The multi-line text of a request message for the logs, with the
  // environment values and the account key masked.
  static std::string renderForLog(const Message& message);

 protected:
  // The session of an application agent state is always the application
  // agent's.
  RequestSlot& requestSlot(Session& session) override {
    return static_cast<AppAgentControllerSession&>(session).configSlot;
  }
  // Sends a fresh request through the same slot at once.
  void onAbort(const std::shared_ptr<AppAgentState>& state) override;
  void onError(Session& session, std::int32_t httpStatus) override;
  void onFailure(Session& session, const Answer& answer) override;
  void processResponse(AppAgentState& state, const Answer& answer) override;

  // Whether the agent counts as enabled after this answer: the node property
  // "disable-agent" decides on every answer that carries it; new
  // registration values and stopReporter act only on a change. Tells the
  // host through the delegate.
  void applyAgentEnablement(AppAgentState& state, const Answer& answer, bool registrationChanged);

 private:
  void applyBackendSections(AppAgentState& state, const Answer& answer, bool registrationChanged);
  // Steps after the naming rules; false when the answer stops before them.
  bool applyNamingRules(AppAgentState& state, const Answer& answer);

  AppAgent* appAgent_;  // not owned; outlives its requests
  std::vector<std::int64_t> requestedBackendIds_;
};

}  // namespace http
}  // namespace agent
}  // namespace zent
