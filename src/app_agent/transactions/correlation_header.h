#pragma once

// The correlation header that links a business transaction across tiers: a
// flat text of key=value pairs joined by "*", received by the called tier and
// parsed here. The header is outside input: it is capped in size, every number
// is read strictly, and chain items must have their form before they can
// reach metric paths; anything else leaves the header (or its chain) empty
// rather than failing.
//
// A header is built once per incoming request and owned by its transaction
// context; each exit call starts from a copy and evolves independently.
// Used on the JavaScript thread only; no lock.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "agent/logger.h"

namespace zent {
namespace agent {

class Backend;
class BusinessTransactionContext;
class ExitCall;
class NodeIdentity;
class TransactionLimits;

// Caps on a received header: a longer text, or one of more pieces, gives an
// empty header; a chain list of more items gives no chain.
constexpr std::size_t kMaxCorrelationHeaderBytes = 8 * 1024;
constexpr std::size_t kMaxCorrelationHeaderPieces = 64;
constexpr std::size_t kMaxCorrelationListItems = 64;
// Exit types and subtypes in a received chain: at most this many bytes.
constexpr std::size_t kMaxChainExitTypeBytes = 64;

// Exit types (and subtypes) for which a called tier resolves nothing and adds
// its own hop: exactly "JMS" and "WEBSPHERE_MQ".
bool isDoNotResolveExitType(std::string_view exitType);

// A GUID text: 8-4-4-4-12 hexadecimal digits (either case).
bool isGuidText(std::string_view text);

// "{[UNRESOLVED][" + id + "]}": the id (up to the last "]}", or to the end
// when there is none); empty for any other text.
std::string extractUnresolvedBackendId(const std::string& text);
// "Ex" + rest: the rest; empty for any other text.
std::string extractExternalApplication(const std::string& text);

// An application of a federated account that a hop was resolved to.
struct ExternalApplication {
  std::string accountGuid;
  std::int64_t applicationId = 0;
};

// One hop of the chain a transaction has passed through, or (with an empty
// destination) the in-process calls of the calling tier.
class ExitChainElement {
 public:
  // A hop. An "Ex" destination of an account GUID, ":" and a number names its
  // external application; without ":" or a number it names none.
  ExitChainElement(std::string from, std::string to, std::string exitType, std::string exitSubtype,
                   std::vector<std::int64_t> threadIds);
  // A thread-correlation element: the component and its thread ids.
  ExitChainElement(std::string componentId, std::vector<std::int64_t> threadIds);

  const std::string& from() const { return from_; }
  const std::string& to() const { return to_; }
  const std::string& exitType() const { return exitType_; }
  const std::string& exitSubtype() const { return exitSubtype_; }
  const std::optional<ExternalApplication>& externalApplication() const { return externalApplication_; }
  const std::vector<std::int64_t>& threadIds() const { return threadIds_; }

  // extractUnresolvedBackendId of the destination.
  std::string unresolvedId() const;

 private:
  std::string from_;
  std::string to_;
  std::string exitType_;
  std::string exitSubtype_;
  std::optional<ExternalApplication> externalApplication_;
  std::vector<std::int64_t> threadIds_;
};

// The element's text form: "Component:<from>|Exit Call:<type>|To:<to or
// unresolved id>", or for a thread-correlation element "Component:<from>"
// followed by "|Th:<id>" per thread id.
void writeExitChainElement(std::ostream& out, const ExitChainElement& element);

class CorrelationHeader : public Loggable {
 public:
  // componentId: this tier's application component id. An empty text gives
  // an empty header.
  CorrelationHeader(const std::string& text, std::int64_t componentId, Logger& logger);

  bool isEmpty() const { return pairs_.empty(); }

  // The value, empty when the key is absent. The reference stays valid until
  // any pair is added, changed or removed.
  const std::string& getValue(std::string_view key) const;
  void setValue(std::string_view key, const std::string& value);
  void setLong(std::string_view key, std::int64_t value);
  void removeValue(std::string_view key);
  std::size_t pairCount() const { return pairs_.size(); }

  // The value equals "true" ignoring (ASCII) case; false when absent.
  bool getBoolean(std::string_view key) const;

