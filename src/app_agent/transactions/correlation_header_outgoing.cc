// The outgoing side of the correlation header: what this tier writes into the
// header it sends downstream.

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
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

// The same keys between the separators they are written with: "*" before
// (left out at the start of the text) and "=" after.
constexpr std::string_view kStarredKeys[] = {
    "*appId=",      "*ctrlguid=",   "*acctguid=",   "*ts=",      "*btid=",         "*btname=",
    "*bttype=",     "*btcomp=",     "*snapenable=", "*devmodeenabled=", "*donotresolve=", "*guid=",
    "*exitguid=",   "*unresolvedexitid=", "*cidfrom=", "*etypeorder=", "*esubtype=",  "*cidto=",
    "*tcop=",       "*tcip=",       "*notxdetect=", "*debug="};

constexpr bool starredKeysMatch() {
  if (sizeof kStarredKeys != sizeof kOutgoingKeys) return false;
  for (std::size_t i = 0; i < sizeof kOutgoingKeys / sizeof kOutgoingKeys[0]; ++i) {
    const std::string_view starred = kStarredKeys[i];
    if (starred.size() != kOutgoingKeys[i].size() + 2 || starred.front() != '*' || starred.back() != '=' ||
        starred.substr(1, kOutgoingKeys[i].size()) != kOutgoingKeys[i]) {
      return false;
    }
  }
  return true;
}
static_assert(starredKeysMatch(), "one starred key per key, in the same order");

constexpr std::size_t keyBytes() {
  std::size_t total = 0;
  for (std::string_view key : kOutgoingKeys) total += key.size();
  return total;
}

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

// A number as text in a buffer on the stack, without an allocation.
class NumberText {
 public:
  explicit NumberText(std::int64_t value) {
    size_ = static_cast<std::size_t>(std::to_chars(digits_, digits_ + sizeof digits_, value).ptr - digits_);
  }
  std::string_view view() const { return std::string_view(digits_, size_); }

 private:
  char digits_[24];
  std::size_t size_;
};

// The digits of a clock reading in milliseconds. The requests of one
// millisecond on a thread write the same digits: the last reading's are
// remembered.
std::string_view timestampText(std::int64_t millis) {
  struct Last {
    std::int64_t millis;
    std::size_t size;
    char digits[24];
  };
  thread_local Last last{};
  if (last.size == 0 || last.millis != millis) {
    last.size = static_cast<std::size_t>(std::to_chars(last.digits, last.digits + sizeof last.digits, millis).ptr -
                                         last.digits);
    last.millis = millis;
  }
  return std::string_view(last.digits, last.size);
}

constexpr std::string_view kUnresolvedOpen = "{[UNRESOLVED][";
constexpr std::string_view kUnresolvedClose = "]}";

// Writes "key=value" pairs joined by "*" into a buffer on the stack, or
// into the text's own storage for a bound past the buffer, sized beforehand
// to a bound of what is written (grown should the bound fall short);
// finish() leaves the text as written in `out`.
class DirectWriter {
 public:
  explicit DirectWriter(std::string& out) : out_(&out) {}
  DirectWriter(const DirectWriter&) = delete;
  DirectWriter& operator=(const DirectWriter&) = delete;

  void reserve(std::size_t bound) {
    if (bound <= sizeof local_) return;
    out_->resize(bound);
    data_ = &(*out_)[0];
    capacity_ = bound;
  }
  void text(std::string_view value) {
    if (value.empty()) return;
    room(value.size());
    std::memcpy(data_ + size_, value.data(), value.size());
    size_ += value.size();
  }
  void put(char c) {
    room(1);
    data_[size_++] = c;
  }
  bool empty() const { return size_ == 0; }
  void finish() {
    if (data_ == local_) {
      out_->assign(local_, size_);
    } else {
      out_->resize(size_);
    }
  }

  // starredKey: "*key=".
  void key(std::string_view starredKey) { text(size_ == 0 ? starredKey.substr(1) : starredKey); }
  void pair(std::string_view starredKey, std::string_view value) {
    key(starredKey);
    text(value);
  }
  void pairIfSet(std::string_view starredKey, const std::string* value) {
    if (value != nullptr && !value->empty()) pair(starredKey, *value);
  }
  // The list value "old" with the item appended after the separator (none
  // when old is empty); nothing when both are empty.
  void appended(std::string_view starredKey, const std::string* old, char separator, std::string_view item) {
    const bool hasOld = old != nullptr && !old->empty();
    if (!hasOld && item.empty()) return;
    key(starredKey);
    if (hasOld) {
      text(*old);
      put(separator);
    }
    text(item);
  }

