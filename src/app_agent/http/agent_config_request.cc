/*
 * Builds the request that registers the node and later polls its configuration, and spreads the
 * controller's answer over the registries of the agent state. The constructor writes either a full
 * registration or a short poll, depending on what the node identity reports. processResponse then
 * applies the answer section by section, and mostly leaves a registry as it was when its section
 * is absent. The backend ids sent are kept in the request, because the answer may refer to them by
 * position alone. Enablement comes last, so the delegate hears of an initialised agent after the
 * rest of the answer has been applied.
 */
#include "app_agent/http/agent_config_request.h"

#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include <map>

#include "Common.pb.h"
#include "Config.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "agent/agent_version.h"
#include "agent/log.h"
#include "agent/node_identity.h"
#include "agent/node_properties_manager.h"
#include "agent/protobuf_util.h"
#include "app_agent/analytics_collector.h"
#include "app_agent/app_agent.h"
#include "app_agent/app_agent_delegate.h"
#include "app_agent/app_agent_info.h"
#include "app_agent/backends/backend_registry.h"
#include "app_agent/backends/backend_resolution_queue.h"
#include "app_agent/backends/federation_registry.h"
#include "app_agent/data_filter_set.h"
#include "app_agent/diagnostics/diagnostic_registry.h"
#include "app_agent/error_registry.h"
#include "app_agent/eum_config.h"
#include "app_agent/http/host_identity.h"
#include "app_agent/info_point_registry.h"
#include "app_agent/naming/backend_namer.h"
#include "app_agent/operations_manager.h"
#include "app_agent/snapshots/snapshot_manager.h"
#include "app_agent/transactions/business_transaction_registry.h"

namespace zent {
namespace agent {
namespace http {

namespace {

namespace pb = zentrovalis::pb::Agent;
using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;

// name() returns a reference to this string, so it has to outlive each request.
const std::string kName = "Agent config";
const std::string kDisableAgentProperty = "disable-agent";

std::string configPath(const AppAgentState& state) {
  return "/controller/instance/" + state.controllerSession().machineId + "/applicationConfiguration_PB_2";
}

// The bytes of an unknown field as the controller sent them: the payload of a
// length-delimited field, else the field's own encoding.
std::string unknownFieldBytes(const UnknownField& field) {
  if (field.type() == UnknownField::TYPE_LENGTH_DELIMITED) return field.length_delimited();
  // Serializing a set that holds just this field writes its tag and value and nothing of its
  // neighbours.
  UnknownFieldSet single;
  single.AddField(field);
  std::string bytes;
  single.SerializeToString(&bytes);
  return bytes;
}

}  // namespace

// The result of the node identity's fillConfigRequest splits the constructor in two: true sends
// names, metadata, machine data and a demand for the full configuration, false sends backend ids
// to resolve and operation statuses. Feature flags go out in both cases.
AgentConfigRequest::AgentConfigRequest(AppAgent& appAgent, const std::shared_ptr<AppAgentState>& state)
    : BaseProtobufRequest(&appAgent.appAgentDelegate(), state, "POST", configPath(*state)), appAgent_(&appAgent) {
  const AppAgentInfo& info = state->agentInfo();

  // The application id goes out only once the controller has assigned one.
  const bool first = state->nodeIdentity().fillConfigRequest(request_);
  if (request_.has_applicationid() && request_.applicationid() <= 0) request_.clear_applicationid();

  state->appControllerSession().fillConfigRequest(request_, first);

  request_.set_agenttype(info.agentType);
  // Names and metadata describe the node to a controller that has yet to register it; later polls
  // leave them out.
  if (first) {
    request_.set_applicationname(info.appName);
    request_.set_componentname(info.tierName);
    request_.set_componentnodename(info.nodeName);
    request_.set_nodeuniqueid(info.nodeName);
    request_.set_reusenodename(info.reuseNode);
    if (info.reuseNode) request_.set_nodenameprefix(info.reuseNodePrefix);
    // The map is ordered by key already.
    for (const auto& entry : info.metadata) {
      // This one key has a field of its own in the message and is therefore kept out of the
      // generic name and value pairs.
      if (entry.first == "runtimeInfo") {
        request_.set_jvminfo(entry.second);
      } else {
        auto* pair = request_.add_nodemetadata();
        pair->set_name(entry.first);
        pair->set_value(entry.second);
      }
    }
  }
  // The feature flags are set outside the first-request branch, so a poll repeats them; just the
  // log lines about backend configuration are limited to the first request.
  if (info.supportsTransactionMatchPointConfigV2) {
    request_.mutable_supportedfeatures()->set_transactionmatchpointconfigv2(true);
  }
  if (info.supportsBackendConfigV2) {
    if (first) ZENT_LOG(logger(), kChannelAgent, LogLevel::INFO, "Backend Config 2.0 support enabled");
    request_.mutable_supportedfeatures()->set_backendconfigv2(true);
  } else if (first) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::INFO,
             "Backend Config 2.0 support disabled, this agent will use legacy backend config");
  }