  // "appId" / "btid": 0 when absent or empty, -1 (after a WARN) when not a
  // number. Parsed anew at each call.
  std::int64_t getAppId() const;
  std::int64_t getBtId() const;
  const std::string& getBtName() const;
  const std::string& getBtType() const;
  const std::string& getGuid() const;
  // "acctguid", empty when absent.
  const std::string& getAccountGuid() const;
  // "exitguid", copied at the first call; later calls return the copy.
  const std::string& getExitGuid() const;

  bool isNoTxDetect() const;
  bool isSnapshotEnabled() const;
  bool isDevModeEnabled() const;

  bool isValid() const;

  // Whether the header was written by a tier of our account: a non-empty
  // "acctguid" equal to ours. An absent or empty one is foreign.
  bool isSameAccount(const std::string& ourAccountGuid) const;

  bool isDoNotResolve() const { return doNotResolve_; }
  bool hasThreadCorrelation() const { return threadCorrelation_; }
  bool isSameApp() const { return sameApp_; }
  bool isCrossApp() const { return crossApp_; }
  std::int64_t getUnresolvedExitId() const { return unresolvedExitId_; }
  const std::vector<ExitChainElement>& getExitChain() const { return exitChain_; }

  // Marks the header as carrying a snapshot downstream.
  void enableSnapshot();

  // Writes this tier's application, account, controller, transaction and
  // request GUID into the context's header once its transaction is bound
  // ("snapenable" and "devmodeenabled" when the context collects a snapshot
  // or runs in development mode). A header from another application is first
  // reset: only its "ts" stays. Nothing changes without a transaction.
  // The header refers to the context's request GUID: it is the context's
  // own header (copies and moves of it hold their own GUID).
  void updateFromContext(const BusinessTransactionContext& context);

  // Forgets everything the upstream tiers sent but a non-empty "ts": all
  // other pairs, the chain, the cached exit GUID, the unresolved exit id and
  // the flags. This tier's component id stays.
  void resetKeepingTimestamp();

  // Adds the hop of an exit call that starts to this copy of its context's
  // header: the caller and destination components, the exit type and
  // subtype, the exit GUID, the resolution flag and the thread correlation
  // (the call's ADD id as its thread id; ids travel from hop to hop while
  // "support-thread-addId-chain" is on). An in-process call adds no hop. A
  // call whose correlation is disabled, or whose backend is unregistered,
  // gets "notxdetect". The caller skips calls that are not in process and
  // have no backend or an invalid one.
  void updateForExitCall(const ExitCall& exitCall, const TransactionLimits& limits);

  // The outgoing text: "key=value" pairs joined by "*" in the fixed order of
  // the header, empty values left out. A header holding "notxdetect" writes
  // only that pair and "debug"; a header with nothing to write gives
  // "notxdetect=true".
  std::string toString() const;

  // What an exit call adds to its context's header, decided from the call
  // alone when it starts (the backend's state read once). Made by exitHopOf,
  // which logs what updateForExitCall logs; valid while the call lives.
  struct ExitHop {
    enum class Destination : std::uint8_t { kNone, kComponent, kApplication, kFederated, kUnresolved };
    // The call sends only "notxdetect": correlation disabled, or a backend
    // still unregistered.
    bool disabled = false;
    // The call sends no header at all: not in process, and without a
    // backend or with an invalid one. Set by the caller.
    bool noHeader = false;
    bool inProcess = false;
    bool resolutionDisabled = false;
    bool threadAddIdChain = false;
    Destination destination = Destination::kNone;
    const Backend* backend = nullptr;
    std::int64_t backendComponentId = 0;
    std::int64_t backendId = 0;
    std::int64_t destinationApplicationId = 0;
    const std::string* exitType = nullptr;
    const std::string* exitSubType = nullptr;
    std::int32_t sequenceNumber = 0;
    std::int64_t threadId = -1;
  };
  // The caller skips calls that are not in process and have no backend or
  // an invalid one.
  static ExitHop exitHopOf(const ExitCall& exitCall, const TransactionLimits& limits, Logger& logger);

  // The text toString() gives for a copy of this header after
  // updateForExitCall with the hop's call, written straight into one string
  // sized once, without the copy. exitGuid gets what the copy's
  // getExitGuid() would return.
  std::string outgoingTextFor(const ExitHop& hop, std::string& exitGuid) const;

