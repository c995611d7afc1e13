// Registration, configuration polls and the log-archive upload over real
// HTTP: the native client sends them to the controller stand-in on loopback,
// and this thread, standing for the JavaScript thread, delivers each outcome
// the client's workers hand over.

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AppAgentConfigRequest.pb.h"
#include "Common.pb.h"
#include "Config.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "DtoBase.pb.h"
#include "agent/http/response_payload.h"
#include "agent/node_identity.h"
#include "app_agent/app_agent_state.h"
#include "app_agent/http/agent_config_request.h"
#include "app_agent/http/app_agent_controller_session.h"
#include "app_agent/http/file_upload_request.h"
#include "app_agent/http/http_client.h"
#include "app_agent/operations_manager.h"
#include "support/loopback_endpoints.h"
#include "support/naming_rule_builders.h"
#include "support/capturing_logger.h"
#include "support/loopback_controller.h"
#include "support/recording_app_agent_delegate.h"
#include "support/recording_response_delegate.h"
#include "support/temp_dir.h"
#include "support/test_app_agent.h"

namespace zent {
namespace agent {
namespace {

namespace fs = boost::filesystem;
namespace pb = zentrovalis::pb::Agent;
using testing::CapturingLogger;
using testing::LoopbackController;
using testing::RecordedRequest;
using testing::RecordingAppAgentDelegate;
using testing::RecordingResponseDelegate;
using testing::ScriptedReply;
using testing::TempDir;
using testing::TestAppAgent;

const char kFirstPath[] = "/controller/instance/0/applicationConfiguration_PB_2";
const char kLaterPath[] = "/controller/instance/7/applicationConfiguration_PB_2";
const char kUploadPath[] = "/controller/FileUploadServlet";
const char kAccountKey[] = "loopback-account-key";

std::string registrationAnswer() {
  pb::AgentConfigResponse a;
  a.set_issuccess(true);
  a.set_machineid(7);
  a.set_componentnodeid(42);
  a.set_componentid(7);
  a.set_applicationid(3);
  a.set_accountkey(kAccountKey);
  testing::naming::fillMinimalRuleHolder(a.mutable_txmatchruleholder());
  return a.SerializeAsString();
}

std::string logOperationAnswer(std::int64_t operationId) {
  pb::AgentConfigResponse a;
  a.set_issuccess(true);
  auto* op = a.mutable_appagentoperationinfo()->add_newoperations();
  op->set_operationname("OPERATION_APP_AGENT_LOGS");
  op->mutable_parent()->set_id(operationId);
  return a.SerializeAsString();
}

std::string quietAnswer() {
  pb::AgentConfigResponse a;
  a.set_issuccess(true);
  return a.SerializeAsString();
}

class AgentConfigLoopbackTest : public ::testing::Test {
 protected:
  AgentConfigLoopbackTest() {
    fs::create_directories(logs.file("zent"));
    std::ofstream(logs.file("zent") + "/agent.log") << "log line one\n";
    agent.capturingLogger().addLogDirectory(logs.file("zent"));
  }

  static AppAgentInfo info() {
    AppAgentInfo i = testing::testAppAgentInfo();
    i.supportsTransactionMatchPointConfigV2 = true;
    i.supportsBackendConfigV2 = true;
    return i;
  }
  static ControllerInfo controllerInfo(int port) { return testing::loopbackControllerInfo(port); }

  void poll() {
    const auto state = agent.appAgentState();
    state->appControllerSession().configSlot.send<http::AgentConfigRequest>(client, agent, state);
  }
  // Waits for the n-th outcome and delivers every outcome not delivered yet.
  void deliverUpTo(std::size_t n) {
    ASSERT_TRUE(responses.waitFor(n));
    const auto outcomes = responses.outcomes();
    for (; delivered < n; ++delivered) http::deliverResponse(*outcomes[delivered].payload, transportLogger);
  }
  pb::AgentConfigRequest body(const RecordedRequest& request) {
    pb::AgentConfigRequest m;
    EXPECT_TRUE(m.ParseFromString(request.body));
    return m;
  }

  TempDir logs;
  LoopbackController stand;
  CapturingLogger transportLogger;
  RecordingResponseDelegate responses;
  http::Client client{responses, controllerInfo(stand.controller().port()), AnalyticsInfo(), transportLogger};
  RecordingAppAgentDelegate delegate;
  TestAppAgent agent{delegate, client, info()};
  std::size_t delivered = 0;
};

TEST_F(AgentConfigLoopbackTest, RegistersPollsAndUploadsTheRequestedLogs) {
  stand.controller().script("POST", kFirstPath, ScriptedReply::ok(registrationAnswer()));
  stand.controller().script("POST", kLaterPath,
                            {ScriptedReply::ok(logOperationAnswer(5)), ScriptedReply::ok(quietAnswer())});
  stand.controller().script("POST", kUploadPath, ScriptedReply::ok("ok"));
  const auto state = agent.appAgentState();

  poll();
  deliverUpTo(1);
  EXPECT_TRUE(state->initialConfigUpdateReceived());
  EXPECT_EQ(delegate.core.initialized, 1);
  EXPECT_EQ(state->nodeIdentity().componentNodeId, 42);

  poll();
  deliverUpTo(2);
  ASSERT_EQ(state->operationsManager().currentOperationId(), 5);
  ASSERT_TRUE(state->operationsManager().awaitArchive(std::chrono::seconds(60)));

  state->appControllerSession().fileUploadSlot.send<http::FileUploadRequest>(client, state);
  deliverUpTo(3);
  EXPECT_FALSE(state->appControllerSession().fileUploadSlot.busy());

  poll();
  deliverUpTo(4);
  EXPECT_FALSE(state->appControllerSession().configSlot.busy());

  const auto requests = stand.controller().requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].path, kFirstPath);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-protobuf");
  const pb::AgentConfigRequest first = body(requests[0]);
  EXPECT_TRUE(first.initialregistrationattempt());
  EXPECT_FALSE(first.has_nodeid());

  EXPECT_EQ(requests[1].path, kLaterPath);
  const pb::AgentConfigRequest second = body(requests[1]);
  EXPECT_EQ(second.nodeid(), 42);
  EXPECT_EQ(second.accountkey(), kAccountKey);

  EXPECT_EQ(requests[2].method, "POST");
  EXPECT_EQ(requests[2].path, kUploadPath);
  EXPECT_EQ(requests[2].query, "action=app_agent_operation&operation-id=5");
  EXPECT_EQ(requests[2].header("Content-Type"), "multipart/form-data; boundary=ZJrTlGrk9SZkZNsjGnGAxSIM-ixYV0gFeW");
  EXPECT_NE(requests[2].body.find("filename=\"checkout_shop_"), std::string::npos);
  EXPECT_NE(requests[2].body.find("PK\x03\x04"), std::string::npos);

  // The third poll reports the upload's final status, once.
  const pb::AgentConfigRequest third = body(requests[3]);
  ASSERT_EQ(third.appagentoperationstatus_size(), 1);
  EXPECT_EQ(third.appagentoperationstatus(0).name(), "5");
  EXPECT_EQ(third.appagentoperationstatus(0).value(), "SUCCESSFUL");
  EXPECT_TRUE(state->operationsManager().operations().empty());
}

}  // namespace
}  // namespace agent
}  // namespace zent