  if (first) {
    addMachineInfo(request_, state->processInfo(), state->dataFilters());
    request_.set_initialregistrationattempt(true);
    request_.set_uniquehostinformation(uniqueHostId(info, state->processInfo(), logger()));
    request_.set_agentversion(appAgent.version().fullText());
    request_.set_forceagentregistrationconfig(false);
    request_.set_supportsdevmode(true);
    request_.set_fullconfigrequested(true);
  } else {
    // The order of these ids matters: applyBackendSections pairs them by index with the component
    // ids in the answer. A first request leaves the list empty.
    requestedBackendIds_ = state->backendRegistry().backendIdsToResolve();
    auto* exitCallInfo = request_.mutable_exitcallinforequest();
    for (const std::int64_t backendId : requestedBackendIds_) {
      // The two lists run in parallel, so each id needs exactly one historical-state entry at the
      // same index.
      exitCallInfo->add_exitcallbackendidstoresolvetocomponent(backendId);
      exitCallInfo->add_exitcallbackendidshistoricalstate(false);
    }
    if (state->backendResolutionQueue().hasSentIds()) exitCallInfo->set_fullbackendresolutionmapresponse(true);
    state->operationsManager().reportOperationStatuses(request_);
  }

  ZENT_LOG(logger(), kChannelProtobuf, LogLevel::TRACE, "Agent configuration request:\n{%1%}", renderForLog(request_));
}

AgentConfigRequest::~AgentConfigRequest() = default;

const std::string& AgentConfigRequest::name() const { return kName; }

// Environment values are masked in a copy, since the message itself still has to carry the real
// ones to the controller. Without environment variables the copy is spared.
std::string AgentConfigRequest::renderForLog(const Message& message) {
  if (message.environmentvariables_size() == 0) return renderMessage(message);
  Message copy(message);
  for (auto& variable : *copy.mutable_environmentvariables()) variable.set_value(kMaskedValue);
  return renderMessage(copy);
}

// The replacement is constructed afresh from the state, so it collects the backend ids and
// operation statuses anew and decides again whether it is a first request.
void AgentConfigRequest::onAbort(const std::shared_ptr<AppAgentState>& state) {
  ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Queuing new %1% request after abort", name());
  // Refilling the slot drops this request; the completion running it holds a
  // share until it returns, and nothing of it is used after the send.
  AppAgent& appAgent = *appAgent_;
  state->appControllerSession().configSlot.send<AgentConfigRequest>(appAgent.httpDelegate(), appAgent, state);
}

// The slot is released by the common completion once this returns.
void AgentConfigRequest::onError(Session&, std::int32_t) {}

// A failure answer is logged and none of its sections is applied, so the state stays as the last
// processed answer left it.
void AgentConfigRequest::onFailure(Session&, const Answer& answer) {
  ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN, "%1% response\n{%2%}", name(), renderMessage(answer));
}

