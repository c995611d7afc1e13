/*
 * Checks how a controller session turns the answers it has processed into the fields of its next
 * config request. Most tests feed a hand-built AgentConfigResponse to processRegistration, then
 * read the effect through fillConfigRequest and protobuf reflection, through the session's public
 * members, or through the captured log. The flag given to fillConfigRequest picks between two
 * request shapes: true expects at most the account key, false expects the echoed timestamps. Table
 * tests build a new session for each row, because a session keeps what earlier answers stored. The
 * last test leaves configuration aside and checks the order in which abortAll cancels and waits
 * for the request slots.
 */
#include "app_agent/http/app_agent_controller_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "AppAgentConfigRequest.pb.h"
#include "agent/log.h"
#include "support/capturing_logger.h"
#include "support/fixed_request.h"
#include "support/scripted_http_delegate.h"

namespace zent {
namespace agent {
namespace http {
namespace {

using testing::CapturingLogger;
namespace pb = zentrovalis::pb::Agent;

// Names of the fields set in a message, with "exitCallInfoRequest" expanded
// to "exitCallInfoRequest=<timestamp>".
std::set<std::string> setFields(const pb::AgentConfigRequest& request) {
  // ListFields reports only fields that are set, so comparing the whole set also catches a field
  // that was echoed by mistake, not just one that is absent.
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  request.GetReflection()->ListFields(request, &fields);
  std::set<std::string> names;
  for (const auto* field : fields) {
    // The exit call section is sent even when no answer has come, so its presence alone tells
    // nothing. Folding the value into the name lets a set comparison tell -1 from 0 or a real
    // timestamp.
    if (field->name() == "exitCallInfoRequest") {
      names.insert("exitCallInfoRequest=" + std::to_string(request.exitcallinforequest().configurationtimestamp()));
    } else {
      names.insert(field->name());
    }
  }
  return names;
}

class AppAgentControllerSessionTest : public ::testing::Test {
 protected:
  // Starts from an empty message on each call, so the result shows what the session holds now and
  // nothing left over from an earlier request.
  pb::AgentConfigRequest laterRequest() {
    pb::AgentConfigRequest request;
    session.fillConfigRequest(request, false);
    return request;
  }

