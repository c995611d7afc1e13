/*
 * Sets up a backend registry with a capturing logger and a resolution queue, and lets tests play
 * both sides of the exchange with the controller. A test makes a key, passes it through an exit
 * call so that the registry discovers a backend, copies that backend's record with ids filled in
 * and feeds it back as an answer. Results are read from the registry, the next request or the
 * captured log. All helpers of one harness share the same registry, so calls and answers add up in
 * the order they are made.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "AppAgentConfigRequest.pb.h"
#include "AppAgentObjectsRegistration.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "agent/log.h"
#include "app_agent/backends/backend.h"
#include "app_agent/backends/backend_registry.h"
#include "app_agent/backends/backend_resolution_queue.h"
#include "app_agent/backends/identifying_properties.h"
#include "support/capturing_logger.h"
#include "support/recording_backend_association.h"
#include "support/test_agent_state.h"

namespace zent {
namespace agent {

// A registry on a test agent state, with the helpers the registry's tests
// share: keys, exit calls, controller records and answers.
struct BackendRegistryHarness {
  using Info = com::corvanthine::ee::dto::pb::UnresolvedBackendCallInfo;
  using Properties = std::vector<std::pair<std::string, std::string>>;

  // Members are built in the order they are declared, not in this list's order, so the registry
  // has to stay last: it is given the state, the flag and the queue.
  BackendRegistryHarness() : state_(logger_), queue_(logger_), registry_(state_, enabled_, queue_) {}

  static BackendKey key(const std::string& exitType, const Properties& properties, const std::string& backendName = "",
                        bool useBackendConfig = false, const std::string& exitSubType = "") {
    BackendKey k(exitType, exitSubType, backendName, useBackendConfig);
    for (const auto& property : properties) k.addIdentifyingProperty(property.first, property.second);
    return k;
  }
  // An HTTP service of that host, named by the caller.
  static BackendKey http(const std::string& host, const std::string& name = "") {
    // The port is fixed, so two keys differ by host alone. Without a name the host is used, so
    // http("a") yields a backend displayed as a.
    return key("HTTP", {{"HOST", host}, {"PORT", "80"}}, name.empty() ? host : name);
  }

  void setLimit(const std::string& value) {
    state_.nodePropertiesManager().updateProperty("max-discovered-backends", value);
  }

  // Associates a new exit call of the key and returns it.
  std::unique_ptr<testing::RecordingBackendAssociation> call(BackendKey k) {
    auto exitCall = std::make_unique<testing::RecordingBackendAssociation>(std::move(k));
    // The caller should keep the returned call for as long as it needs the backend reached through
    // it.
    registry_.associateExitCall(*exitCall);
    return exitCall;
  }

  // The controller's copy of the backend's record with its answer.
  static Info record(const Backend& backend, std::int64_t backendId, std::int64_t componentId = 0,
                     std::int64_t applicationId = 0) {
    Info info(backend.info());
    // Zero means leave the field as copied. For example, record(b, 10, 0, 3) sets id 10 and
    // application 3 but no component.
    if (backendId != 0) info.mutable_parent()->set_id(backendId);
    if (componentId != 0) info.set_applicationcomponentid(componentId);
    if (applicationId != 0) info.set_destinationapplicationid(applicationId);
    return info;
  }

  enum class List { RESOLVED, REGISTERED, UNREGISTERED, INVALID };
  // An objects-registration answer with the one record in the list.
  void registrationAnswer(List list, const Info& info) {
    // The other three lists stay empty, yet all four are passed on in one call, as a full answer
    // would be.
    zentrovalis::pb::Agent::Objects::RegistrationResponse response;
    switch (list) {
      case List::RESOLVED: *response.add_resolvedbackends() = info; break;
      case List::REGISTERED: *response.add_registeredbackends() = info; break;
      case List::UNREGISTERED: *response.add_unregisteredbackends() = info; break;
      case List::INVALID: *response.add_invalidbackends() = info; break;
    }
    registry_.processRegistrationResponse(response.resolvedbackends(), response.registeredbackends(),
                                          response.unregisteredbackends(), response.invalidbackends());
  }

  std::vector<Info> fillRequest() {
    zentrovalis::pb::Agent::Objects::RegistrationRequest request;
    registry_.fillRegistrationRequest(*request.mutable_backendstoregister());
    // Returns copies, because the request is gone when this method returns.
    return std::vector<Info>(request.backendstoregister().begin(), request.backendstoregister().end());
  }

  bool logged(LogLevel level, const std::string& text) const { return logger_.has(kChannelAgent, level, text); }
  std::size_t assertions(const std::string& condition) const {
    std::size_t n = 0;
    for (const auto& line : logger_.lines()) {
      // Matches the start of the line up to "failed at ", so the source position after it does not
      // matter. The condition must include its parentheses, as in "(backend)".
      if (line.text.rfind("Assertion \"" + condition + "\" failed at ", 0) == 0) ++n;
    }
    return n;
  }

  // Declared first and so destroyed last, which keeps the logger valid for the members below that
  // were given it.
  testing::CapturingLogger logger_;
  testing::TestAgentState state_;
  bool enabled_ = true;
  BackendResolutionQueue queue_;
  BackendRegistry registry_;
};

// The harness is kept apart from the test class so that a test can also create its own, for
// instance one per table row.
class BackendRegistryFixture : public ::testing::Test, public BackendRegistryHarness {};

}  // namespace agent
}  // namespace zent