// Looks for the rules in the declared field first, then among the fields the parser did not
// recognise. The first unknown field numbered kNamingRulesField decides: if it cannot be parsed
// the result is null, and later fields are not tried. Null thus means either no rules or
// unreadable ones.
std::unique_ptr<AgentConfigRequest::RuleArr> AgentConfigRequest::extractNamingRules(const Answer& answer,
                                                                                    Logger& logger) {
  if (answer.has_txmatchruleholder()) {
    auto rules = std::make_unique<RuleArr>();
    // The answer is const and keeps its own rules, so the caller gets a copy it can own and pass
    // on.
    rules->mutable_rules()->CopyFrom(answer.txmatchruleholder().txmatchrules());
    return rules;
  }
  const UnknownFieldSet& unknown = answer.GetReflection()->GetUnknownFields(answer);
  for (int i = 0; i < unknown.field_count(); ++i) {
    const UnknownField& field = unknown.field(i);
    if (field.number() != kNamingRulesField) {
      ZENT_LOG(logger, kChannelAgent, LogLevel::DEBUG,
               "Unknown field with index %1% found while parsing config response", field.number());
      continue;
    }
    auto rules = std::make_unique<RuleArr>();
    // A field with the right number but another wire type cannot hold a message; it falls through
    // to the error below, like bytes that fail to parse.
    if (field.type() == UnknownField::TYPE_LENGTH_DELIMITED) {
      const std::string& bytes = field.length_delimited();
      if (parseMessage(*rules, bytes.data(), bytes.size())) return rules;
    }
    ZENT_LOG(logger, kChannelAgent, LogLevel::ERROR, "unable to parse naming config {%1%}",
             outsideText(unknownFieldBytes(field)));
    return nullptr;
  }
  return nullptr;
}

// Two conditions end the work early: a demand to register again, before anything is applied, and
// missing naming rules, after the sections above that check have already taken effect. A new
// section therefore has to be placed with regard to that check.
void AgentConfigRequest::processResponse(AppAgentState& state, const Answer& answer) {
  if (answer.reregisterappagent()) {
    // The new state starts from nothing; this answer belongs to the old one.
    appAgent_->resetAgentState();
    return;
  }

  const AppAgentInfo& info = state.agentInfo();
  state.appControllerSession().processRegistration(answer, info.agentType);

  BusinessTransactionRegistry& transactions = state.businessTransactionRegistry();
  if (answer.has_instrumentationlevel()) transactions.setInstrumentationLevel(answer.instrumentationlevel());

  // The result is needed twice further down: it triggers default backend rules and completes the
  // initial update. The identity is updated before the backend sections so that their log line
  // shows the new ids.
  const bool registrationChanged = state.nodeIdentity().update(answer);

  // A repeated field has no presence flag, so an empty list cannot be told from an absent one. It
  // is taken as no change, here and for the other lists guarded by a size check.
  if (answer.businesstransactions_size() > 0) transactions.updateKnownTransactions(answer.businesstransactions());

  applyBackendSections(state, answer, registrationChanged);

  if (answer.has_nodeproperties()) state.nodePropertiesManager().updateProperties(answer.nodeproperties());

  AnalyticsCollector& analytics = state.analyticsCollector();
  if (answer.analyticsenabledtransactions_size() > 0) {
    analytics.setEnabledTransactions(std::vector<std::int64_t>(answer.analyticsenabledtransactions().begin(),
                                                               answer.analyticsenabledtransactions().end()));
  }
  // Reading an absent submessage yields its default instance, whose list is empty, so the size
  // check also covers absence.
  if (answer.analyticsdatagatherers().httpdatagathererconfigs_size() > 0) {
    analytics.setDataGatherers(answer.analyticsdatagatherers());
  }
  if (answer.datagatherers().httpdatagathererconfigs_size() > 0) {
    transactions.updateDataGatherers(answer.datagatherers().httpdatagathererconfigs());
  }
  if (answer.has_analyticsdynamicserviceconfig())
    analytics.setEnabled(answer.analyticsdynamicserviceconfig().enabled());

  // Deletions follow the updates from the same answer and so work on registries that already hold
  // them.
  if (answer.deletedbts_size() > 0) transactions.removeExcludedTransactions(answer.deletedbts());
  if (answer.deletedbackends_size() > 0) state.backendRegistry().deleteBackends(answer.deletedbackends());

  if (answer.has_applicationdiagnosticdatainfo()) {
    state.diagnosticRegistry().applyConfiguration(answer.applicationdiagnosticdatainfo());
  }

  if (answer.has_btconfigurations()) transactions.updateTransactionConfigurations(answer.btconfigurations());
  if (answer.has_nonoriginatingbtconfigurations()) {
    transactions.updateRemoteTransactionConfigs(answer.nonoriginatingbtconfigurations());
  }
  // Unlike most sections, the sessions are passed on without a check, so the registry also gets an
  // empty list when the answer names none.
  transactions.updateDiagnosticSessions(answer.diagnosicsessions());

  SnapshotManager& snapshots = state.snapshotManager();
  snapshots.addProcessSnapshotRequests(answer);
  // Also unconditional: an answer without this field passes on the field's default value.
  snapshots.setAutomaticSessionQuietMinutes(answer.slaquiettimeminutes());

  // The general error configuration wins when both are present; the other form is used just for
  // its parent part.
  if (answer.has_errorconfiguration()) {
    state.errorRegistry().setConfig(answer.errorconfiguration());
  } else if (answer.has_dotneterrorconfiguration() && answer.dotneterrorconfiguration().has_parent()) {
    state.errorRegistry().setConfig(answer.dotneterrorconfiguration().parent());
  }

  // A refusal skips everything below, including the enablement step, so the node is not marked as
  // initialised by this answer.
  if (info.supportsTransactionMatchPointConfigV2 && !applyNamingRules(state, answer)) return;

  if (answer.has_eumconfiguration()) state.eumConfig().update(answer.eumconfiguration());

  FederationRegistry& federation = state.federationRegistry();
  // Three cases: no federation configuration exists, and the friends are cleared; one exists and
  // is sent, and it is set; one exists but is not sent, and the current one stays.
  if (!answer.federationconfigexists()) {
    federation.clearFriends();
  } else if (answer.has_federationfriendsconfig()) {
    federation.setConfig(answer.federationfriendsconfig());
  }

  if (answer.has_appagentoperationinfo()) state.operationsManager().handleOperationInfo(answer.appagentoperationinfo());

  // Presence is tested rather than size, so a section with an empty list still reaches the
  // registry.
  if (answer.has_infopointgathererconfigurations()) {
    const auto& configs = answer.infopointgathererconfigurations().infopointgathererconfigs();
    ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG, "Passing %1% info point gatherer configs to info point registry",
             configs.size());
    state.infoPointRegistry().update(configs);
  }

  // Has to stay last, since it may tell the delegate that the agent is initialised.
  applyAgentEnablement(state, answer, registrationChanged);
}