 private:
  void room(std::size_t size) {
    if (capacity_ - size_ >= size) return;
    capacity_ = std::max(2 * capacity_, size_ + size);
    if (data_ == local_) out_->assign(local_, size_);
    out_->resize(capacity_);
    data_ = &(*out_)[0];
  }

  // A continuing header's text is a few hundred bytes.
  char local_[1024];
  std::string* out_;
  char* data_ = local_;
  std::size_t size_ = 0;
  std::size_t capacity_ = sizeof local_;
};

}  // namespace

struct CorrelationHeader::NodeTexts {
  std::int64_t applicationId;
  std::string applicationIdText;
  std::string accountGuid;
  std::string controllerGuid;
};

const std::shared_ptr<const CorrelationHeader::NodeTexts>& CorrelationHeader::nodeTextsFor(
    const NodeIdentity& node) {
  // One per thread, replaced when a registration changes an id; headers
  // written before keep theirs.
  thread_local std::shared_ptr<const NodeTexts> current;
  if (current == nullptr || current->applicationId != node.applicationId ||
      current->accountGuid != node.accountGUID || current->controllerGuid != node.controllerGUID) {
    current = std::make_shared<const NodeTexts>(
        NodeTexts{node.applicationId, std::to_string(node.applicationId), node.accountGUID, node.controllerGUID});
  }
  return current;
}

CorrelationHeader::ExitHop CorrelationHeader::exitHopOf(const ExitCall& exitCall, const TransactionLimits& limits,
                                                        Logger& logger) {
  ExitHop hop;
  if (exitCall.correlationDisabled()) {
    ZENT_LOG(logger, kChannelAgent, LogLevel::TRACE,
             "Using disabled correlation header since it has been disabled for this exit call");
    hop.disabled = true;
    return hop;
  }
  hop.inProcess = exitCall.kind() == ExitCallKind::ASYNCHRONOUS_IN_PROCESS;
  if (!hop.inProcess) {
    const Backend* backend = exitCall.backendPtr().get();
    const BackendState state = backend == nullptr ? BackendState::UNREGISTERED : backend->state();
    if (state == BackendState::UNREGISTERED) {
      if (backend != nullptr) {
        ZENT_LOG(logger, kChannelAgent, LogLevel::TRACE,
                 "Using disabled correlation header as backend %1% is still unregistered",
                 renderMessageSingleLine(backend->info()));
      }
      hop.disabled = true;
      return hop;
    }
    hop.backend = backend;
    hop.backendComponentId = backend->componentId();
    hop.backendId = backend->backendId();
    switch (state) {
      case BackendState::RESOLVED:
        if (hop.backendComponentId >= 1) {
          hop.destination = ExitHop::Destination::kComponent;
        } else if ((hop.destinationApplicationId = backend->destinationApplicationId()) >= 1) {
          hop.destination = ExitHop::Destination::kApplication;
        } else {
          ZENT_LOG(logger, kChannelAgent, LogLevel::WARN,
                   "Resolved backend %1% has neither application component id nor destination application id",
                   hop.backendId);
        }
        break;
      case BackendState::FEDERATED:
        hop.destination = ExitHop::Destination::kFederated;
        break;
      default:
        hop.destination = ExitHop::Destination::kUnresolved;
        break;
    }
    hop.exitType = &exitCall.exitType();
    hop.exitSubType = &exitCall.exitSubType();
  }
  hop.sequenceNumber = exitCall.sequenceNumber();
  hop.resolutionDisabled = exitCall.resolutionDisabled();
  hop.threadId = exitCall.addId();
  hop.threadAddIdChain = limits.supportThreadAddIdChain();
  return hop;
}

