// The configuration request and its answer, on a real application agent and
// its state: bodies decoded as the controller would read them, answers
// encoded as the controller sends them, and every hand-off judged by what the
// owning registry shows afterwards.

#include "app_agent/http/agent_config_request.h"

#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AppAgentConfigRequest.pb.h"
#include "AppAgentObjectsRegistration.pb.h"
#include "Common.pb.h"
#include "Config.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "DtoBase.pb.h"
#include "ErrorMonitor.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/agent_version.h"
#include "agent/log.h"
#include "agent/node_identity.h"
#include "agent/process_info.h"
#include "app_agent/analytics_collector.h"
#include "app_agent/backends/backend.h"
#include "app_agent/backends/backend_registry.h"
#include "app_agent/backends/backend_resolution_queue.h"
#include "app_agent/backends/federation_registry.h"
#include "app_agent/backends/identifying_properties.h"
#include "app_agent/error_registry.h"
#include "app_agent/eum_config.h"
#include "app_agent/http/file_upload_request.h"
#include "app_agent/info_point_registry.h"
#include "app_agent/operations_manager.h"
#include "app_agent/snapshots/snapshot_manager.h"
#include "app_agent/transactions/business_transaction_registry.h"
#include "support/capturing_logger.h"
#include "support/recording_app_agent_delegate.h"
#include "support/recording_backend_association.h"
#include "support/scripted_http_delegate.h"
#include "support/temp_dir.h"
#include "support/test_app_agent.h"

namespace zent {
namespace agent {
namespace http {
namespace {

namespace fs = boost::filesystem;
namespace pb = zentrovalis::pb::Agent;
namespace cfg = zentrovalis::pb::Config;
namespace dto = com::corvanthine::ee::dto::pb;
using google::protobuf::UnknownFieldSet;
using testing::CapturingLogger;
using testing::RecordingAppAgentDelegate;
using testing::ScriptedHttpDelegate;
using testing::TempDir;
using testing::TestAppAgent;

// The account key and the two environment values are distinctive strings, so the log search in the
// last test can't match them by chance. Change one to an ordinary word and that test may fail on
// an unrelated line.
constexpr const char kAccountKey[] = "acct-key-5f1c9e";
constexpr const char kEnvSecret[] = "env-secret-77d2a1";
constexpr const char kEnvPlain[] = "env-plain-value";
// The two variables differ in what their names suggest. The one whose name holds PASSWORD has to
// arrive masked on the wire, while the plain one has to arrive with its value as it is.
constexpr const char kSecretVariable[] = "ZENT_CONFIG_TEST_PASSWORD";
constexpr const char kPlainVariable[] = "ZENT_CONFIG_TEST_PLAIN";
// The 7 is the machine id that registration() hands out, so this path holds after a first answer.
// Before it, the session's machine id is "0" and the path has a 0 in that place.
constexpr const char kConfigPath7[] = "/controller/instance/7/applicationConfiguration_PB_2";

// The agent information the binding gives: both configuration flags set.
AppAgentInfo configInfo() {
  // Tests that need other values change the returned copy before building a ConfigRig from it,
  // because the agent receives its information once, in the constructor.
  AppAgentInfo info = testing::testAppAgentInfo();
  info.supportsTransactionMatchPointConfigV2 = true;
  info.supportsBackendConfigV2 = true;
  return info;
}

// Builds a rule with its summary filled in, because some rules are written with SerializeAsString,
// which expects required fields to be set, unlike the partial form that reply() uses. The name
// doubles as the id, and tests read it back through summary().name(). By default the rule is
// automatic discovery; with poco set it becomes a custom include rule for the POCO entry point,
// which the throwing hand-off test needs.
cfg::Rule namingRule(const std::string& name, bool poco = false) {
  cfg::Rule rule;
  rule.set_type(cfg::Rule::TX_MATCH_RULE);
  rule.set_enabled(true);
  rule.set_priority(1);
  auto* summary = rule.mutable_summary();
  summary->set_id(name);
  summary->set_type("TX_MATCH_RULE");
  summary->set_accountid("1");
  summary->set_name(name);
  summary->set_updatedon(1);
  auto* match = rule.mutable_txmatchrule();
  if (poco) {
    match->set_type(cfg::TxMatchRule::CUSTOM);
    match->mutable_txcustomrule()->set_type(cfg::TxCustomRule::INCLUDE);
    match->mutable_txcustomrule()->set_txentrypointtype("POCO");
  } else {
    match->set_type(cfg::TxMatchRule::AUTOMATIC_DISCOVERY);
  }
  return rule;
}

// Gives the bare array that travels as bytes in field 1001, with no holder and no timestamp around
// it.
cfg::RuleArr ruleArray(const std::vector<std::string>& names) {
  cfg::RuleArr rules;
  for (const auto& name : names) *rules.add_rules() = namingRule(name);
  return rules;
}

// Appends to whatever the holder already has, so calling it on registration(), which carries "r1",
// makes two rules. Tests that want other rules start from answer() or clear the holder first.
void addNamingRules(pb::AgentConfigResponse& answer, const std::vector<std::string>& names = {"r1"}) {
  auto* holder = answer.mutable_txmatchruleholder();
  holder->set_lastmodifiedtimestamp(1);
  for (const auto& name : names) *holder->add_txmatchrules() = namingRule(name);
}

// A successful answer with no sections, the base for tests of one section. Absence has a meaning
// of its own in places: a missing federation flag clears the friends, and a missing quiet time
// sets the minutes to 0.
pb::AgentConfigResponse answer() {
  pb::AgentConfigResponse a;
  a.set_issuccess(true);
  return a;
}

// The first answer of a node: node 42, tier 7, application 3 on machine 7,
// with naming rules and no backend rules.
pb::AgentConfigResponse registration(std::int64_t nodeId = 42) {
  pb::AgentConfigResponse a = answer();
  a.set_machineid(7);
  a.set_componentnodeid(nodeId);
  a.set_componentid(7);
  a.set_applicationid(3);
  a.set_accountkey(kAccountKey);
  // Any value other than 0 would do. The "quiet time absent" row relies on it: registerNode()
  // sends 12, the bare answer that follows has no such field, and the snapshot manager must then
  // show 0, so the earlier 12 isn't kept.
  a.set_slaquiettimeminutes(12);
  addNamingRules(a);
  return a;
}

void addNodeProperty(pb::AgentConfigResponse& a, const std::string& name, const std::string& value) {
  // Adding the same name twice leaves two pairs in the order added. The row where the last
  // "disable-agent" decides depends on that.
  auto* pair = a.mutable_nodeproperties()->add_namevaluepairs();
  pair->set_name(name);
  pair->set_value(value);
}

// A transaction of tier 7 the controller knows under this id.
dto::BusinessTransaction transactionRecord(std::int64_t id) {
  dto::BusinessTransaction record;
  // The id lives in the innermost of four nested parent messages, and deletions name a transaction
  // by this id. The other builders nest to different depths: four for a data gatherer, one for an
  // operation and three for an info point.
  record.mutable_parent()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(id);
  record.set_entrypointtype("NODEJS_WEB");
  record.set_internalname("/orders/" + std::to_string(id));
  record.set_componentid(7);
  return record;
}

dto::HTTPRequestDataGathererConfig dataGatherer(std::int64_t id) {
  dto::HTTPRequestDataGathererConfig config;
  config.mutable_parent()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(id);
  // Enabled for both APM and analytics, so the flags can't decide where a gatherer ends up. The
  // answer's section does: id 5 in the transaction section must stay out of the analytics
  // collector, and id 6 in the analytics section must stay out of the transaction registry.
  config.mutable_parent()->set_enabledforapm(true);
  config.mutable_parent()->set_enabledforanalytics(true);
  config.add_headers("X-Trace");
  return config;
}

// The operation gathers agent logs, so the tests that expect it to start first give the logger a
// directory. The operations manager reports -1 as the current id while no operation has been
// taken.
dto::AppAgentOperation logOperation(std::int64_t id) {
  dto::AppAgentOperation op;
  op.set_operationname("OPERATION_APP_AGENT_LOGS");
  op.mutable_parent()->set_id(id);
  return op;
}

std::vector<std::pair<std::string, std::string>> pairs(
    const google::protobuf::RepeatedPtrField<zentrovalis::pb::Common::NameValuePair>& list) {
  // Keeps order and duplicates, so comparing the result checks the order of the pairs on the wire
  // as well as their content.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : list) out.emplace_back(p.name(), p.value());
  return out;
}

bool hasPrefix(const CapturingLogger& logger, const std::string& channel, LogLevel level, const std::string& prefix) {
  for (const auto& line : logger.lines()) {
    // Meant for lines that end in a dumped message, whose full text a test can't spell out. A line
    // shorter than the prefix doesn't match, since compare() then sees a shorter string and
    // returns a value other than 0.
    if (line.channel == channel && line.level == level && line.text.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

// Position of the first line with exactly this text; npos when none.
std::size_t indexOf(const CapturingLogger& logger, const std::string& text) {
  // Works on one copy of the lines, so the positions stay comparable within a call. Channel and
  // level are not looked at, and with repeated texts the earliest one counts.
  const auto lines = logger.lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].text == text) return i;
  }
  return std::string::npos;
}

// Sets an environment variable for the life of the object (unset: nullptr).
class ScopedEnv {
 public:
  // Saves the old value before changing anything, and as a copy, since the pointer from getenv()
  // may no longer hold after setenv(). A null old_ means the variable did not exist, which is
  // different from an empty value and is restored differently.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = std::make_unique<std::string>(old);
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Puts back the earlier value, or removes the variable when there was none. Nested objects for
  // the same name work because the inner one is destroyed first: a rig made inside a fixture test
  // sets both variables again and then hands back the fixture's values.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  // A copy would restore the variable a second time, possibly while the first object is still
  // meant to hold its value.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::unique_ptr<std::string> old_;
};

// An application agent on the scripted transport, with a secret and a plain
// variable in the process environment its state collects.
class ConfigRig {
 public:
  explicit ConfigRig(const AppAgentInfo& info = configInfo()) : agent(delegate, http, info) {}