// Rules are set before resolutions are processed. Resolutions come in one of two forms, and the
// structured one makes the positional list ignored.
void AgentConfigRequest::applyBackendSections(AppAgentState& state, const Answer& answer, bool registrationChanged) {
  BackendRegistry& backends = state.backendRegistry();
  if (state.agentInfo().supportsBackendConfigV2 && answer.has_autodiscoverybackendconfigholder()) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::INFO, "received backend config rules");
    backends.setBackendConfigs(answer.autodiscoverybackendconfigholder().backendconfigs());
  } else if (registrationChanged) {
    const NodeIdentity& identity = state.nodeIdentity();
    ZENT_LOG(logger(), kChannelAgent, LogLevel::INFO,
             "Registration information received Node ID[%1%] Component ID[%2%] Application ID [%3%]",
             identity.componentNodeId, identity.componentId, identity.applicationId);
    ZENT_LOG(logger(), kChannelAgent, LogLevel::INFO,
             "generating backend identification rules as no backend config received from controller");
    BackendConfigList defaults;
    makeDefaultBackendConfigs(defaults);
    backends.setBackendConfigs(defaults);
  }

  if (answer.resolvedbackends_size() > 0) backends.processResolvedBackends(answer.resolvedbackends());

  if (!answer.has_exitcallinforeponse()) return;
  const auto& exitCallInfo = answer.exitcallinforeponse();
  if (exitCallInfo.has_exitcallinfo()) {
    const auto& resolutions = exitCallInfo.exitcallinfo();
    backends.processResolution(resolutions.resolutioninfo());
    backends.processResolution(resolutions.crossappresolutioninfo());
    // This sees the federation registry as it was before the answer, whose own federation section
    // is applied later in processResponse.
    if (state.federationRegistry().isEnabled()) {
      backends.processFederatedResolution(resolutions.federatedresolvedbackends());
    }
    return;
  }
  const int count = exitCallInfo.resolvedbackendcomponentids_size();
  if (count == 0) return;
  // Position is the sole link between the lists, so with unequal lengths no pair can be relied on.
  // For 3 ids sent and 2 returned, the whole list is dropped.
  if (static_cast<std::size_t>(count) != requestedBackendIds_.size()) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN,
             "Number of returned componentIds %1% do not match number of backendIds", count);
    return;
  }
  // Sent ids 11 and 12 with returned components 5 and 7 give the entries 11 to 5 and 12 to 7.
  std::map<std::int64_t, std::int64_t> componentIds;
  for (int i = 0; i < count; ++i) {
    componentIds[requestedBackendIds_[static_cast<std::size_t>(i)]] = exitCallInfo.resolvedbackendcomponentids(i);
  }
  backends.processComponentMapping(componentIds);
}