  // Must stay declared before the session, which is constructed with it: members are built in
  // declaration order and destroyed in reverse.
  CapturingLogger logger;
  AppAgentControllerSession session{logger};
};

// With the flag true the request is empty until an account key is known. Afterwards it carries
// that key alone, although the answer also delivered machine id 7 and timestamps 42 and 3. The
// machine id is visible only as the string member, which starts as "0".
TEST_F(AppAgentControllerSessionTest, FirstRequestCarriesOnlyTheAccountKey) {
  pb::AgentConfigRequest request;
  session.fillConfigRequest(request, true);
  EXPECT_TRUE(setFields(request).empty());
  EXPECT_EQ(session.machineId, "0");
  EXPECT_FALSE(session.supportsStackTraceAdds());

  pb::AgentConfigResponse answer;
  answer.set_accountkey("acct");
  answer.set_machineid(7);
  answer.set_transactionstimestamp(42);
  answer.mutable_exitcallinforeponse()->set_configurationtimestamp(3);
  session.processRegistration(answer, "NODEJS_APP_AGENT");
  EXPECT_EQ(session.machineId, "7");
  request.Clear();
  session.fillConfigRequest(request, true);
  EXPECT_EQ(setFields(request), std::set<std::string>{"accountKey"});
  EXPECT_EQ(request.accountkey(), "acct");
}

TEST_F(AppAgentControllerSessionTest, LaterRequestWithoutAnswersEchoesOnlyTheExitCallSection) {
  EXPECT_EQ(setFields(laterRequest()), std::set<std::string>{"exitCallInfoRequest=-1"});
}

// Each section of an answer is echoed in its own request field(s) and nowhere else.
TEST_F(AppAgentControllerSessionTest, SectionTimestampTable) {
  struct Case {
    const char* label;
    std::function<void(pb::AgentConfigResponse&)> fill;
    std::set<std::string> echoed;  // besides "exitCallInfoRequest=-1"
  };
  // Nonzero on purpose, since a zero timestamp is not stored, and different from the -1 that the
  // exit call section starts with.
  const std::int64_t t = 77;
  // Request fields often have other names than the answer sections that feed them.
  // transactionsTimestamp is the one row that feeds two fields. The last two rows expect no echo:
  // one sends an explicit zero, the other makes the section present through its mutable accessor
  // but sets no timestamp in it.
  const Case cases[] = {
      {"btConfigurations", [&](auto& a) { a.mutable_btconfigurations()->set_timestamp(t); }, {"btSLAConfigTimestamp"}},
      {"nonOriginatingBTConfigurations", [&](auto& a) { a.mutable_nonoriginatingbtconfigurations()->set_timestamp(t); },
       {"btSLAConfigNonOriginatingTimestamp"}},
      {"dataGatherers", [&](auto& a) { a.mutable_datagatherers()->set_timestamp(t); }, {"datagatherConfigTimestamp"}},
      {"customExitPointDefinitions", [&](auto& a) { a.mutable_customexitpointdefinitions()->set_timestamp(t); },
       {"customExitPointTimestamp"}},
      {"memoryConfiguration", [&](auto& a) { a.mutable_memoryconfiguration()->set_timestamp(t); },
       {"memoryConfigurationTimestamp"}},
      {"accountProfile", [&](auto& a) { a.mutable_accountprofile()->set_timestamp(t); }, {"accountProfileTimestamp"}},
      {"transactionsTimestamp", [&](auto& a) { a.set_transactionstimestamp(t); },
       {"btConfigTimestamp", "transactionsTimestamp"}},
      {"appConfigTimestamp", [&](auto& a) { a.set_appconfigtimestamp(t); }, {"applicationConfigTimestamp"}},
      {"nodeProperties", [&](auto& a) { a.mutable_nodeproperties()->set_timestamp(t); }, {"nodePropertiesTimestamp"}},
      {"backgroundTransactionsTimestamp", [&](auto& a) { a.set_backgroundtransactionstimestamp(t); },
       {"backgroundTransactionsTimestamp"}},
      {"processSnapshotRequests", [&](auto& a) { a.add_processsnapshotrequests()->set_timestamp(t); },
       {"processSnapshotsRequestsTimestamp"}},
      {"analyticsEnabledTransactionsTimestamp", [&](auto& a) { a.set_analyticsenabledtransactionstimestamp(t); },
       {"analyticsEnabledTransactionsTimestamp"}},
      {"analyticsDataGatherers", [&](auto& a) { a.mutable_analyticsdatagatherers()->set_timestamp(t); },
       {"analyticsDataGatherersTimestamp"}},
      {"logGuidInjectionConfigTimestamp", [&](auto& a) { a.set_logguidinjectionconfigtimestamp(t); },
       {"logGuidInjectionConfigTimestamp"}},
      {"federationFriendsConfig", [&](auto& a) { a.mutable_federationfriendsconfig()->set_timestamp(t); },
       {"federationConfigTimestamp"}},
      {"autoDiscoveryBackendConfigHolder",
       [&](auto& a) { a.mutable_autodiscoverybackendconfigholder()->set_lastmodifiedtimestamp(t); },
       {"autoDiscoveryBackendConfigTimestamp"}},
      {"txMatchRuleHolder", [&](auto& a) { a.mutable_txmatchruleholder()->set_lastmodifiedtimestamp(t); },
       {"transactionMatchPointConfigTimestamp"}},
      {"infoPointGathererConfigurations",
       [&](auto& a) { a.mutable_infopointgathererconfigurations()->set_timestamp(t); }, {"infoPointConfigTimestamp"}},
      {"zero is not stored", [&](auto& a) { a.mutable_btconfigurations()->set_timestamp(0); }, {}},
      {"a section without its timestamp", [&](auto& a) { a.mutable_nodeproperties(); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // With a shared session, timestamps stored by earlier rows would show up in the exact
    // comparison below.
    AppAgentControllerSession fresh(logger);
    pb::AgentConfigResponse answer;
    c.fill(answer);
    fresh.processRegistration(answer, "NODEJS_APP_AGENT");
    pb::AgentConfigRequest request;
    fresh.fillConfigRequest(request, false);
    std::set<std::string> expected = c.echoed;
    expected.insert("exitCallInfoRequest=-1");
    EXPECT_EQ(setFields(request), expected);
    const auto* descriptor = request.GetDescriptor();
    // The set comparison proves only presence, so the values are checked here. GetInt64 works only
    // on singular int64 fields; a row that echoes another type would need a different getter.
    for (const std::string& name : c.echoed) {
      EXPECT_EQ(request.GetReflection()->GetInt64(request, descriptor->FindFieldByName(name)), t) << name;
    }
  }
}

// A later answer replaces a stored value only when it brings a usable one. The zero in the second
// answer leaves 11 in place, and the absent exit call section leaves the 0 from the first answer
// instead of going back to -1.
TEST_F(AppAgentControllerSessionTest, StoredValuesSurviveLaterAnswers) {
  pb::AgentConfigResponse first;
  first.mutable_btconfigurations()->set_timestamp(11);
  first.add_processsnapshotrequests()->set_timestamp(8);
  first.mutable_exitcallinforeponse();  // present without a value: 0
  session.processRegistration(first, "NODEJS_APP_AGENT");
  EXPECT_EQ(laterRequest().exitcallinforequest().configurationtimestamp(), 0);

  pb::AgentConfigResponse second;
  second.mutable_btconfigurations()->set_timestamp(0);
  // The largest value sits in the middle, so taking the first or last entry would give 5 or 7 and
  // fail. It also differs from the 8 stored before, so keeping the old value fails too.
  for (std::int64_t ts : {5, 9, 7}) second.add_processsnapshotrequests()->set_timestamp(ts);
  session.processRegistration(second, "NODEJS_APP_AGENT");
  const pb::AgentConfigRequest request = laterRequest();
  EXPECT_EQ(request.btslaconfigtimestamp(), 11);
  EXPECT_EQ(request.processsnapshotsrequeststimestamp(), 9);
  EXPECT_EQ(request.exitcallinforequest().configurationtimestamp(), 0);
}

// Account key and machine id are accepted only as a pair. Half a pair leaves both members at their
// starting values and logs a warning, while an answer with neither is ignored silently. The sign
// of the id does not matter: -5 is stored as "-5".
TEST_F(AppAgentControllerSessionTest, RegistrationValuesComeTogether) {
  struct Case {
    const char* label;
    bool setKey;
    bool setMachine;
    std::int64_t machine;
    std::string keyAfter;
    std::string machineAfter;
    bool warned;
  };
  const Case cases[] = {
      {"both", true, true, 7, "acct", "7", false},
      {"negative machine id", true, true, -5, "acct", "-5", false},
      {"key only", true, false, 0, "", "0", true},
      {"machine id only", false, true, 9, "", "0", true},
      {"neither", false, false, 0, "", "0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The logger outlives the row. Without this, the "neither" row would still find the warning
    // logged by the row before it.
    logger.clear();
    AppAgentControllerSession fresh(logger);
    pb::AgentConfigResponse answer;
    // Setters are called conditionally because presence decides the outcome, not the value: "key
    // only" must leave the machine id unset, not set to 0.
    if (c.setKey) answer.set_accountkey("acct");
    if (c.setMachine) answer.set_machineid(c.machine);
    fresh.processRegistration(answer, "NODEJS_APP_AGENT");
    EXPECT_EQ(fresh.accountKey, c.keyAfter);
    EXPECT_EQ(fresh.machineId, c.machineAfter);
    EXPECT_EQ(logger.contains("Ignoring registration values"), c.warned);
  }
}

TEST_F(AppAgentControllerSessionTest, ControllerVersionDecidesStackTraceAdds) {
  const std::string supported = "Using a controller version that supports stack trace ADDs.";
  const std::string unsupported =
      "Using a controller version which does not support stack trace ADDs. Stack traces will be sent as error ADDs.";
  struct Case {
    const char* version;
    const char* agentType;
    bool flag;
    std::string text;
  };
  // The required version depends on the agent type. 4.5.0 is too low for DOT_NET_APP_AGENT but
  // enough for the same name with a trailing space, so the type is matched exactly. 4.4.99 fails
  // for NODEJS_APP_AGENT, as a high last part cannot make up for a lower middle one. A fourth part
  // is dropped from the text, and unreadable input becomes 0.0.0.
  const Case cases[] = {
      {"4-5-0", "DOT_NET_APP_AGENT", false, "4.5.0"},
      {"4-5-0", "NODEJS_APP_AGENT", true, "4.5.0"},
      {"4-5-0", "DOT_NET_APP_AGENT ", true, "4.5.0"},
      {"4-5-15-1", "DOT_NET_APP_AGENT", true, "4.5.15"},
      {"4-4-99", "NODEJS_APP_AGENT", false, "4.4.99"},
      {"garbage", "NODEJS_APP_AGENT", false, "0.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.agentType);
    logger.clear();
    AppAgentControllerSession fresh(logger);
    pb::AgentConfigResponse answer;
    answer.set_controllerversion(c.version);
    fresh.processRegistration(answer, c.agentType);
    EXPECT_EQ(fresh.controllerVersion, c.text);
    EXPECT_EQ(fresh.supportsStackTraceAdds(), c.flag);
    EXPECT_TRUE(logger.has(kChannelAgent, LogLevel::INFO, "Controller version: [" + c.text + "]"));
    EXPECT_TRUE(logger.has(kChannelAgent, LogLevel::INFO, c.flag ? supported : unsupported));

    // The same version again, or none: no line and no change.
    logger.clear();
    // Passing DOT_NET_APP_AGENT matters for the rows registered under another type: 4-5-0 would
    // turn from true to false if an unchanged version were evaluated again.
    fresh.processRegistration(answer, "DOT_NET_APP_AGENT");
    fresh.processRegistration(pb::AgentConfigResponse(), "DOT_NET_APP_AGENT");
    EXPECT_FALSE(logger.contains("Controller version: ["));
    EXPECT_FALSE(logger.contains("stack trace ADDs"));
    EXPECT_EQ(fresh.supportsStackTraceAdds(), c.flag);
  }
}

// Each slot is cancelled and then waited for before the next one is touched. The slots are filled
// in a different order from the one expected, so following the order of sending would fail.
TEST_F(AppAgentControllerSessionTest, AbortAllCoversEverySlotInFieldOrder) {
  testing::ScriptedHttpDelegate http(logger);
  // slots and names are parallel arrays joined by index, and the loop bound repeats their length.
  // A new slot needs an entry in both, a higher bound and its cancel and wait pair in the expected
  // list.
  RequestSlot* slots[] = {&session.fileUploadSlot, &session.eventDataSlot, &session.configSlot,
                          &session.markNodeHistoricalSlot, &session.metricDataSlot, &session.snapshotDataSlot};
  const char* names[] = {"file", "events", "config", "historical", "metrics", "snapshots"};
  for (int i = 0; i < 6; ++i) {
    testing::FixedRequest::Attributes attributes;
    attributes.name = names[i];
    slots[i]->send<testing::FixedRequest>(http, attributes);
  }
  // Remembers how much the sends logged, so that only entries added by abortAll are compared.
  const std::size_t sends = http.callLog().size();
  session.abortAll();
  const std::vector<std::string> log(http.callLog().begin() + sends, http.callLog().end());
  const std::vector<std::string> expected = {"cancel config",     "wait config",    "cancel snapshots", "wait snapshots",
                                             "cancel historical", "wait historical", "cancel file",      "wait file",
                                             "cancel metrics",    "wait metrics",   "cancel events",    "wait events"};
  EXPECT_EQ(log, expected);
}

}  // namespace
}  // namespace http
}  // namespace agent
}  // namespace zent