  // Asks the agent each time and stores nothing, because a re-registration replaces the state. A
  // test that wants to look at the old state afterwards must keep this pointer from before, as the
  // re-registration test does.
  std::shared_ptr<AppAgentState> state() const { return agent.appAgentState(); }
  // The reference points into the state the agent holds now. The temporary pointer here doesn't
  // keep that state alive beyond the call, so don't hold the reference across an exchange that may
  // reset the agent.
  AppAgentControllerSession& session() const { return agent.appAgentState()->appControllerSession(); }
  RequestSlot& slot() const { return session().configSlot; }
  CapturingLogger& log() const { return agent.capturingLogger(); }

  // One configuration poll, as the agent's poll sends it; returns its body.
  pb::AgentConfigRequest poll() {
    // Takes the state once, so the slot that sends and the state given to the request belong
    // together.
    const auto s = state();
    s->appControllerSession().configSlot.send<AgentConfigRequest>(http, agent, s);
    // The request is the newest exchange right after the send, hence the count minus one. The body
    // is parsed back from its bytes, so tests see what the controller would read.
    return sent(http.sentCount() - 1);
  }
  pb::AgentConfigRequest sent(std::size_t index) const {
    pb::AgentConfigRequest message;
    // ASSERT can't be used in a function that returns a value. A parse failure is recorded here
    // and the test goes on with whatever was read.
    EXPECT_TRUE(message.ParseFromString(http.exchange(index).body));
    return message;
  }
  // Completes the last exchange with the answer on the wire.
  void reply(const pb::AgentConfigResponse& a) {
    // Written in the partial form, so an answer with required fields left out still reaches the
    // agent. It goes to the newest exchange, whatever that is: after an abort this is the fresh
    // request, and when another request was sent after the poll, a test has to complete by index
    // instead.
    ASSERT_TRUE(http.complete(http.sentCount() - 1, ResponseStatus::SUCCESS, 200, a.SerializePartialAsString()));
  }
  // One full round, and the poll isn't optional: reply() needs an open exchange. A test that wants
  // to inspect the body calls poll() and reply() itself.
  void exchange(const pb::AgentConfigResponse& a) {
    poll();
    reply(a);
  }
  // Registered and enabled; log and callbacks cleared.
  void registerNode() {
    // Enablement here depends on the naming rules that registration() carries; without them the
    // agent would ignore the first answer. The assertion leaves this function but not the calling
    // test, which would then go on with a node that is not registered.
    exchange(registration());
    ASSERT_TRUE(state()->initialConfigUpdateReceived());
    // Both are emptied so that a later check for a line, a missing line or a callback count covers
    // what the test itself caused. Registration alone logs several of the texts the tests look for
    // and counts one initialization.
    log().clear();
    delegate.core = testing::RecordingAgentDelegate();
  }