 private:
  // The keys this tier reads or writes, in the order the outgoing text
  // writes them; any other received key is kept by its text.
  enum KeyId : std::uint8_t {
    kKeyAppId,
    kKeyCtrlGuid,
    kKeyAcctGuid,
    kKeyTs,
    kKeyBtId,
    kKeyBtName,
    kKeyBtType,
    kKeyBtComp,
    kKeySnapEnable,
    kKeyDevModeEnabled,
    kKeyDoNotResolve,
    kKeyGuid,
    kKeyExitGuid,
    kKeyUnresolvedExitId,
    kKeyCidFrom,
    kKeyEtypeOrder,
    kKeyEsubtype,
    kKeyCidTo,
    kKeyTcop,
    kKeyTcip,
    kKeyNoTxDetect,
    kKeyDebug,
    kKnownKeyCount,
    kKeyOther = 0xFF
  };

  // One pair; the key text is held only for a key this tier does not know.
  // A header holds a dozen or two pairs, so a flat vector searched in order
  // is cheaper to fill, copy and read than a hash map.
  struct Pair {
    KeyId id;
    // See shared.
    bool borrowed = false;
    std::string key;
    std::string value;
    // Instead of value: a text of node_, shared by every header written
    // with the same node ids (and by copies of this header); or, when
    // borrowed, a text of the context that owns this header, which a copy
    // or a move of the header copies into its own value.
    const std::string* shared = nullptr;

    const std::string& text() const { return shared != nullptr ? *shared : value; }
  };
  // This tier's ids as updateFromContext writes them; immutable once made.
  struct NodeTexts;
  // The most pairs updateFromContext or updateForExitCall adds.
  static constexpr std::size_t kPairsAddedPerTier = 10;
  // Held in place: the pairs an originating request's header gets from
  // updateFromContext need no allocation. A received header or a copy (an
  // exit call's header) is allocated once, with room for the pairs its
  // tier or its exit call adds.
  using PairVector = boost::container::small_vector<Pair, kPairsAddedPerTier>;
  class PairList : public PairVector {
   public:
    PairList() = default;
    PairList(const PairList& other) : PairVector() {
      reserve(other.size() + kPairsAddedPerTier);
      insert(end(), other.begin(), other.end());
      ownBorrowed();
    }
    PairList(PairList&& other) noexcept : PairVector(std::move(static_cast<PairVector&>(other))) { ownBorrowed(); }
    PairList& operator=(const PairList& other) {
      PairVector::operator=(other);
      ownBorrowed();
      return *this;
    }
    PairList& operator=(PairList&& other) noexcept {
      PairVector::operator=(std::move(static_cast<PairVector&>(other)));
      ownBorrowed();
      return *this;
    }

   private:
    void ownBorrowed() {
      for (Pair& pair : *this) {
        if (!pair.borrowed) continue;
        pair.value = *pair.shared;
        pair.shared = nullptr;
        pair.borrowed = false;
      }
    }
  };

  static KeyId keyIdOf(std::string_view key);
  const Pair* find(KeyId id) const;
  const Pair* find(std::string_view key) const;
  bool has(KeyId id) const { return find(id) != nullptr; }
  const std::string& get(KeyId id) const;
  // The value of the pair, added (empty) when absent.
  std::string& slot(KeyId id);
  std::string& slot(std::string_view key);
  // Sets the pair to a text of node_ or, borrowed, of the context that owns
  // this header.
  void share(KeyId id, const std::string& text, bool borrowed = false);
  void erase(KeyId id);
  // The texts of the node's current ids: the same object while they stay
  // the same. The reference is valid until the next call on the thread.
  static const std::shared_ptr<const NodeTexts>& nodeTextsFor(const NodeIdentity& node);
  void setLong(KeyId id, std::int64_t value);
  std::int64_t parseLogged(KeyId id, const char* failureFormat) const;

  // False (pairs left empty) when the text has too many pieces.
  bool parse(std::string_view text);
  bool computeDoNotResolve() const;
  void parseExitChain();
  void parseThreadCorrelation();
  std::int64_t parseUnresolvedExitId() const;

  PairList pairs_;
  // Keeps the texts that pairs share alive; set by updateFromContext.
  std::shared_ptr<const NodeTexts> node_;
  std::vector<ExitChainElement> exitChain_;
  mutable std::string exitGuid_;
  std::int64_t unresolvedExitId_ = 0;
  bool sameApp_ = false;
  bool crossApp_ = false;
  bool doNotResolve_ = false;
  bool threadCorrelation_ = false;
  mutable bool exitGuidCached_ = false;
  std::string componentId_;
};

}  // namespace agent
}  // namespace zent
