/*
 * Keeps what the controller has told the agent and turns it into the next configuration poll. A
 * configuration answer passes through processRegistration, which updates identity, version and
 * stack-trace support and then stores the section timestamps. fillConfigRequest later echoes those
 * timestamps. One table drives both directions for most sections, while three sections with
 * different rules are handled by hand in each. The request slots are cancelled and awaited as a
 * group, ahead of the base session's own.
 */
#include "app_agent/http/app_agent_controller_session.h"

#include "AppAgentConfigRequest.pb.h"
#include "agent/constants.h"
#include "agent/http/controller_version.h"
#include "agent/log.h"

namespace zent {
namespace agent {
namespace http {

namespace {

namespace pb = zentrovalis::pb::Agent;
using Session = AppAgentControllerSession;

// One section timestamp that is stored when its source is present and
// greater than 0, and echoed when greater than 0.
struct PositiveRow {
  // A pointer to member, so one constant table serves every session object; it is applied with
  // this->*row.stored.
  std::int64_t Session::*stored;
  // Returns false and leaves the output untouched when the answer lacks the source, which keeps
  // absent apart from a value of 0.
  bool (*read)(const pb::AgentConfigResponse&, std::int64_t&);
  void (*echo)(pb::AgentConfigRequest&, std::int64_t);
};

// These macros expand to lambdas without captures, which convert to the plain function pointers of
// PositiveRow. This one reads a timestamp nested in a section message and tests for the section,
// not for the timestamp inside it.
#define ZENT_SECTION(section, field)                                               \
  [](const pb::AgentConfigResponse& a, std::int64_t& v) {                          \
    if (!a.has_##section()) return false;                                          \
    v = a.section().field();                                                       \
    return true;                                                                   \
  }
// The variant for a timestamp that sits directly in the answer. The field transactionstimestamp is
// used by two rows, so one value from the answer fills both btConfigTimestamp and
// transactionsTimestamp.
#define ZENT_FIELD(field)                                                          \
  [](const pb::AgentConfigResponse& a, std::int64_t& v) {                          \
    if (!a.has_##field()) return false;                                            \
    v = a.field();                                                                 \
    return true;                                                                   \
  }
#define ZENT_ECHO(field) [](pb::AgentConfigRequest& r, std::int64_t v) { r.set_##field(v); }

// Rows 1 to 15 and 17, 18 and 20; rows 11, 16 and 19 have rules of their own.
const PositiveRow kPositiveRows[] = {
    {&Session::btSLAConfigTimestamp, ZENT_SECTION(btconfigurations, timestamp), ZENT_ECHO(btslaconfigtimestamp)},
    {&Session::btSLAConfigNonOriginatingTimestamp, ZENT_SECTION(nonoriginatingbtconfigurations, timestamp),
     ZENT_ECHO(btslaconfignonoriginatingtimestamp)},
    {&Session::datagatherConfigTimestamp, ZENT_SECTION(datagatherers, timestamp),
     ZENT_ECHO(datagatherconfigtimestamp)},
    {&Session::customExitPointTimestamp, ZENT_SECTION(customexitpointdefinitions, timestamp),
     ZENT_ECHO(customexitpointtimestamp)},
    {&Session::memoryConfigurationTimestamp, ZENT_SECTION(memoryconfiguration, timestamp),
     ZENT_ECHO(memoryconfigurationtimestamp)},
    {&Session::accountProfileTimestamp, ZENT_SECTION(accountprofile, timestamp),
     ZENT_ECHO(accountprofiletimestamp)},
    {&Session::btConfigTimestamp, ZENT_FIELD(transactionstimestamp), ZENT_ECHO(btconfigtimestamp)},
    {&Session::applicationConfigTimestamp, ZENT_FIELD(appconfigtimestamp), ZENT_ECHO(applicationconfigtimestamp)},
    {&Session::nodePropertiesTimestamp, ZENT_SECTION(nodeproperties, timestamp),
     ZENT_ECHO(nodepropertiestimestamp)},
    {&Session::backgroundTransactionsTimestamp, ZENT_FIELD(backgroundtransactionstimestamp),
     ZENT_ECHO(backgroundtransactionstimestamp)},
    {&Session::analyticsEnabledTransactionsTimestamp, ZENT_FIELD(analyticsenabledtransactionstimestamp),
     ZENT_ECHO(analyticsenabledtransactionstimestamp)},
    {&Session::transactionsTimestamp, ZENT_FIELD(transactionstimestamp), ZENT_ECHO(transactionstimestamp)},
    {&Session::analyticsDataGatherersTimestamp, ZENT_SECTION(analyticsdatagatherers, timestamp),
     ZENT_ECHO(analyticsdatagathererstimestamp)},
    {&Session::logGuidInjectionConfigTimestamp, ZENT_FIELD(logguidinjectionconfigtimestamp),
     ZENT_ECHO(logguidinjectionconfigtimestamp)},
    {&Session::federationConfigTimestamp, ZENT_SECTION(federationfriendsconfig, timestamp),
     ZENT_ECHO(federationconfigtimestamp)},
    {&Session::autoDiscoveryBackendConfigTimestamp,
     ZENT_SECTION(autodiscoverybackendconfigholder, lastmodifiedtimestamp),
     ZENT_ECHO(autodiscoverybackendconfigtimestamp)},
    {&Session::infoPointConfigTimestamp, ZENT_SECTION(infopointgathererconfigurations, timestamp),
     ZENT_ECHO(infopointconfigtimestamp)},
};

#undef ZENT_SECTION
#undef ZENT_FIELD
#undef ZENT_ECHO

// Compared exactly with the agent type passed to processRegistration; any other text selects the
// general minimum version.
const std::string kDotNetAgentType = "DOT_NET_APP_AGENT";

}  // namespace

AppAgentControllerSession::AppAgentControllerSession(Logger& logger) : Loggable(logger) {}

AppAgentControllerSession::~AppAgentControllerSession() = default;

// The slots are listed by hand here and in waitAll, so a new slot field needs a line in both. A
// slot left out would be neither cancelled nor awaited with the others.
void AppAgentControllerSession::abortAll() {
  configSlot.abort();
  objectRegistrationSlot.abort();
  snapshotDataSlot.abort();
  analyticsDataSlot.abort();
  topSummaryStatsSlot.abort();
  markNodeHistoricalSlot.abort();
  fileUploadSlot.abort();
  AgentControllerSession::abortAll();
}

void AppAgentControllerSession::waitAll() {
  configSlot.wait();
  objectRegistrationSlot.wait();
  snapshotDataSlot.wait();
  analyticsDataSlot.wait();
  topSummaryStatsSlot.wait();
  markNodeHistoricalSlot.wait();
  fileUploadSlot.wait();
  AgentControllerSession::waitAll();
}

// The three parts are independent: an answer with half a registration still updates the controller
// version and the timestamps, while the old account key and machine id stay as a pair.
void AppAgentControllerSession::processRegistration(const pb::AgentConfigResponse& answer,
                                                    const std::string& agentType) {
  // Both values are replaced together or not at all. The machine id arrives as a number and is
  // kept as decimal text, so 42 becomes "42".
  if (answer.has_accountkey() && answer.has_machineid()) {
    accountKey = answer.accountkey();
    machineId = std::to_string(answer.machineid());
  } else if (answer.has_accountkey() || answer.has_machineid()) {
    // The two come together; half a registration would send the account key
    // of one registration with the machine id of another.
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN,
             "Ignoring registration values: the configuration answer carries %1% without %2%",
             answer.has_accountkey() ? "an account key" : "a machine id",
             answer.has_accountkey() ? "a machine id" : "an account key");
  }

  if (answer.has_controllerversion()) {
    const ControllerVersion version(answer.controllerversion(), logger());
    // Only a changed version is logged and evaluated again, so repeated polls do not fill the log.
    // The flag therefore keeps its value while the version text stays the same, even if agentType
    // differs between calls.
    if (version.text() != controllerVersion) {
      controllerVersion = version.text();
      ZENT_LOG(logger(), kChannelAgent, LogLevel::INFO, "Controller version: [%1%]", controllerVersion);
      const ControllerVersion minimum(agentType == kDotNetAgentType ? kMinControllerVersionForStackTracesDotNet
                                                                    : kMinControllerVersionForStackTraces,
                                      logger());
      // The minimum itself counts as supporting stack trace ADDs. The flag can also go back to
      // false when a later answer reports an older controller.
      if (version.isAtLeast(minimum)) {
        ZENT_LOG(logger(), kChannelAgent, LogLevel::INFO, "Using a controller version that supports stack trace ADDs.");
        supportsStackTraceAdds_ = true;
      } else {
        ZENT_LOG(logger(), kChannelAgent, LogLevel::INFO,
                 "Using a controller version which does not support stack trace ADDs. Stack traces will be sent as "
                 "error ADDs.");
        supportsStackTraceAdds_ = false;
      }
    }
  }

  storeConfigTimestamps(answer);
}

// A section missing from the answer leaves its stored timestamp alone, so the next poll still
// reports what the agent holds.
void AppAgentControllerSession::storeConfigTimestamps(const pb::AgentConfigResponse& answer) {
  for (const PositiveRow& row : kPositiveRows) {
    std::int64_t value = 0;
    // A present value of 0 or less is ignored: with 500 stored, an answer carrying 0 leaves 500 in
    // place.
    if (row.read(answer, value) && value > 0) this->*row.stored = value;
  }
  // Keeps the largest timestamp seen, whatever the order of the requests. With 100 stored, entries
  // of 90, 130 and 120 leave 130.
  for (const pb::ProcessSnapshotRequest& request : answer.processsnapshotrequests()) {
    if (request.timestamp() > processSnapshotsRequestsTimestamp) processSnapshotsRequestsTimestamp = request.timestamp();
  }
  // Unlike the table rows, this section and the match rules below overwrite the stored value with
  // whatever the answer holds, 0 included. With 500 stored for the match rules, an answer of 0
  // resets it and the next poll omits the field.
  if (answer.has_exitcallinforeponse()) {
    exitCallInfoConfigurationTimestamp = answer.exitcallinforeponse().configurationtimestamp();
  }
  if (answer.has_txmatchruleholder()) {
    transactionMatchPointConfigTimestamp = answer.txmatchruleholder().lastmodifiedtimestamp();
  }
}

void AppAgentControllerSession::fillConfigRequest(pb::AgentConfigRequest& request, bool firstRequest) const {
  if (!accountKey.empty()) request.set_accountkey(accountKey);
  // A first registration carries the account key at most; timestamps kept from earlier answers are
  // held back.
  if (firstRequest) return;
  for (const PositiveRow& row : kPositiveRows) {
    // Values of 0 or less are left unset, so the initial -1 is not sent for these rows.
    const std::int64_t value = this->*row.stored;
    if (value > 0) row.echo(request, value);
  }
  if (processSnapshotsRequestsTimestamp > 0) {
    request.set_processsnapshotsrequeststimestamp(processSnapshotsRequestsTimestamp);
  }
  if (transactionMatchPointConfigTimestamp > 0) {
    request.set_transactionmatchpointconfigtimestamp(transactionMatchPointConfigTimestamp);
  }
  // Set on every request after the first registration, without a check for a positive value, so -1
  // goes out until an answer has brought this section.
  request.mutable_exitcallinforequest()->set_configurationtimestamp(exitCallInfoConfigurationTimestamp);
}

}  // namespace http
}  // namespace agent
}  // namespace zent