  // The order of these members matters. They are built from top to bottom, so both variables are
  // in the environment before the agent collects it, and the logger and transport exist before
  // what uses them. Destruction runs the other way: the agent goes first and the environment is
  // restored last.
  ScopedEnv secret{kSecretVariable, kEnvSecret};
  ScopedEnv plain{kPlainVariable, kEnvPlain};
  CapturingLogger transportLogger;
  ScriptedHttpDelegate http{transportLogger};
  RecordingAppAgentDelegate delegate;
  TestAppAgent agent;
};

// Inherits the rig, so a test calls poll() or reply() directly on a fresh agent of its own. Table
// tests use plain TEST with one ConfigRig per row, to keep one row's state out of the next.
class AgentConfigRequestTest : public ::testing::Test, public ConfigRig {};

// --- The request -------------------------------------------------------------

TEST_F(AgentConfigRequestTest, FirstRegistrationDescribesTheNodeItsHostAndProcess) {
  // Needs a rig of its own because the metadata must be in place before the agent is built. The
  // keys are listed out of order, with "runtimeInfo" in the middle: that one has to move to
  // jvmInfo and the others have to arrive as a, b.
  AppAgentInfo info = configInfo();
  info.metadata = {{"b", "2"}, {"runtimeInfo", "node 20.11"}, {"a", "1"}};
  ConfigRig rig(info);
  const pb::AgentConfigRequest m = rig.poll();
  const auto& exchange = rig.http.last();
  EXPECT_EQ(exchange.name, "Agent config");
  EXPECT_EQ(exchange.method, "POST");
  EXPECT_EQ(exchange.path, "/controller/instance/0/applicationConfiguration_PB_2");
  EXPECT_EQ(exchange.contentType, "application/x-protobuf");

  // What a first registration leaves out.
  EXPECT_FALSE(m.has_nodeid());
  EXPECT_FALSE(m.has_applicationid());
  EXPECT_FALSE(m.has_accountkey());
  EXPECT_FALSE(m.has_exitcallinforequest());
  EXPECT_EQ(m.appagentoperationstatus_size(), 0);
  EXPECT_FALSE(m.has_applicationconfigtimestamp());
  EXPECT_FALSE(m.has_transactionmatchpointconfigtimestamp());

  EXPECT_TRUE(m.initialregistrationattempt());
  EXPECT_TRUE(m.fullconfigrequested());
  EXPECT_TRUE(m.supportsdevmode());
  // Presence and value are checked apart, here and for reuseNodeName below. An absent boolean also
  // reads as false, so the value check alone would not show that the field was sent.
  ASSERT_TRUE(m.has_forceagentregistrationconfig());
  EXPECT_FALSE(m.forceagentregistrationconfig());
  EXPECT_EQ(m.agentversion(), rig.agent.version().fullText());
  EXPECT_EQ(m.agenttype(), "NODEJS_APP_AGENT");
  EXPECT_EQ(m.applicationname(), "shop");
  EXPECT_EQ(m.componentname(), "checkout");
  EXPECT_EQ(m.componentnodename(), "node-1");
  EXPECT_EQ(m.nodeuniqueid(), "node-1");
  ASSERT_TRUE(m.has_reusenodename());
  EXPECT_FALSE(m.reusenodename());
  EXPECT_FALSE(m.has_nodenameprefix());
  EXPECT_TRUE(m.supportedfeatures().transactionmatchpointconfigv2());
  EXPECT_TRUE(m.supportedfeatures().backendconfigv2());

  // Metadata by key, "runtimeInfo" apart.
  EXPECT_EQ(m.jvminfo(), "node 20.11");
  const std::vector<std::pair<std::string, std::string>> metadata = {{"a", "1"}, {"b", "2"}};
  EXPECT_EQ(pairs(m.nodemetadata()), metadata);

  // Machine and process.
  const ProcessInfo& process = rig.state()->processInfo();
  ASSERT_EQ(m.machineinfo_size(), 3);
  EXPECT_EQ(m.machineinfo(0).name(), "os.name");
  EXPECT_EQ(m.machineinfo(1).name(), "os.arch");
  EXPECT_EQ(m.machineinfo(2).name(), "os.version");
  EXPECT_EQ(m.machineinfo(0).value(), process.osName());
  EXPECT_EQ(m.installdir(), process.workingDirectory());
  EXPECT_EQ(m.processid(), process.processId());
  EXPECT_EQ(std::vector<std::string>(m.ipaddresses().begin(), m.ipaddresses().end()), process.addresses());
  // The environment on the wire: a value whose name looks secret is masked.
  std::map<std::string, std::string> environment;
  for (const auto& p : m.environmentvariables()) environment[p.name()] = p.value();
  // Counts the list on the wire and not the map, which would merge equal names. With the checks
  // below it shows that masking changes a value but leaves the variable in the list.
  EXPECT_EQ(static_cast<std::size_t>(m.environmentvariables_size()), process.environment().size());
  ASSERT_EQ(environment.count(kSecretVariable), 1u);
  EXPECT_NE(environment[kSecretVariable], kEnvSecret);
  EXPECT_EQ(environment[kPlainVariable], kEnvPlain);

  EXPECT_TRUE(rig.log().has("agent", LogLevel::INFO, "Backend Config 2.0 support enabled"));
  EXPECT_TRUE(hasPrefix(rig.log(), "protobuf", LogLevel::TRACE, "Agent configuration request:\n{"));
}

TEST(AgentConfigRequestInfoTest, AgentInformationAndHostIdentityRows) {
  // The rows cover how the host id is chosen. A configured id that is not empty wins: "cfg-host"
  // beats "env-host". Otherwise the variable is used if it exists, even when empty, so the second
  // row sends an empty id. With no variable the container id is used, and the host name if that is
  // empty too.
  struct Case {
    const char* name;
    bool reuseNode;
    bool namingV2;
    bool backendV2;
    const char* configuredHostId;
    const char* environmentHostId;  // nullptr: not set
    const char* wantHostId;         // nullptr: the container id, else the host name
    const char* wantHostLine;
  };
  const Case cases[] = {
      {"reuse, configured id", true, true, true, "cfg-host", "env-host", "cfg-host",
       "UniquehostID from config options is cfg-host"},
      {"no reuse, empty variable", false, true, false, "", "", "", "UniquehostID from getenv is "},
      {"legacy flags, no id anywhere", false, false, false, "", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the rig is built and declared in the loop, so each row starts from the
    // environment the test found.
    ScopedEnv hostVariable("UNIQUE_HOST_ID", c.environmentHostId);
    AppAgentInfo info = configInfo();
    info.reuseNode = c.reuseNode;
    // Given in every row, including those without node reuse, so a missing prefix in the request
    // follows from the reuse flag and not from an empty setting.
    info.reuseNodePrefix = "pre";
    info.supportsTransactionMatchPointConfigV2 = c.namingV2;
    info.supportsBackendConfigV2 = c.backendV2;
    info.uniqueHostId = c.configuredHostId;
    ConfigRig rig(info);
    const pb::AgentConfigRequest m = rig.poll();

    EXPECT_TRUE(m.has_reusenodename());
    EXPECT_EQ(m.reusenodename(), c.reuseNode);
    EXPECT_EQ(m.has_nodenameprefix(), c.reuseNode);
    if (c.reuseNode) EXPECT_EQ(m.nodenameprefix(), "pre");
    // A feature flag that is off is left out of the request, not sent as false, so presence has to
    // equal the setting. For reuseNodeName above it is the other way round: it is present in every
    // row.
    EXPECT_EQ(m.supportedfeatures().has_transactionmatchpointconfigv2(), c.namingV2);
    EXPECT_EQ(m.supportedfeatures().has_backendconfigv2(), c.backendV2);
    EXPECT_EQ(rig.log().has("agent", LogLevel::INFO,
                            "Backend Config 2.0 support disabled, this agent will use legacy backend config"),
              !c.backendV2);

    const ProcessInfo& process = rig.state()->processInfo();
    // Worked out from the running process, so the last row holds on a plain host as well as in a
    // container.
    const std::string fallback = process.containerSha().empty() ? process.hostName() : process.containerSha();
    EXPECT_EQ(m.uniquehostinformation(), c.wantHostId != nullptr ? c.wantHostId : fallback);
    if (c.wantHostLine != nullptr) EXPECT_TRUE(rig.log().has("agent", LogLevel::DEBUG, c.wantHostLine));
  }
}

TEST_F(AgentConfigRequestTest, LaterRequestsTellTheControllerWhatTheAgentHas) {
  exchange(registration());
  const pb::AgentConfigRequest m = poll();
  EXPECT_EQ(http.last().path, kConfigPath7);
  EXPECT_EQ(m.nodeid(), 42);
  EXPECT_EQ(m.applicationid(), 3);
  EXPECT_EQ(m.accountkey(), kAccountKey);
  EXPECT_EQ(m.agenttype(), "NODEJS_APP_AGENT");
  EXPECT_TRUE(m.supportedfeatures().transactionmatchpointconfigv2());
  EXPECT_TRUE(m.supportedfeatures().backendconfigv2());
  // Looks the fields up by their names in the schema, so a failure can say which field was sent. A
  // name that no longer exists gives a null descriptor, which HasField can't take; a renamed field
  // must be renamed here as well. Repeated fields have no presence and are checked by size below.
  for (const char* field :
       {"applicationName", "componentName", "nodeUniqueId", "reuseNodeName", "uniqueHostInformation", "agentVersion",
        "initialRegistrationAttempt", "fullConfigRequested", "supportsDevMode", "installDir", "processId"}) {
    EXPECT_FALSE(m.GetReflection()->HasField(m, m.GetDescriptor()->FindFieldByName(field))) << field;
  }
  EXPECT_EQ(m.machineinfo_size(), 0);
  EXPECT_EQ(m.environmentvariables_size(), 0);
  // The resolution section is there even with nothing to resolve.
  ASSERT_TRUE(m.has_exitcallinforequest());
  // The resolution section brings its timestamp even when it lists no ids. The full map, by
  // contrast, is asked for when a self-resolved id is still unconfirmed, which is not the case
  // here.
  EXPECT_TRUE(m.exitcallinforequest().has_configurationtimestamp());
  EXPECT_EQ(m.exitcallinforequest().exitcallbackendidstoresolvetocomponent_size(), 0);
  EXPECT_FALSE(m.exitcallinforequest().has_fullbackendresolutionmapresponse());
  // Said once, by the first registration.
  EXPECT_EQ(log().count("Backend Config 2.0 support enabled"), 1u);
}

TEST(AgentConfigRequestInfoTest, TheApplicationIdGoesOutOnlyOnceAssigned) {
  struct Case {
    const char* name;
    bool present;
    std::int64_t applicationId;
    bool wantSent;
  };
  // Zero counts as not assigned. The "zero" row has the field present with value 0, and the next
  // request must still leave the id out, just as when the answer had no such field.
  const Case cases[] = {{"absent", false, 0, false}, {"zero", true, 0, false}, {"assigned", true, 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigRig rig;
    pb::AgentConfigResponse a = registration();
    if (c.present) {
      a.set_applicationid(c.applicationId);
    } else {
      // registration() has already put 3 here, so the absent row has to remove it.
      a.clear_applicationid();
    }
    rig.exchange(a);
    const pb::AgentConfigRequest m = rig.poll();
    EXPECT_EQ(m.has_applicationid(), c.wantSent);
    if (c.wantSent) EXPECT_EQ(m.applicationid(), c.applicationId);
  }
}

// Two backends the controller registered but has not resolved to a tier.
class BackendResolutionTest : public AgentConfigRequestTest {
 protected:
  // Brings two backends to the state the tests start from: known to the controller by id, but
  // without a tier. Each is first associated with an exit call, which creates it in the registry,
  // and then the registration answer gives ids in the same order: calls[0] (a.example) gets 10 and
  // calls[1] (b.example) gets 11. If an assertion fails here, the test body is not run.
  void SetUp() override {
    registerNode();
    BackendRegistry& backends = state()->backendRegistry();
    for (const char* host : {"a.example", "b.example"}) {
      BackendKey key("HTTP", "", host, false);
      key.addIdentifyingProperty("HOST", host);
      key.addIdentifyingProperty("PORT", "80");
      // Held through a pointer, so an association keeps its address when the vector grows by the
      // second one. The registry was given a reference to it.
      calls.push_back(std::make_unique<testing::RecordingBackendAssociation>(std::move(key)));
      backends.associateExitCall(*calls.back());
      ASSERT_TRUE(calls.back()->backend());
    }
    pb::Objects::RegistrationResponse registered;
    std::int64_t id = 10;
    for (const auto& call : calls) {
      // The record starts as a copy of what the backend says about itself and then gets the
      // controller's id, so the registry can match it to the backend it belongs to.
      auto* record = registered.add_registeredbackends();
      *record = call->backend()->info();
      record->mutable_parent()->set_id(id++);
    }
    backends.processRegistrationResponse(registered.resolvedbackends(), registered.registeredbackends(),
                                         registered.unregisteredbackends(), registered.invalidbackends());
    // Checks the starting point: without a component id in the records, registration alone must
    // leave both backends unresolved.
    ASSERT_TRUE(backends.isRegisteredUnresolved(10));
    ASSERT_TRUE(backends.isRegisteredUnresolved(11));
  }

  std::vector<std::unique_ptr<testing::RecordingBackendAssociation>> calls;
};

// Returns the ids in the order sent. Don't sort here: a component id in the answer belongs to the
// backend id at the same position.
std::vector<std::int64_t> idsAsked(const pb::AgentConfigRequest& m) {
  const auto& ids = m.exitcallinforequest().exitcallbackendidstoresolvetocomponent();
  return std::vector<std::int64_t>(ids.begin(), ids.end());
}

TEST_F(BackendResolutionTest, AsksForUnresolvedBackendsAndPairsTheComponentIdsByPosition) {
  // A self-resolved id reported and not yet confirmed asks for the full map.
  state()->backendResolutionQueue().add(55);
  // The list itself is not used. Filling it is what moves 55 from waiting to reported, and an id
  // in that state makes the next request ask for the full map.
  google::protobuf::RepeatedField<std::int64_t> reported;
  state()->backendResolutionQueue().fillBackendsToResolve(reported);

  pb::AgentConfigRequest m = poll();
  std::vector<std::int64_t> asked = idsAsked(m);
  std::vector<std::int64_t> sorted = asked;
  // Which of the two ids comes first is not part of the rule, so a sorted copy is compared. The
  // reported id 55 must not turn up again beside 10 and 11.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::int64_t>{10, 11}));
  const auto& historical = m.exitcallinforequest().exitcallbackendidshistoricalstate();
  EXPECT_EQ(std::vector<bool>(historical.begin(), historical.end()), (std::vector<bool>{false, false}));
  EXPECT_TRUE(m.exitcallinforequest().fullbackendresolutionmapresponse());

  // Three component ids for two backend ids: nothing is mapped.
  pb::AgentConfigResponse a = answer();
  // With 70, 80 and 90 against two backend ids, the agent can't know which one is surplus. It must
  // drop the whole list and not pair the first two.
  for (std::int64_t component : {70, 80, 90})
    a.mutable_exitcallinforeponse()->add_resolvedbackendcomponentids(component);
  reply(a);
  EXPECT_TRUE(
      log().has("agent", LogLevel::WARN, "Number of returned componentIds 3 do not match number of backendIds"));
  EXPECT_TRUE(state()->backendRegistry().isRegisteredUnresolved(10));
  EXPECT_TRUE(state()->backendRegistry().isRegisteredUnresolved(11));

  // The next poll asks again; two ids pair with the order asked.
  m = poll();
  // Reads the order from this very request, because the pairing follows it. If the ids go out as
  // 11, 10, then 11 gets 70 and 10 gets 80; naming the backends directly would tie the test to one
  // order.
  asked = idsAsked(m);
  ASSERT_EQ(asked.size(), 2u);
  a = answer();
  a.mutable_exitcallinforeponse()->add_resolvedbackendcomponentids(70);
  a.mutable_exitcallinforeponse()->add_resolvedbackendcomponentids(80);
  reply(a);
  const auto first = state()->backendRegistry().findBackendById(asked[0]);
  const auto second = state()->backendRegistry().findBackendById(asked[1]);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->componentId(), 70);
  EXPECT_EQ(second->componentId(), 80);
  // Both backends have a tier now, so nothing is left to ask.
  EXPECT_TRUE(idsAsked(poll()).empty());
}

TEST_F(BackendResolutionTest, ResolutionsAndDeletionsReachTheBackendRegistry) {
  // Backend 10 resolved to tier 70 (with an entry not yet resolved beside
  // it), backend 11 deleted.
  pb::AgentConfigResponse a = answer();
  auto* resolutions = a.mutable_exitcallinforeponse()->mutable_exitcallinfo();
  auto* resolved = resolutions->add_resolutioninfo();
  *resolved = calls[0]->backend()->info();
  resolved->mutable_parent()->set_id(10);
  // The component id is what makes this entry a resolution. The entry added to the other list is
  // backend 11 as it stands, with no tier set here.
  resolved->set_applicationcomponentid(70);
  *resolutions->add_crossappresolutioninfo() = calls[1]->backend()->info();
  // The poll inside exchange() asks for two ids, so a single component id would cause the mismatch
  // warning if it were read. The missing warning further down is what shows that the resolution
  // records take precedence.
  a.mutable_exitcallinforeponse()->add_resolvedbackendcomponentids(1);
  a.add_deletedbackends(11);
  exchange(a);
  BackendRegistry& backends = state()->backendRegistry();
  EXPECT_EQ(calls[0]->backend()->componentId(), 70);
  EXPECT_FALSE(backends.isRegisteredUnresolved(10));
  EXPECT_FALSE(backends.isRegisteredUnresolved(11));
  // A resolved backend is no longer unresolved either, so the checks above don't tell the two
  // apart. This one shows that 11 is gone, while 10 stays with tier 70.
  EXPECT_FALSE(backends.isKnownBackendId(11));
  // The component ids beside an exitCallInfo are not read.
  EXPECT_FALSE(log().contains("Number of returned componentIds"));
  EXPECT_TRUE(idsAsked(poll()).empty());
}

TEST_F(AgentConfigRequestTest, OperationStatusesGoOutAscendingAndFinishedOnesOnlyOnce) {
  TempDir logs;
  fs::create_directories(logs.file("zent"));
  // Must happen before the operation arrives, as the archive is made from the logger's
  // directories.
  log().addLogDirectory(logs.file("zent"));
  registerNode();
  OperationsManager& operations = state()->operationsManager();

  pb::AgentConfigResponse a = answer();
  *a.mutable_appagentoperationinfo()->add_newoperations() = logOperation(5);
  exchange(a);
  ASSERT_EQ(operations.currentOperationId(), 5);
  // The archive is made in the background. The upload sent next takes a finished archive, so the
  // test has to wait for it; the minute is an upper limit for slow machines.
  ASSERT_TRUE(operations.awaitArchive(std::chrono::seconds(60)));
  // The upload takes the archive of operation 5 and is still on its way...
  state()->appControllerSession().fileUploadSlot.send<FileUploadRequest>(http, state());
  // Remembered because the next exchange() sends another request, after which reply() no longer
  // reaches the upload.
  const std::size_t upload = http.sentCount() - 1;
  // ...when the controller asks for operation 3.
  a = answer();
  *a.mutable_appagentoperationinfo()->add_newoperations() = logOperation(3);
  exchange(a);
  ASSERT_TRUE(http.complete(upload, ResponseStatus::SUCCESS, 200));

  // Operation 5 came first and 3 second, yet 3 is expected first: the order is by id, not by
  // arrival. Operation 5 is successful because its upload was completed while 3 was already the
  // newer one.
  const std::vector<std::pair<std::string, std::string>> both = {{"3", "IN_PROGRESS"}, {"5", "SUCCESSFUL"}};
  EXPECT_EQ(pairs(poll().appagentoperationstatus()), both);
  // Checked before the answer arrives. Building the request already removes the finished
  // operation, so its status goes out once and is not kept for a second report.
  EXPECT_EQ(operations.operations().size(), 1u);
  reply(answer());
  const std::vector<std::pair<std::string, std::string>> running = {{"3", "IN_PROGRESS"}};
  EXPECT_EQ(pairs(poll().appagentoperationstatus()), running);
}

// --- Hooks -------------------------------------------------------------------

TEST_F(AgentConfigRequestTest, AnAbortSendsOneFreshRequestOnEitherRoad) {
  registerNode();
  // An abort can end in two ways: the transport completes the request inside cancel(), or it
  // delivers the abort later. Both ways must lead to exactly one new request, and the loop runs
  // them on the same agent to show that the first leaves nothing behind.
  for (const bool hostRoad : {false, true}) {
    SCOPED_TRACE(hostRoad ? "host road" : "native road");
    log().clear();
    poll();
    const std::size_t sentBefore = http.sentCount();
    const auto aborted = slot().request();
    // Has to be set before cancel(), which acts on it. On the native road the slot keeps waiting
    // until the test delivers the abort for the last exchange, at index sentBefore - 1.
    http.setCancelCompletesAtOnce(hostRoad);
    slot().cancel();
    if (!hostRoad) ASSERT_TRUE(http.deliverAborted(sentBefore - 1));
    EXPECT_EQ(log().count("Queuing new Agent config request after abort"), 1u);
    ASSERT_EQ(http.sentCount(), sentBefore + 1);
    EXPECT_EQ(http.last().path, kConfigPath7);
    EXPECT_TRUE(slot().busy());
    EXPECT_NE(slot().request(), aborted);
    // An abort is not a failure of the controller, so it must not add to the count.
    EXPECT_EQ(session().consecutiveFailures, 0u);
    // Goes to the fresh request, the newest exchange. It also empties the slot, which the next
    // round needs for its own poll.
    reply(answer());
    EXPECT_FALSE(slot().busy());
  }
}

TEST_F(AgentConfigRequestTest, ARefusalLogsBothLinesAndEmptiesTheSlot) {
  registerNode();
  poll();
  pb::AgentConfigResponse refusal;
  refusal.set_issuccess(false);
  refusal.set_statusmessage("node refused");
  reply(refusal);
  EXPECT_TRUE(log().has("agent", LogLevel::WARN, "Agent config request failed {node refused}"));
  EXPECT_TRUE(hasPrefix(log(), "agent", LogLevel::WARN, "Agent config response\n{"));
  EXPECT_FALSE(slot().busy());
  EXPECT_EQ(slot().request(), nullptr);
  // A refusal concerns this one answer. The node was configured before and must stay enabled.
  EXPECT_TRUE(state()->initialConfigUpdateReceived());
}

TEST_F(AgentConfigRequestTest, AnErrorEmptiesTheSlot) {
  struct Case {
    ResponseStatus status;
    std::int32_t httpStatus;
    const char* body;
    std::uint32_t failures;  // running count: only the transport failure counts
  };
  // The rows share one agent, so the count carries over. The transport error raises it from 0 to
  // 1; the 503 and the body that does not parse leave it there. A count of 2 would mean that one
  // of them is treated as a transport failure, and 0 that an HTTP answer resets it.
  const Case cases[] = {{ResponseStatus::ERROR, 0, "", 1},
                        {ResponseStatus::SUCCESS, 503, "", 1},
                        {ResponseStatus::SUCCESS, 200, "\xff\xff\xff", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.httpStatus);
    poll();
    ASSERT_TRUE(http.complete(http.sentCount() - 1, c.status, c.httpStatus, c.body));
    EXPECT_FALSE(slot().busy());
    EXPECT_EQ(slot().request(), nullptr);
    EXPECT_EQ(session().consecutiveFailures, c.failures);
  }
}

// --- The answer --------------------------------------------------------------

TEST(AgentConfigAnswerTest, EachSectionReachesItsOwner) {
  // Lives outside the loop and is shared by the rows. The operations row needs it, and giving it
  // to each rig keeps the setup the same for all.
  TempDir logs;
  fs::create_directories(logs.file("zent"));
  struct Case {
    // A row fills in its part of an otherwise empty answer and then asks the owning registry.
    // Before that, the rig has been registered with the values from registration(), so a row can
    // also show that new values replace the old ones.
    const char* name;
    std::function<void(pb::AgentConfigResponse&)> build;
    std::function<void(ConfigRig&)> check;
  };
  const Case cases[] = {
      {"registration values and section timestamps",
       [](pb::AgentConfigResponse& a) {
         a.set_appconfigtimestamp(99);
         a.set_machineid(8);
         a.set_accountkey("second-key");
         // The session keeps the version with dots and without its fourth part: "23-4-0-1" becomes
         // "23.4.0". The machine id 8 likewise becomes text, "8", the form used in the request
         // path.
         a.set_controllerversion("23-4-0-1");
       },
       [](ConfigRig& rig) {
         EXPECT_EQ(rig.session().applicationConfigTimestamp, 99);
         EXPECT_EQ(rig.session().machineId, "8");
         EXPECT_EQ(rig.session().accountKey, "second-key");
         EXPECT_EQ(rig.session().controllerVersion, "23.4.0");
       }},
      {"instrumentation level", [](pb::AgentConfigResponse& a) { a.set_instrumentationlevel("DEVELOPMENT"); },
       [](ConfigRig& rig) { EXPECT_TRUE(rig.state()->businessTransactionRegistry().developmentMode()); }},
      {"known transactions", [](pb::AgentConfigResponse& a) { *a.add_businesstransactions() = transactionRecord(21); },
       [](ConfigRig& rig) { EXPECT_EQ(rig.state()->businessTransactionRegistry().knownCount(), 1u); }},
      {"known transactions, then the deleted ones",
       [](pb::AgentConfigResponse& a) {
         *a.add_businesstransactions() = transactionRecord(21);
         *a.add_businesstransactions() = transactionRecord(22);
         // Transaction 21 is sent and deleted in the same answer. The count is 1 only if the known
         // ones are applied first; with deletions first there would be nothing to delete, and 2
         // would remain.
         a.add_deletedbts(21);
       },
       [](ConfigRig& rig) { EXPECT_EQ(rig.state()->businessTransactionRegistry().knownCount(), 1u); }},
      {"transaction data gatherers",
       [](pb::AgentConfigResponse& a) { *a.mutable_datagatherers()->add_httpdatagathererconfigs() = dataGatherer(5); },
       [](ConfigRig& rig) {
         EXPECT_NE(rig.state()->businessTransactionRegistry().httpDataGathererConfig(5), nullptr);
         EXPECT_TRUE(rig.state()->analyticsCollector().dataGatherers().empty());
       }},
      {"analytics",
       [](pb::AgentConfigResponse& a) {
         a.add_analyticsenabledtransactions(11);
         a.add_analyticsenabledtransactions(12);
         *a.mutable_analyticsdatagatherers()->add_httpdatagathererconfigs() = dataGatherer(6);
         a.mutable_analyticsdynamicserviceconfig()->set_enabled(true);
       },
       [](ConfigRig& rig) {
         const AnalyticsCollector& analytics = rig.state()->analyticsCollector();
         EXPECT_EQ(analytics.enabledTransactions().size(), 2u);
         EXPECT_EQ(analytics.dataGatherers().count(6), 1u);
         EXPECT_TRUE(analytics.enabled());
         EXPECT_EQ(rig.state()->businessTransactionRegistry().httpDataGathererConfig(6), nullptr);
       }},
      {"backend rules",
       [](pb::AgentConfigResponse& a) {
         // Registration had no backend rules, so the agent generated its own. The expected size of
         // 2 shows that the controller's rules replace those and are not added to them.
         auto* holder = a.mutable_autodiscoverybackendconfigholder();
         holder->set_lastmodifiedtimestamp(1);
         for (const char* id : {"b1", "b2"}) {
           auto* rule = holder->add_backendconfigs();
           rule->set_id(id);
           rule->set_backendtype("HTTP");
           rule->set_name(id);
           rule->set_priority(1);
           rule->set_iscorrelationenabled(true);
           rule->set_isenabled(true);
         }
       },
       [](ConfigRig& rig) {
         EXPECT_TRUE(rig.log().has("agent", LogLevel::INFO, "received backend config rules"));
         EXPECT_EQ(rig.state()->backendRegistry().backendConfigs().size(), 2);
       }},
      {"node properties",
       [](pb::AgentConfigResponse& a) { addNodeProperty(a, "support-federated-app-correlation", "false"); },
       [](ConfigRig& rig) { EXPECT_FALSE(rig.state()->federationRegistry().isEnabled()); }},
      {"process snapshot requests and quiet time",
       [](pb::AgentConfigResponse& a) {
         a.add_processsnapshotrequests()->set_id(1);
         a.add_processsnapshotrequests()->set_id(2);
         a.set_slaquiettimeminutes(25);
       },
       [](ConfigRig& rig) {
         EXPECT_EQ(rig.state()->snapshotManager().processSnapshotRequestCount(), 2u);
         EXPECT_EQ(rig.state()->snapshotManager().automaticSessionQuietMinutes(), 25);
       }},
      {"quiet time absent", [](pb::AgentConfigResponse&) {},
       [](ConfigRig& rig) { EXPECT_EQ(rig.state()->snapshotManager().automaticSessionQuietMinutes(), 0); }},
      {"error configuration",
       [](pb::AgentConfigResponse& a) { a.mutable_errorconfiguration()->add_ignoreexceptions("TimeoutError"); },
       [](ConfigRig& rig) {
         const auto config = rig.state()->errorRegistry().config();
         ASSERT_TRUE(config);
         EXPECT_EQ(config->message().ignoreexceptions(0), "TimeoutError");
       }},
      {"naming rules",
       [](pb::AgentConfigResponse& a) {
         // Two rules are expected afterwards, not three: "r1" from the registration is replaced.
         addNamingRules(a, {"r7", "r8"});
       },
       [](ConfigRig& rig) {
         const auto rules = rig.state()->namingRules();
         ASSERT_TRUE(rules);
         EXPECT_EQ(rules->rules().rules_size(), 2);
       }},
      {"EUM", [](pb::AgentConfigResponse& a) { a.mutable_eumconfiguration()->set_enabled(true); },
       [](ConfigRig& rig) { EXPECT_TRUE(rig.state()->eumConfig().enabled()); }},
      {"federation friends",
       [](pb::AgentConfigResponse& a) {
         // The flag has to go with the list. Without it the friends are cleared, even when an
         // answer carries some.
         a.set_federationconfigexists(true);
         a.mutable_federationfriendsconfig()->add_federatedfriendaccountkeys("friend-key");
       },
       [](ConfigRig& rig) { EXPECT_TRUE(rig.state()->federationRegistry().isFriend("friend-key")); }},
      {"operations",
       [](pb::AgentConfigResponse& a) { *a.mutable_appagentoperationinfo()->add_newoperations() = logOperation(9); },
       [](ConfigRig& rig) { EXPECT_EQ(rig.state()->operationsManager().currentOperationId(), 9); }},
      {"info points",
       [](pb::AgentConfigResponse& a) {
         auto* configs = a.mutable_infopointgathererconfigurations();
         for (std::int64_t id : {31, 32})
           configs->add_infopointgathererconfigs()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(id);
       },
       [](ConfigRig& rig) {
         EXPECT_TRUE(
             rig.log().has("agent", LogLevel::DEBUG, "Passing 2 info point gatherer configs to info point registry"));
         // The registry has no count to ask for, so the test collects the metric containers and
         // expects one for each info point.
         std::vector<metrics::MetricContainer*> containers;
         rig.state()->infoPointRegistry().collectMetricContainers(containers);
         EXPECT_EQ(containers.size(), 2u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigRig rig;
    // Added before the node registers, so it is in place when a row's answer starts an operation.
    rig.log().addLogDirectory(logs.file("zent"));
    rig.registerNode();
    pb::AgentConfigResponse a = answer();
    c.build(a);
    rig.exchange(a);
    c.check(rig);
    EXPECT_FALSE(rig.slot().busy());
    // A section on its own changes nothing about enablement.
    EXPECT_TRUE(rig.state()->initialConfigUpdateReceived());
    // registerNode() has reset both counters, so a sum of 0 means that neither callback came from
    // this section.
    EXPECT_EQ(rig.delegate.core.initialized + rig.delegate.core.disabled, 0);
  }
}

TEST_F(AgentConfigRequestTest, TheFirstAnswerRegistersThenConfiguresInOrder) {
  pb::AgentConfigResponse a = registration();
  a.mutable_infopointgathererconfigurations()
      ->add_infopointgathererconfigs()
      ->mutable_parent()
      ->mutable_parent()
      ->mutable_parent()
      ->set_id(5);
  exchange(a);
  // The node identity is updated before the backend step reports it.
  const std::vector<std::string> order = {
      "Registration information received Node ID[42] Component ID[7] Application ID [3]",
      "generating backend identification rules as no backend config received from controller",
      "Passing 1 info point gatherer configs to info point registry",
      "Initial config update completed",
  };
  // The four texts differ, so each is found at its own position and "not before the last one"
  // amounts to a strict order.
  std::size_t last = 0;
  for (const std::string& text : order) {
    const std::size_t at = indexOf(log(), text);
    // Must come before the comparison: npos is the largest value of its type, so a missing line
    // would pass as coming last.
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_GE(at, last) << text;
    last = at;
  }
  // The answer had no backend rules, so what is found here was generated by the agent itself.
  EXPECT_GT(state()->backendRegistry().backendConfigs().size(), 0);
  EXPECT_EQ(delegate.core.initialized, 1);
  EXPECT_EQ(session().machineId, "7");
  EXPECT_EQ(state()->nodeIdentity().componentNodeId, 42);

  // The same answer again changes nothing.
  log().clear();
  // The identity is unchanged, so it is not reported as new. The answer still has no backend
  // rules, but the generated ones exist by now and are not made again. The node is already
  // enabled, so the host gets no second call.
  exchange(a);
  EXPECT_FALSE(log().contains("Registration information received"));
  EXPECT_FALSE(log().contains("generating backend identification rules"));
  EXPECT_EQ(delegate.core.initialized, 1);
}

TEST(AgentConfigAnswerTest, EnablementFollowsTheAnswer) {
  enum Start { DISABLED, ENABLED };
  // A row gives the enabled flag before the answer, one change to the answer, and what must
  // follow: the flag afterwards, at most one of three log lines, and how often the host was told.
  struct Case {
    const char* name;
    Start start;
    std::function<void(pb::AgentConfigResponse&)> build;
    bool wantEnabled;
    const char* wantLine;  // nullptr: no enablement line
    int initialized;
    int disabled;
  };
  const auto disableAgent = [](const char* value) {
    return [value](pb::AgentConfigResponse& a) { addNodeProperty(a, "disable-agent", value); };
  };
  // The rows show a precedence. A "disable-agent" property decides before new registration values,
  // which otherwise enable the node; stopReporter comes into play without either. Just the exact
  // text "true" disables: "TRUE" and "no" both enable. The property also reports its result again
  // when nothing changes, so a disabled node gets a second "Agent Disabled", whereas stopReporter
  // on a disabled node stays silent.
  const Case cases[] = {
      {"new registration values", DISABLED, [](pb::AgentConfigResponse& a) { a.set_componentnodeid(43); }, true,
       "Initial config update completed", 1, 0},
      {"disable-agent true while enabled", ENABLED, disableAgent("true"), false, "Agent Disabled", 0, 1},
      {"disable-agent true while disabled (repeated)", DISABLED, disableAgent("true"), false, "Agent Disabled", 0, 1},
      {"disable-agent TRUE", ENABLED, disableAgent("TRUE"), true, "Agent Enabled", 1, 0},
      {"disable-agent beats new registration values", DISABLED,
       [](pb::AgentConfigResponse& a) {
         // Node 43 in place of 42 would on its own give "Initial config update completed". The
         // expected "Agent Enabled" shows that the property was used instead.
         a.set_componentnodeid(43);
         addNodeProperty(a, "disable-agent", "no");
       },
       true, "Agent Enabled", 1, 0},
      {"the last disable-agent decides", ENABLED,
       [](pb::AgentConfigResponse& a) {
         // Both pairs are in the answer, and the later "false" wins. If the first one counted, the
         // enabled node would be switched off.
         addNodeProperty(a, "disable-agent", "true");
         addNodeProperty(a, "disable-agent", "false");
       },
       true, "Agent Enabled", 1, 0},
      {"stopReporter while enabled", ENABLED, [](pb::AgentConfigResponse& a) { a.set_stopreporter(true); }, false,
       "Agent Disabled", 0, 1},
      {"stopReporter while disabled", DISABLED, [](pb::AgentConfigResponse& a) { a.set_stopreporter(true); }, false,
       nullptr, 0, 0},
      {"no stopReporter while disabled", DISABLED, [](pb::AgentConfigResponse&) {}, true, "Agent Enabled", 1, 0},
      {"stopReporter false while enabled", ENABLED, [](pb::AgentConfigResponse& a) { a.set_stopreporter(false); }, true,
       nullptr, 0, 0},
      // A later poll repeats no unchanged section: the rules applied before
      // still count, so a disabled node is switched on and off again.
      {"no rules and no stopReporter while disabled", DISABLED,
       [](pb::AgentConfigResponse& a) { a.clear_txmatchruleholder(); }, true, "Agent Enabled", 1, 0},
      {"no rules and disable-agent true while disabled", DISABLED,
       [](pb::AgentConfigResponse& a) {
         a.clear_txmatchruleholder();
         addNodeProperty(a, "disable-agent", "true");
       },
       false, "Agent Disabled", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigRig rig;
    rig.registerNode();
    // Sets the flag directly, so the rules and the identity from the registration stay in place. A
    // row that starts disabled is therefore a node that was configured once, not a new one.
    rig.state()->setInitialConfigUpdateReceived(c.start == ENABLED);
    pb::AgentConfigResponse a = registration();  // same values, with naming rules
    c.build(a);
    rig.exchange(a);
    EXPECT_EQ(rig.state()->initialConfigUpdateReceived(), c.wantEnabled);
    // Tests all three texts in every row, so a wrong or an additional line fails as well as a
    // missing one.
    for (const char* line : {"Initial config update completed", "Agent Enabled", "Agent Disabled"}) {
      const bool want = c.wantLine != nullptr && std::string(line) == c.wantLine;
      EXPECT_EQ(rig.log().has("agent", LogLevel::INFO, line), want) << line;
    }
    EXPECT_EQ(rig.delegate.core.initialized, c.initialized);
    EXPECT_EQ(rig.delegate.core.disabled, c.disabled);
  }
}

TEST_F(AgentConfigRequestTest, AFirstAnswerWithoutNamingRulesIsIgnoredUntilRulesCome) {
  TempDir logs;
  fs::create_directories(logs.file("zent"));
  // Makes it possible for operation 4 to start. Its absence after the first answer then comes from
  // the missing naming rules and not from a missing log directory.
  log().addLogDirectory(logs.file("zent"));
  pb::AgentConfigResponse a = registration();
  // The rest of the answer is complete, with sections whose turn comes after the naming rules.
  // That is how the test finds the point where handling stops.
  a.clear_txmatchruleholder();
  a.mutable_eumconfiguration()->set_enabled(true);
  a.set_federationconfigexists(true);
  a.mutable_federationfriendsconfig()->add_federatedfriendaccountkeys("friend-key");
  *a.mutable_appagentoperationinfo()->add_newoperations() = logOperation(4);
  a.mutable_infopointgathererconfigurations()
      ->add_infopointgathererconfigs()
      ->mutable_parent()
      ->mutable_parent()
      ->mutable_parent()
      ->set_id(5);
  exchange(a);
  EXPECT_TRUE(
      log().has("agent", LogLevel::WARN, "Ignoring initial config message as no valid naming rules were provided"));
  EXPECT_FALSE(state()->initialConfigUpdateReceived());
  EXPECT_EQ(delegate.core.initialized, 0);
  EXPECT_FALSE(slot().busy());
  // What comes before the naming rules is applied, what comes after is not.
  EXPECT_EQ(state()->nodeIdentity().componentNodeId, 42);
  EXPECT_TRUE(log().contains("generating backend identification rules"));
  EXPECT_FALSE(state()->eumConfig().enabled());
  EXPECT_FALSE(state()->federationRegistry().isFriend("friend-key"));
  EXPECT_EQ(state()->operationsManager().currentOperationId(), -1);
  EXPECT_FALSE(log().contains("info point gatherer configs"));

  // The next answer brings the rules with the same registration values.
  log().clear();
  // The same message is used again, now with "r1". It still brings the identity the agent accepted
  // the first time.
  addNamingRules(a);
  exchange(a);
  EXPECT_TRUE(state()->initialConfigUpdateReceived());
  // The registration values are no longer new, so the node is enabled the ordinary way, with
  // "Agent Enabled" and not the line for an initial update. Both ways call the host's initialized
  // callback once.
  EXPECT_TRUE(log().has("agent", LogLevel::INFO, "Agent Enabled"));
  EXPECT_FALSE(log().contains("Initial config update completed"));
  EXPECT_FALSE(log().contains("generating backend identification rules"));
  EXPECT_EQ(delegate.core.initialized, 1);
  EXPECT_TRUE(state()->eumConfig().enabled());
  EXPECT_EQ(state()->operationsManager().currentOperationId(), 4);

  // Once configured, an answer without rules keeps the earlier ones.
  log().clear();
  // Compared as a pointer below, so the same object must still be in use; a rebuilt copy with
  // equal rules would fail.
  const auto rulesBefore = state()->namingRules();
  a.clear_txmatchruleholder();
  // Flipped to show that this answer is handled to the end. On a configured node missing rules no
  // longer stop the sections that follow them.
  a.mutable_eumconfiguration()->set_enabled(false);
  exchange(a);
  EXPECT_TRUE(log().has("agent", LogLevel::DEBUG,
                        "Naming configuration received from earlier config request will continue to be used as no "
                        "new naming rules were sent"));
  EXPECT_EQ(state()->namingRules(), rulesBefore);
  EXPECT_FALSE(state()->eumConfig().enabled());
}

// Appends the unknown fields an older controller sends: (number, varint) or
// (number, bytes).
struct Unknown {
  int number;
  bool varint;
  std::string bytes;
  std::uint64_t value;
};
Unknown bytesField(int number, std::string bytes) { return {number, false, std::move(bytes), 0}; }
// A varint under a number that should hold bytes must be reported as unparsable. The dump then
// covers the whole field, tag included: number 1001 with wire type 0 gives the tag 1001 * 8 =
// 8008, written as the bytes C8 and 3E, which prints as ">", followed by the value 07. That is the
// text the wire type row expects.
Unknown varintField(int number, std::uint64_t value) { return {number, true, std::string(), value}; }

void addUnknown(pb::AgentConfigResponse& a, const std::vector<Unknown>& fields) {
  // These numbers have no setter in the generated message, so they go in through reflection.
  // Fields are appended in the given order, and that order matters to the test below.
  UnknownFieldSet* set = a.GetReflection()->MutableUnknownFields(&a);
  for (const Unknown& f : fields) {
    if (f.varint) {
      set->AddVarint(f.number, f.value);
    } else {
      set->AddLengthDelimited(f.number, f.bytes);
    }
  }
}

TEST(AgentConfigAnswerTest, NamingRulesFromTheHolderOrFromField1001) {
  const std::string oneRule = ruleArray({"legacy"}).SerializeAsString();
  // Carriage return and line feed are included to check that the log shows them as escapes and
  // does not break the line.
  const std::string garbage = std::string("\xff\xff\r\n", 4);
  struct Case {
    const char* name;
    bool holder;
    std::vector<Unknown> unknown;
    std::vector<std::string> wantRules;  // empty: none
    // Compared as a whole, so an unexpected line fails too. An empty list means that the search
    // must log nothing.
    std::vector<std::string> wantLines;  // DEBUG and ERROR lines, in order
  };
  // Field 1001 is looked at when the holder is missing, and the search ends at the first one. In
  // the second row 1002 and 1003 are reported on the way but 1004, behind it, is not. When the
  // first 1001 can't be parsed, a valid one after it is not tried. With the holder present, field
  // 1001 is not even reported.
  const Case cases[] = {
      {"holder wins", true, {bytesField(1001, oneRule)}, {"r1"}, {}},
      {"field 1001 after others",
       false,
       {varintField(1002, 5), bytesField(1003, "x"), bytesField(1001, oneRule), bytesField(1004, "y")},
       {"legacy"},
       {"Unknown field with index 1002 found while parsing config response",
        "Unknown field with index 1003 found while parsing config response"}},
      {"unparsable bytes",
       false,
       {bytesField(1001, garbage)},
       {},
       {"unable to parse naming config {\\xFF\\xFF\\x0D\\x0A}"}},
      {"another wire type", false, {varintField(1001, 7)}, {}, {"unable to parse naming config {\\xC8>\\x07}"}},
      {"the first 1001 decides",
       false,
       {bytesField(1001, garbage), bytesField(1001, oneRule)},
       {},
       {"unable to parse naming config {\\xFF\\xFF\\x0D\\x0A}"}},
      {"nothing",
       false,
       {varintField(7777, 1)},
       {},
       {"Unknown field with index 7777 found while parsing config response"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pb::AgentConfigResponse a = answer();
    if (c.holder) addNamingRules(a);
    addUnknown(a, c.unknown);
    // As received: parsed from the wire.
    pb::AgentConfigResponse received;
    // The round trip makes the fields unknown in the way they are on a real answer, read by the
    // parser and not placed there by reflection.
    ASSERT_TRUE(received.ParseFromString(a.SerializeAsString()));
    CapturingLogger logger;
    const auto rules = AgentConfigRequest::extractNamingRules(received, logger);
    std::vector<std::string> names;
    if (rules) {
      for (const auto& rule : rules->rules()) names.push_back(rule.summary().name());
    }
    EXPECT_EQ(names, c.wantRules);
    // No rules is a null pointer, not an empty set, and callers tell the cases apart by that.
    EXPECT_EQ(rules != nullptr, !c.wantRules.empty());
    std::vector<std::string> lines;
    for (const auto& line : logger.lines()) lines.push_back(line.text);
    EXPECT_EQ(lines, c.wantLines);
  }

  // A long payload is cut in the ERROR line.
  pb::AgentConfigResponse a = answer();
  // Written out as escapes of four characters each, 4000 bytes would make a line of about 16000
  // characters. The limit below shows that the dump is cut well before that.
  addUnknown(a, {bytesField(1001, std::string(4000, '\x01'))});
  CapturingLogger logger;
  EXPECT_EQ(AgentConfigRequest::extractNamingRules(a, logger), nullptr);
  ASSERT_EQ(logger.lines().size(), 1u);
  EXPECT_EQ(logger.lines()[0].level, LogLevel::ERROR);
  EXPECT_LT(logger.lines()[0].text.size(), 1000u);
}

TEST_F(AgentConfigRequestTest, RulesInField1001AreApplied) {
  pb::AgentConfigResponse a = registration();
  a.clear_txmatchruleholder();
  // The table above calls the extraction alone; here the same bytes pass through a whole answer.
  // The count of 1 for field 1002 also shows that the search runs once for each answer.
  addUnknown(a, {varintField(1002, 1), bytesField(1001, ruleArray({"legacy"}).SerializeAsString())});
  exchange(a);
  ASSERT_TRUE(state()->namingRules());
  EXPECT_EQ(state()->namingRules()->rules().rules(0).summary().name(), "legacy");
  EXPECT_EQ(log().count("Unknown field with index 1002 found while parsing config response"), 1u);
  EXPECT_TRUE(state()->initialConfigUpdateReceived());
}

TEST(AgentConfigAnswerTest, ErrorConfigurationChoice) {
  struct Case {
    const char* name;
    bool plain;
    bool dotNet;
    bool dotNetParent;
    const char* want;  // nullptr: the registry has no configuration
  };
  // The plain section wins whenever it is there. From the .NET section just its parent is used, so
  // the last row, which has a .NET section without one, must leave the registry with no
  // configuration at all.
  const Case cases[] = {{"plain only", true, false, false, "plain"},
                        {"both: plain wins", true, true, true, "plain"},
                        {".NET with parent", false, true, true, "dotnet"},
                        {".NET without parent", false, true, false, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigRig rig;
    pb::AgentConfigResponse a = registration();
    if (c.plain) a.mutable_errorconfiguration()->add_ignoreexceptions("plain");
    if (c.dotNet) {
      auto* dotNet = a.mutable_dotneterrorconfiguration();
      dotNet->set_disableeventlog(true);
      if (c.dotNetParent) dotNet->mutable_parent()->add_ignoreexceptions("dotnet");
    }
    rig.exchange(a);
    const auto config = rig.state()->errorRegistry().config();
    if (c.want == nullptr) {
      EXPECT_FALSE(config);
    } else {
      ASSERT_TRUE(config);
      EXPECT_EQ(config->message().ignoreexceptions(0), c.want);
    }
  }
}

TEST(AgentConfigAnswerTest, FederationIsClearedSetOrLeftAlone) {
  // The flag's presence and its value are separate because absent and false are different on the
  // wire, though both clear the friends. With a true flag the list decides: a new one replaces the
  // old, and a missing one leaves the old friends in place.
  struct Case {
    const char* name;
    bool exists;
    bool existsValue;
    bool config;
    bool wantOldFriend;
    bool wantNewFriend;
  };
  const Case cases[] = {{"flag absent: cleared", false, false, false, false, false},
                        {"flag false, config sent: cleared", true, false, true, false, false},
                        {"flag true with config: replaced", true, true, true, false, true},
                        {"flag true without config: kept", true, true, false, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigRig rig;
    pb::AgentConfigResponse first = registration();
    // Each row starts with a known friend, since clearing and keeping can't be told apart on an
    // empty registry.
    first.set_federationconfigexists(true);
    first.mutable_federationfriendsconfig()->add_federatedfriendaccountkeys("old-friend");
    rig.exchange(first);
    ASSERT_TRUE(rig.state()->federationRegistry().isFriend("old-friend"));

    pb::AgentConfigResponse a = answer();
    if (c.exists) a.set_federationconfigexists(c.existsValue);
    if (c.config) a.mutable_federationfriendsconfig()->add_federatedfriendaccountkeys("new-friend");
    rig.exchange(a);
    EXPECT_EQ(rig.state()->federationRegistry().isFriend("old-friend"), c.wantOldFriend);
    EXPECT_EQ(rig.state()->federationRegistry().isFriend("new-friend"), c.wantNewFriend);
  }
}

TEST_F(AgentConfigRequestTest, AReRegistrationOrderOnlyReplacesTheState) {
  registerNode();
  // Keeps the old state alive after the agent has replaced it. That allows the checks on it below,
  // and it rules out that the new state gets the same address.
  const std::shared_ptr<AppAgentState> old = state();
  // The order comes with a new node id, a timestamp, EUM and "disable-agent", so there is
  // something to find if any of it is applied. None of it may show up in the old state or in the
  // new one.
  pb::AgentConfigResponse a = registration(99);
  a.set_reregisterappagent(true);
  a.set_appconfigtimestamp(99);
  a.mutable_eumconfiguration()->set_enabled(true);
  addNodeProperty(a, "disable-agent", "true");
  exchange(a);

  EXPECT_EQ(delegate.core.resets, 1);
  EXPECT_EQ(delegate.core.disabled + delegate.core.initialized, 0);
  const std::shared_ptr<AppAgentState> fresh = state();
  ASSERT_NE(fresh, old);
  // A state before its first answer: machine id "0", and -1 for the timestamp and the node id.
  // These are the values from which the next poll knows to send a full registration.
  EXPECT_EQ(fresh->appControllerSession().machineId, "0");
  EXPECT_EQ(fresh->appControllerSession().applicationConfigTimestamp, -1);
  EXPECT_EQ(fresh->nodeIdentity().componentNodeId, -1);
  EXPECT_FALSE(fresh->initialConfigUpdateReceived());
  EXPECT_FALSE(fresh->namingRules());
  // The old state is not touched, and its slot is free.
  EXPECT_EQ(old->nodeIdentity().componentNodeId, 42);
  EXPECT_NE(old->appControllerSession().applicationConfigTimestamp, 99);
  EXPECT_FALSE(old->eumConfig().enabled());
  EXPECT_TRUE(old->initialConfigUpdateReceived());
  EXPECT_FALSE(old->appControllerSession().configSlot.busy());
  EXPECT_EQ(old->appControllerSession().configSlot.request(), nullptr);

  // The next poll registers afresh.
  EXPECT_TRUE(poll().initialregistrationattempt());
  EXPECT_EQ(http.last().path, "/controller/instance/0/applicationConfiguration_PB_2");
}

// A host whose naming callback throws.
class ThrowingDelegate : public RecordingAppAgentDelegate {
 public:
  // Runs in the middle of handling an answer, after the identity and before EUM, which lets the
  // test see what was applied on each side of the exception.
  void namingRulesChanged() override { throw std::runtime_error("naming callback failed"); }
};

TEST(AgentConfigAnswerTest, AThrowingHandOffEndsTheAnswerAndFreesTheSlot) {
  // Built by hand because ConfigRig has a delegate of a fixed type. The order is the rig's:
  // logger, transport and delegate before the agent that uses them.
  CapturingLogger transportLogger;
  ScriptedHttpDelegate http(transportLogger);
  ThrowingDelegate delegate;
  TestAppAgent agent(delegate, http, configInfo());
  const auto state = agent.appAgentState();
  pb::AgentConfigResponse a = registration();
  a.clear_txmatchruleholder();
  // The rule is added directly, as addNamingRules() has no way to ask for a POCO rule.
  a.mutable_txmatchruleholder()->set_lastmodifiedtimestamp(1);
  *a.mutable_txmatchruleholder()->add_txmatchrules() = namingRule("poco", true);
  a.mutable_eumconfiguration()->set_enabled(true);
  state->appControllerSession().configSlot.send<AgentConfigRequest>(http, agent, state);
  ASSERT_TRUE(http.complete(0, ResponseStatus::SUCCESS, 200, a.SerializePartialAsString()));

  // The exception must end in this line and not leave complete(), where it would reach the
  // transport. The slot must be freed all the same, or no later poll could be sent from it.
  EXPECT_TRUE(agent.capturingLogger().has("agent", LogLevel::ERROR,
                                          "Exception while handling Agent config response: naming callback failed"));
  EXPECT_EQ(state->nodeIdentity().componentNodeId, 42);  // before the naming rules
  EXPECT_FALSE(state->eumConfig().enabled());            // after them
  EXPECT_FALSE(state->initialConfigUpdateReceived());
  EXPECT_FALSE(state->appControllerSession().configSlot.busy());
}

// --- Secrets -----------------------------------------------------------------

TEST_F(AgentConfigRequestTest, NeitherTheAccountKeyNorAnEnvironmentValueReachesTheLog) {
  // Everything is logged (TRACE on every channel).
  pb::AgentConfigRequest first = poll();
  // Makes sure there was something to leak; with no variables on the wire the search below would
  // prove nothing.
  ASSERT_GT(first.environmentvariables_size(), 0);
  reply(registration());
  pb::AgentConfigRequest later = poll();
  EXPECT_EQ(later.accountkey(), kAccountKey);  // the wire has it
  pb::AgentConfigResponse refusal;
  refusal.set_issuccess(false);
  // A refused answer is dumped at WARN as well, which makes it a second way for the key to reach
  // the log, apart from the TRACE dumps.
  refusal.set_accountkey(kAccountKey);
  refusal.set_statusmessage("refused");
  reply(refusal);
  poll();
  reply(registration());

  // These three show that the dumps took place. Without them the search would also pass if nothing
  // had been logged.
  EXPECT_TRUE(hasPrefix(log(), "protobuf", LogLevel::TRACE, "Agent configuration request:\n{"));
  EXPECT_TRUE(hasPrefix(log(), "protobuf", LogLevel::TRACE, "Agent config response:\n{"));
  EXPECT_TRUE(hasPrefix(log(), "agent", LogLevel::WARN, "Agent config response\n{"));
  // The plain value is included on purpose. It goes to the controller unmasked, yet the log must
  // not show it either, so masking by name is not enough for the log.
  const std::vector<std::string> values = {kAccountKey, kEnvPlain, kEnvSecret};
  for (const auto& line : log().lines()) {
    for (const std::string& value : values) {
      EXPECT_EQ(line.text.find(value), std::string::npos) << "logged: " << value;
    }
  }
}

}  // namespace
}  // namespace http
}  // namespace agent
}  // namespace zent
