// The outgoing side of the correlation header: what this tier writes into the
// header it sends downstream.

#include <string>

#include "DTOProtocolBuffers.pb.h"
#include "agent/agent_state.h"
#include "agent/http/agent_controller_session.h"
#include "agent/log.h"
#include "agent/node_identity.h"
#include "agent/protobuf_util.h"
#include "app_agent/backends/backend.h"
#include "app_agent/exit_calls/exit_call.h"
#include "app_agent/transactions/business_transaction.h"
#include "app_agent/transactions/business_transaction_context.h"
#include "app_agent/transactions/transaction_sources.h"
#include "app_agent/transactions/correlation_header.h"
#include "app_agent/transactions/transaction_limits.h"

namespace zent {
namespace agent {

namespace {

const std::string kTs = "ts";
const std::string kAppId = "appId";
const std::string kBtName = "btname";
const std::string kBtType = "bttype";
const std::string kSnapEnable = "snapenable";
const std::string kAcctGuid = "acctguid";
const std::string kCtrlGuid = "ctrlguid";
const std::string kGuid = "guid";
const std::string kDevModeEnabled = "devmodeenabled";
const std::string kNoTxDetect = "notxdetect";
const std::string kDebug = "debug";
const std::string kBtId = "btid";
const std::string kBtComp = "btcomp";
const std::string kUnresolvedExitId = "unresolvedexitid";
const std::string kCidFrom = "cidfrom";
const std::string kCidTo = "cidto";
const std::string kEtypeOrder = "etypeorder";
const std::string kEsubtype = "esubtype";
const std::string kExitGuid = "exitguid";
const std::string kDoNotResolve = "donotresolve";
const std::string kTcop = "tcop";
const std::string kTcip = "tcip";

// The old list value, the separator (only when the old value is non-empty),
// then the item.
std::string appended(const std::string& old, char separator, const std::string& item) {
  if (old.empty()) return item;
  std::string out;
  out.reserve(old.size() + 1 + item.size());
  out.append(old);
  out.push_back(separator);
  out.append(item);
  return out;
}

// Written in this order, each only when its value is non-empty.
const std::string kLeadingKeys[] = {"appId", "ctrlguid", "acctguid", "ts"};
const std::string kNamedTransactionKeys[] = {"btname", "bttype", "btcomp"};
const std::string kTrailingKeys[] = {"snapenable", "devmodeenabled", "donotresolve", "guid",     "exitguid",
                                     "unresolvedexitid", "cidfrom", "etypeorder", "esubtype", "cidto",
                                     "tcop", "tcip"};

// A continuing header's text is a few hundred bytes.
constexpr std::size_t kTypicalOutgoingBytes = 512;

class PairWriter {
 public:
  explicit PairWriter(std::string& out) : out_(&out) {}

  void write(const std::string& key, const std::string& value) {
    if (!out_->empty()) out_->push_back('*');
    out_->append(key);
    out_->push_back('=');
    out_->append(value);
  }

 private:
  std::string* out_;
};

}  // namespace

void CorrelationHeader::updateFromContext(const BusinessTransactionContext& context) {
  if (!context.hasBusinessTransaction()) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::TRACE,
             "Skipping correlation header update as context has no Business transaction");
    return;
  }
  const NodeIdentity& node = context.nodeIdentity();
  sameApp_ = true;
  crossApp_ = false;
  // A header of another application keeps none of its upstream values.
  if (pairs_.count(kAppId) != 0 && getAppId() != node.applicationId) {
    resetKeepingTimestamp();
    sameApp_ = false;
    crossApp_ = true;
  }
  const BusinessTransaction& transaction = context.businessTransaction();
  if (transaction.hasBtId()) {
    setLong(kBtId, transaction.getId());
  } else {
    pairs_[kBtName] = transaction.getName();
    pairs_[kBtType] = transaction.getEntryPointType();
  }
  if (context.hasSnapshot()) pairs_[kSnapEnable] = "true";
  pairs_[kAcctGuid] = node.accountGUID;
  pairs_[kCtrlGuid] = node.controllerGUID;
  pairs_[kGuid] = context.requestGuid();
  if (pairs_.count(kTs) == 0) setLong(kTs, context.appAgentState()->agentState().controllerSession().now());
  setLong(kAppId, node.applicationId);
  if (context.isDevMode()) pairs_[kDevModeEnabled] = "true";
}

void CorrelationHeader::resetKeepingTimestamp() {
  std::string timestamp;
  auto it = pairs_.find(kTs);
  if (it != pairs_.end()) timestamp = std::move(it->second);
  pairs_.clear();
  if (!timestamp.empty()) pairs_.emplace(kTs, std::move(timestamp));
  exitChain_.clear();
  exitGuid_.clear();
  exitGuidCached_ = false;
  unresolvedExitId_ = 0;
  sameApp_ = false;
  crossApp_ = false;
  doNotResolve_ = false;
  threadCorrelation_ = false;
}