// The result tells processResponse whether to go on. It is false in one case: no rules in the
// answer, none held from before, no earlier initial update, and an agent that requires them.
bool AgentConfigRequest::applyNamingRules(AppAgentState& state, const Answer& answer) {
  std::unique_ptr<RuleArr> rules = extractNamingRules(answer, logger());
  if (rules) {
    // Ownership of the rules passes to the state here.
    state.updateNamingConfiguration(std::move(rules), &appAgent_->appAgentDelegate());
    return true;
  }
  // A node that has its rules keeps them, also while the controller has it
  // disabled: otherwise the answer that enables it again, which repeats no
  // unchanged section, would be ignored here and the node would stay off.
  if (state.initialConfigUpdateReceived() || state.namingRules() != nullptr) {
    ZENT_LOG(logger(), kChannelAgent, LogLevel::DEBUG,
             "Naming configuration received from earlier config request will continue to be used as no new naming "
             "rules were sent");
    return true;
  }
  // An agent that can work without naming rules carries on with the remaining sections.
  if (!appAgent_->namingRulesRequired()) return true;
  // The node stays uninitialised; the next poll asks again.
  ZENT_LOG(logger(), kChannelAgent, LogLevel::WARN,
           "Ignoring initial config message as no valid naming rules were provided");
  return false;
}

// The node property outranks the stopreporter flag. When present it is applied and the delegate
// told even if nothing changed, whereas the flag acts on a change alone.
void AgentConfigRequest::applyAgentEnablement(AppAgentState& state, const Answer& answer, bool registrationChanged) {
  bool propertyFound = false;
  bool disabled = false;
  if (answer.has_nodeproperties()) {
    for (const auto& pair : answer.nodeproperties().namevaluepairs()) {
      // Names must match exactly. Should the property occur twice, the last one counts, and any
      // value other than the exact text "true" enables the agent.
      if (pair.name() != kDisableAgentProperty) continue;
      propertyFound = true;
      disabled = pair.value() == "true";
    }
  }
  if (!propertyFound) {
    // A changed registration without the property completes the initial update whatever
    // stopreporter says.
    if (registrationChanged) {
      state.setInitialConfigUpdateReceived(true);
      ZENT_LOG(logger(), kChannelAgent, LogLevel::INFO, "Initial config update completed");
      if (delegate_ != nullptr) delegate_->agentInitialized();
      return;
    }
    // The received flag is true while the agent is on, so equal values mean a change: stop true
    // with received true disables, and false with false enables. Stop true with received false
    // finds the agent already off and returns.
    disabled = answer.stopreporter();
    // Only a change is acted on.
    if (disabled != state.initialConfigUpdateReceived()) return;
  }
  if (disabled) {
    // The flag is stored before the delegate is called, here and in the other branches, so a
    // delegate that reads the state sees the new value.
    state.setInitialConfigUpdateReceived(false);
    ZENT_LOG(logger(), kChannelAgent, LogLevel::INFO, "Agent Disabled");
    if (delegate_ != nullptr) delegate_->agentDisabled();
  } else {
    state.setInitialConfigUpdateReceived(true);
    ZENT_LOG(logger(), kChannelAgent, LogLevel::INFO, "Agent Enabled");
    if (delegate_ != nullptr) delegate_->agentInitialized();
  }
}

}  // namespace http
}  // namespace agent
}  // namespace zent