std::string CorrelationHeader::outgoingTextFor(const ExitHop& hop, std::string& exitGuid) const {
  // The values by key, taken in one pass over the pairs; their sizes bound
  // the text.
  const std::string* values[kKnownKeyCount] = {};
  bool noTxDetect = false;
  std::size_t valueBytes = 0;
  for (const Pair& pair : pairs_) {
    if (pair.id == kKeyOther) continue;
    if (pair.id == kKeyNoTxDetect) noTxDetect = true;
    values[pair.id] = &pair.text();
    valueBytes += values[pair.id]->size();
  }
  const std::string* oldExitGuid = values[kKeyExitGuid];

  std::string out;
  DirectWriter writer(out);
  if (hop.disabled || hop.noHeader) {
    // The copy keeps the context's exit GUID (or its cached one).
    exitGuid = exitGuidCached_ ? exitGuid_ : (oldExitGuid != nullptr ? *oldExitGuid : std::string());
    if (hop.noHeader) return out;
    // The copy's "notxdetect" is set: only it and "debug" go out.
    const std::string* debug = values[kKeyDebug];
    writer.reserve(sizeof "notxdetect=true*debug=" + (debug != nullptr ? debug->size() : 0));
    writer.pair(kStarredKeys[kKeyNoTxDetect], "true");
    writer.pairIfSet(kStarredKeys[kKeyDebug], debug);
    writer.finish();
    return out;
  }

  const NumberText sequence(hop.sequenceNumber);
  // The copy's exit GUID is cached when the context's was.
  if (exitGuidCached_) {
    exitGuid = exitGuid_;
  } else if (oldExitGuid == nullptr || oldExitGuid->empty()) {
    exitGuid.assign(sequence.view());
  } else {
    exitGuid.reserve(oldExitGuid->size() + 1 + sequence.view().size());
    exitGuid.assign(*oldExitGuid).push_back('|');
    exitGuid.append(sequence.view());
  }

  if (noTxDetect) {
    // Only "notxdetect" and "debug" as the copy holds them.
    const std::string* debug = values[kKeyDebug];
    writer.reserve(valueBytes + sizeof "notxdetect=*debug=");
    writer.pairIfSet(kStarredKeys[kKeyNoTxDetect], values[kKeyNoTxDetect]);
    writer.pairIfSet(kStarredKeys[kKeyDebug], debug);
    if (writer.empty()) writer.text("notxdetect=true");
    writer.finish();
    return out;
  }

  const std::string& componentId = componentId_;
  const bool chainOn = hop.threadAddIdChain;
  const std::vector<std::int64_t>* chainIds = nullptr;
  std::size_t hopNumber = 0;
  if (!hop.inProcess && (threadCorrelation_ || hop.threadId != -1)) {
    hopNumber = exitChain_.size();
    if (exitChain_.empty() || !exitChain_.back().to().empty()) ++hopNumber;
    if (chainOn && threadCorrelation_ && !exitChain_.empty() && !exitChain_.back().threadIds().empty()) {
      chainIds = &exitChain_.back().threadIds();
    }
  }

  // All known keys with their separators, the values, what the call adds
  // (numbers at most 20 digits each) and the thread ids of the chain.
  constexpr std::size_t kAllKeysBytes = keyBytes() + 2 * kKnownKeyCount + sizeof "mctype=auto*mcvalue=*";
  std::size_t bound = kAllKeysBytes + valueBytes + 6 * 22 + sizeof "true" + componentId.size();
  if (!hop.inProcess) {
    bound += hop.exitType->size() + hop.exitSubType->size() + kUnresolvedOpen.size() + kUnresolvedClose.size();
    if (values[kKeyEtypeOrder] != nullptr) bound += values[kKeyEtypeOrder]->size();  // subtypes from the types
    if (hop.destination == ExitHop::Destination::kFederated) {
      bound += hop.backend->federatedAccountGuid().size() + hop.backend->federatedAppId().size() + 3;
    }
    if (chainIds != nullptr) bound += chainIds->size() * 42;
  }
  writer.reserve(bound);

  for (KeyId id : {kKeyAppId, kKeyCtrlGuid, kKeyAcctGuid, kKeyTs}) writer.pairIfSet(kStarredKeys[id], values[id]);
  if (values[kKeyBtId] != nullptr && !values[kKeyBtId]->empty()) {
    writer.pair(kStarredKeys[kKeyBtId], *values[kKeyBtId]);
  } else {
    writer.pairIfSet(kStarredKeys[kKeyBtName], values[kKeyBtName]);
    writer.pairIfSet(kStarredKeys[kKeyBtType], values[kKeyBtType]);
    if (!hop.inProcess && hop.backendComponentId > 0) {
      writer.pair(kStarredKeys[kKeyBtComp], NumberText(hop.backendComponentId).view());
    } else {
      writer.pairIfSet(kStarredKeys[kKeyBtComp], values[kKeyBtComp]);
    }
    writer.key("*mctype=auto*mcvalue=");
  }
  writer.pairIfSet(kStarredKeys[kKeySnapEnable], values[kKeySnapEnable]);
  writer.pairIfSet(kStarredKeys[kKeyDevModeEnabled], values[kKeyDevModeEnabled]);
  if (hop.resolutionDisabled) writer.pair(kStarredKeys[kKeyDoNotResolve], "true");
  writer.pairIfSet(kStarredKeys[kKeyGuid], values[kKeyGuid]);
  writer.appended(kStarredKeys[kKeyExitGuid], oldExitGuid, '|', sequence.view());

  if (hop.inProcess) {
    for (KeyId id : {kKeyUnresolvedExitId, kKeyCidFrom, kKeyEtypeOrder, kKeyEsubtype, kKeyCidTo, kKeyTcop}) {
      writer.pairIfSet(kStarredKeys[id], values[id]);
    }
    // The call's ADD id, after the received ones while the chain is on.
    const NumberText threadId(hop.threadId);
    const std::string* tcip = values[kKeyTcip];
    if (chainOn && threadCorrelation_) {
      writer.key(kStarredKeys[kKeyTcip]);
      if (tcip != nullptr) writer.text(*tcip);
      writer.put(',');
      writer.text(threadId.view());
    } else {
      writer.pair(kStarredKeys[kKeyTcip], threadId.view());
    }
    writer.finish();
    return out;
  }

  writer.pair(kStarredKeys[kKeyUnresolvedExitId], NumberText(hop.backendId).view());
  writer.appended(kStarredKeys[kKeyCidFrom], values[kKeyCidFrom], ',', componentId);

  const std::string* types = values[kKeyEtypeOrder];
  const std::string* subtypes = values[kKeyEsubtype];
  const bool hasTypes = types != nullptr && !types->empty();
  writer.appended(kStarredKeys[kKeyEtypeOrder], types, ',', *hop.exitType);
  if (hasTypes || *hop.exitSubType != *hop.exitType) {
    // An empty subtype list under a non-empty type list stands for the
    // types themselves.
    const bool subtypesEmpty = subtypes == nullptr || subtypes->empty();
    const std::string* base = (subtypesEmpty && hasTypes && subtypes != nullptr) ? types : subtypes;
    writer.appended(kStarredKeys[kKeyEsubtype], base, ',', *hop.exitSubType);
  } else {
    writer.pairIfSet(kStarredKeys[kKeyEsubtype], subtypes);
  }

  // "cidto": the old list, then the destination; a resolved backend without
  // ids leaves an empty item (and a trailing "," after an old part).
  const std::string* to = values[kKeyCidTo];
  const bool hasTo = to != nullptr && !to->empty();
  if (hasTo || hop.destination != ExitHop::Destination::kNone) {
    writer.key(kStarredKeys[kKeyCidTo]);
    if (hasTo) {
      writer.text(*to);
      writer.put(',');
    }
    switch (hop.destination) {
      case ExitHop::Destination::kComponent:
        writer.text(NumberText(hop.backendComponentId).view());
        break;
      case ExitHop::Destination::kApplication:
        writer.put('A');
        writer.text(NumberText(hop.destinationApplicationId).view());
        break;
      case ExitHop::Destination::kFederated:
        writer.text("Ex");
        writer.text(hop.backend->federatedAccountGuid());
        writer.put(':');
        writer.text(hop.backend->federatedAppId());
        break;
      case ExitHop::Destination::kUnresolved:
        writer.text(kUnresolvedOpen);
        writer.text(NumberText(hop.backendId).view());
        writer.text(kUnresolvedClose);
        break;
      case ExitHop::Destination::kNone:
        break;
    }
  }

  // "tcop": the old items, the chain's thread ids of the last hop and the
  // call's ADD id, each as "<hop>:<id>"; "tcip" does not go out.
  const std::string* tcop = values[kKeyTcop];
  const bool hasTcop = tcop != nullptr && !tcop->empty();
  const bool tcopChanges = (threadCorrelation_ || hop.threadId != -1) && (hop.threadId != -1 || chainOn);
  if (!tcopChanges) {
    writer.pairIfSet(kStarredKeys[kKeyTcop], tcop);
  } else if (hasTcop || chainIds != nullptr || hop.threadId != -1) {
    const NumberText hopText(static_cast<std::int64_t>(hopNumber));
    writer.key(kStarredKeys[kKeyTcop]);
    bool separate = false;
    if (hasTcop) {
      writer.text(*tcop);
      separate = true;
    }
    const auto item = [&](std::int64_t id) {
      if (separate) writer.put(',');
      writer.text(hopText.view());
      writer.put(':');
      writer.text(NumberText(id).view());
      separate = true;
    };
    if (chainIds != nullptr) {
      for (const std::int64_t id : *chainIds) item(id);
    }
    if (hop.threadId != -1) item(hop.threadId);
  }
  writer.finish();
  return out;
}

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
  bool reset = false;
  if (has(kKeyAppId) && getAppId() != node.applicationId) {
    resetKeepingTimestamp();
    sameApp_ = false;
    crossApp_ = true;
    reset = true;
  }
  // Room for this tier's pairs and an exit call's: no growing on the way,
  // so the places found below stay valid while pairs are added.
  pairs_.reserve(pairs_.size() + kPairsAddedPerTier);
  // Where each known key is, found in one pass (a header holds each key
  // once); a key not there yet is added at the end.
  Pair* places[kKnownKeyCount] = {};
  for (Pair& pair : pairs_) {
    if (pair.id != kKeyOther) places[pair.id] = &pair;
  }
  const auto place = [&](KeyId id) -> Pair& {
    if (places[id] == nullptr) {
      places[id] = &pairs_.emplace_back();
      places[id]->id = id;
    }
    return *places[id];
  };
  const auto own = [&](KeyId id) -> std::string& {
    Pair& pair = place(id);
    pair.shared = nullptr;
    pair.borrowed = false;
    return pair.value;
  };
  const auto shareText = [&](KeyId id, const std::string& text, bool borrowed) {
    Pair& pair = place(id);
    pair.value.clear();
    pair.shared = &text;
    pair.borrowed = borrowed;
  };

  const BusinessTransaction& transaction = context.businessTransaction();
  if (transaction.hasBtId()) {
    own(kKeyBtId) = transaction.idText();
  } else {
    own(kKeyBtName) = transaction.getName();
    own(kKeyBtType) = transaction.getEntryPointType();
  }
  // Making a snapshot marks the header; only a header reset above lost the
  // mark.
  if (reset && context.hasSnapshot()) own(kKeySnapEnable) = "true";
  const std::shared_ptr<const NodeTexts>& texts = nodeTextsFor(node);
  if (node_ != texts) {
    if (node_ != nullptr) {
      // Pairs that share the texts being let go get their own copies.
      for (Pair& pair : pairs_) {
        if (pair.shared != nullptr) {
          pair.value = *pair.shared;
          pair.shared = nullptr;
          pair.borrowed = false;
        }
      }
    }
    node_ = texts;
  }
  shareText(kKeyAcctGuid, node_->accountGuid, false);
  shareText(kKeyCtrlGuid, node_->controllerGuid, false);
  // The context keeps its request GUID as long as it keeps this header.
  shareText(kKeyGuid, context.requestGuid(), true);
  if (places[kKeyTs] == nullptr) own(kKeyTs).assign(timestampText(context.clockReadingOrNow()));
  shareText(kKeyAppId, node_->applicationIdText, false);
  if (context.isDevMode()) own(kKeyDevModeEnabled) = "true";
}

void CorrelationHeader::resetKeepingTimestamp() {
  std::string timestamp;
  for (Pair& pair : pairs_) {
    if (pair.id == kKeyTs) timestamp = pair.shared != nullptr ? *pair.shared : std::move(pair.value);
  }
  pairs_.clear();
  if (!timestamp.empty()) pairs_.push_back(Pair{kKeyTs, false, std::string(), std::move(timestamp), nullptr});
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
    values[pair.id] = &pair.text();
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