void CorrelationHeader::updateForExitCall(const ExitCall& exitCall, const TransactionLimits& limits) {
  if (exitCall.correlationDisabled()) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::TRACE,
             "Using disabled correlation header since it has been disabled for this exit call");
    pairs_[kNoTxDetect] = "true";
    return;
  }

  const bool inProcess = exitCall.kind() == ExitCallKind::ASYNCHRONOUS_IN_PROCESS;
  if (!inProcess) {
    const Backend* backend = exitCall.backendPtr().get();
    if (backend == nullptr || backend->state() == BackendState::UNREGISTERED) {
      if (backend != nullptr) {
        ZENT_LOG(*logger_, kChannelAgent, LogLevel::TRACE,
                 "Using disabled correlation header as backend %1% is still unregistered",
                 renderMessageSingleLine(backend->info()));
      }
      pairs_[kNoTxDetect] = "true";
      return;
    }

    if (backend->componentId() > 0) setLong(kBtComp, backend->componentId());
    setLong(kUnresolvedExitId, backend->backendId());
    pairs_[kCidFrom] = appended(getValue(kCidFrom), ',', componentId_);

    std::string destination;
    switch (backend->state()) {
      case BackendState::RESOLVED:
        if (backend->componentId() >= 1) {
          destination = std::to_string(backend->componentId());
        } else if (backend->destinationApplicationId() >= 1) {
          destination = "A" + std::to_string(backend->destinationApplicationId());
        } else {
          ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN,
                   "Resolved backend %1% has neither application component id nor destination application id",
                   backend->backendId());
        }
        break;
      case BackendState::FEDERATED:
        destination = "Ex" + backend->federatedAccountGuid() + ":" + backend->federatedAppId();
        break;
      default:
        destination = "{[UNRESOLVED][" + std::to_string(backend->backendId()) + "]}";
        break;
    }
    // A resolved backend without ids leaves an empty item (and a trailing
    // "," after an old part).
    const std::string& oldTo = getValue(kCidTo);
    pairs_[kCidTo] = oldTo.empty() ? destination : oldTo + "," + destination;

    const std::string types = getValue(kEtypeOrder);
    const std::string subtypes = getValue(kEsubtype);
    const bool hasSubtypeKey = pairs_.count(kEsubtype) != 0;
    pairs_[kEtypeOrder] = appended(types, ',', exitCall.exitType());
    if (!types.empty() || exitCall.exitSubType() != exitCall.exitType()) {
      // An empty subtype list under a non-empty type list stands for the
      // types themselves.
      const std::string& base = (subtypes.empty() && !types.empty() && hasSubtypeKey) ? types : subtypes;
      pairs_[kEsubtype] = appended(base, ',', exitCall.exitSubType());
    }
  }

  pairs_[kExitGuid] = appended(getValue(kExitGuid), '|', std::to_string(exitCall.sequenceNumber()));

  if (exitCall.resolutionDisabled()) {
    pairs_[kDoNotResolve] = "true";
  } else {
    pairs_.erase(kDoNotResolve);
  }

  const std::int64_t threadId = exitCall.addId();
  const bool chainOn = limits.supportThreadAddIdChain();
  if (inProcess) {
    std::string tcip;
    if (chainOn && threadCorrelation_) tcip = getValue(kTcip) + ",";
    tcip += std::to_string(threadId);
    pairs_[kTcip] = std::move(tcip);
    return;
  }

  if (threadCorrelation_ || threadId != -1) {
    std::string tcop = getValue(kTcop);
    if (!tcop.empty()) tcop.push_back(',');
    std::size_t hop = exitChain_.size();
    if (exitChain_.empty() || !exitChain_.back().to().empty()) ++hop;
    const std::string hopText = std::to_string(hop) + ":";
    if (chainOn && threadCorrelation_ && !exitChain_.empty()) {
      for (const std::int64_t id : exitChain_.back().threadIds()) {
        tcop += hopText;
        tcop += std::to_string(id);
        tcop.push_back(',');
      }
    }
    if (threadId != -1) {
      tcop += hopText;
      tcop += std::to_string(threadId);
      pairs_[kTcop] = std::move(tcop);
    } else if (chainOn) {
      if (!tcop.empty() && tcop.back() == ',') tcop.pop_back();
      pairs_[kTcop] = std::move(tcop);
    }
  }
  // Thread ids of the calling process travel downstream as "tcop" items only.
  pairs_.erase(kTcip);
}

std::string CorrelationHeader::toString() const {
  std::string out;
  out.reserve(kTypicalOutgoingBytes);
  PairWriter writer(out);
  const auto writeIfSet = [&](const std::string& key) {
    const std::string& value = getValue(key);
    if (!value.empty()) writer.write(key, value);
  };

  if (pairs_.count(kNoTxDetect) != 0) {
    writeIfSet(kNoTxDetect);
    writeIfSet(kDebug);
  } else {
    for (const auto& key : kLeadingKeys) writeIfSet(key);
    if (!getValue(kBtId).empty()) {
      writeIfSet(kBtId);
    } else {
      for (const auto& key : kNamedTransactionKeys) writeIfSet(key);
      writer.write("mctype", "auto");
      writer.write("mcvalue", "");
    }
    for (const auto& key : kTrailingKeys) writeIfSet(key);
  }
  if (out.empty()) out = "notxdetect=true";
  return out;
}

}  // namespace agent
}  // namespace zent
