// The outgoing side of the correlation header: what this tier writes into the
// header it sends downstream.

#include <string>
#include <string_view>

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

// The known keys' texts, by CorrelationHeader::KeyId.
constexpr std::string_view kOutgoingKeys[] = {
    "appId",    "ctrlguid",         "acctguid", "ts",         "btid",     "btname", "bttype", "btcomp",
    "snapenable", "devmodeenabled", "donotresolve", "guid",   "exitguid", "unresolvedexitid", "cidfrom",
    "etypeorder", "esubtype",       "cidto",    "tcop",       "tcip",     "notxdetect", "debug"};

// A continuing header's text is a few hundred bytes.
constexpr std::size_t kTypicalOutgoingBytes = 512;

class PairWriter {
 public:
  explicit PairWriter(std::string& out) : out_(&out) {}

  void write(std::string_view key, std::string_view value) {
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
  // Room for this tier's pairs and an exit call's: no growing on the way.
  pairs_.reserve(pairs_.size() + kPairsAddedPerTier);
  sameApp_ = true;
  crossApp_ = false;
  // A header of another application keeps none of its upstream values.
  if (has(kKeyAppId) && getAppId() != node.applicationId) {
    resetKeepingTimestamp();
    sameApp_ = false;
    crossApp_ = true;
  }
  const BusinessTransaction& transaction = context.businessTransaction();
  if (transaction.hasBtId()) {
    setLong(kKeyBtId, transaction.getId());
  } else {
    slot(kKeyBtName) = transaction.getName();
    slot(kKeyBtType) = transaction.getEntryPointType();
  }
  if (context.hasSnapshot()) slot(kKeySnapEnable) = "true";
  slot(kKeyAcctGuid) = node.accountGUID;
  slot(kKeyCtrlGuid) = node.controllerGUID;
  slot(kKeyGuid) = context.requestGuid();
  if (!has(kKeyTs)) setLong(kKeyTs, context.clockReadingOrNow());
  setLong(kKeyAppId, node.applicationId);
  if (context.isDevMode()) slot(kKeyDevModeEnabled) = "true";
}

void CorrelationHeader::resetKeepingTimestamp() {
  std::string timestamp;
  for (Pair& pair : pairs_) {
    if (pair.id == kKeyTs) timestamp = std::move(pair.value);
  }
  pairs_.clear();
  if (!timestamp.empty()) pairs_.push_back(Pair{kKeyTs, std::string(), std::move(timestamp)});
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
    slot(kKeyNoTxDetect) = "true";
    return;
  }

  pairs_.reserve(pairs_.size() + kPairsAddedPerTier);
  const bool inProcess = exitCall.kind() == ExitCallKind::ASYNCHRONOUS_IN_PROCESS;
  if (!inProcess) {
    const Backend* backend = exitCall.backendPtr().get();
    if (backend == nullptr || backend->state() == BackendState::UNREGISTERED) {
      if (backend != nullptr) {
        ZENT_LOG(*logger_, kChannelAgent, LogLevel::TRACE,
                 "Using disabled correlation header as backend %1% is still unregistered",
                 renderMessageSingleLine(backend->info()));
      }
      slot(kKeyNoTxDetect) = "true";
      return;
    }

    if (backend->componentId() > 0) setLong(kKeyBtComp, backend->componentId());
    setLong(kKeyUnresolvedExitId, backend->backendId());
    slot(kKeyCidFrom) = appended(get(kKeyCidFrom), ',', componentId_);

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
    std::string& to = slot(kKeyCidTo);
    to = to.empty() ? std::move(destination) : to + "," + destination;

    const std::string types = get(kKeyEtypeOrder);
    const std::string subtypes = get(kKeyEsubtype);
    const bool hasSubtypeKey = has(kKeyEsubtype);
    slot(kKeyEtypeOrder) = appended(types, ',', exitCall.exitType());
    if (!types.empty() || exitCall.exitSubType() != exitCall.exitType()) {
      // An empty subtype list under a non-empty type list stands for the
      // types themselves.
      const std::string& base = (subtypes.empty() && !types.empty() && hasSubtypeKey) ? types : subtypes;
      slot(kKeyEsubtype) = appended(base, ',', exitCall.exitSubType());
    }
  }

  slot(kKeyExitGuid) = appended(get(kKeyExitGuid), '|', std::to_string(exitCall.sequenceNumber()));

  if (exitCall.resolutionDisabled()) {
    slot(kKeyDoNotResolve) = "true";
  } else {
    erase(kKeyDoNotResolve);
  }

  const std::int64_t threadId = exitCall.addId();
  const bool chainOn = limits.supportThreadAddIdChain();
  if (inProcess) {
    std::string tcip;
    if (chainOn && threadCorrelation_) tcip = get(kKeyTcip) + ",";
    tcip += std::to_string(threadId);
    slot(kKeyTcip) = std::move(tcip);
    return;
  }

  if (threadCorrelation_ || threadId != -1) {
    std::string tcop = get(kKeyTcop);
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
      slot(kKeyTcop) = std::move(tcop);
    } else if (chainOn) {
      if (!tcop.empty() && tcop.back() == ',') tcop.pop_back();
      slot(kKeyTcop) = std::move(tcop);
    }
  }
  // Thread ids of the calling process travel downstream as "tcop" items only.
  erase(kKeyTcip);
}

std::string CorrelationHeader::toString() const {
  // The values by key, taken in one pass over the pairs.
  const std::string* values[kKnownKeyCount] = {};
  bool noTxDetect = false;
  for (const Pair& pair : pairs_) {
    if (pair.id == kKeyOther) continue;
    if (pair.id == kKeyNoTxDetect) noTxDetect = true;
    values[pair.id] = &pair.value;
  }
  std::string out;
  out.reserve(kTypicalOutgoingBytes);
  PairWriter writer(out);
  const auto writeIfSet = [&](KeyId id) {
    const std::string* value = values[id];
    if (value != nullptr && !value->empty()) writer.write(kOutgoingKeys[id], *value);
  };

  if (noTxDetect) {
    writeIfSet(kKeyNoTxDetect);
    writeIfSet(kKeyDebug);
  } else {
    for (KeyId id : {kKeyAppId, kKeyCtrlGuid, kKeyAcctGuid, kKeyTs}) writeIfSet(id);
    if (values[kKeyBtId] != nullptr && !values[kKeyBtId]->empty()) {
      writeIfSet(kKeyBtId);
    } else {
      for (KeyId id : {kKeyBtName, kKeyBtType, kKeyBtComp}) writeIfSet(id);
      writer.write("mctype", "auto");
      writer.write("mcvalue", "");
    }
    // Written in this order, each only when its value is non-empty.
    for (int id = kKeySnapEnable; id <= kKeyTcip; ++id) writeIfSet(static_cast<KeyId>(id));
  }
  if (out.empty()) out = "notxdetect=true";
  return out;
}

}  // namespace agent
}  // namespace zent
