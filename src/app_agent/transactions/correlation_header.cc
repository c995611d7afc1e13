/*
 * Turns a received text of "*"-joined pairs into a flat list of pairs, and derives from it two
 * flags, the chain of hops and the unresolved exit id. The constructor does this in a fixed order,
 * because later steps read what earlier ones stored. Lookups go through find and get, and writes
 * through slot, share and erase; known keys are matched by a small id and other keys by their
 * text. The keyed setters change the pairs alone: the chain, the flags and the unresolved exit id
 * keep what the constructor gave them. Lists and numbers are checked before use, and a bad one
 * costs the chain, the thread ids or a single value, not the whole header.
 */
#include "app_agent/transactions/correlation_header.h"

#include <algorithm>
#include <map>
#include <ostream>

#include "agent/ascii.h"
#include "agent/log.h"
#include "agent/number_text.h"

namespace zent {
namespace agent {

namespace {

// get and getValue return references, so an absent key needs an empty string that outlives the
// call.
const std::string kEmpty;

// The known keys' texts, by CorrelationHeader::KeyId.
constexpr std::string_view kKnownKeys[] = {
    "appId",    "ctrlguid",         "acctguid", "ts",         "btid",     "btname", "bttype", "btcomp",
    "snapenable", "devmodeenabled", "donotresolve", "guid",   "exitguid", "unresolvedexitid", "cidfrom",
    "etypeorder", "esubtype",       "cidto",    "tcop",       "tcip",     "notxdetect", "debug"};

constexpr std::string_view kUnresolvedPrefix = "{[UNRESOLVED][";
constexpr std::string_view kUnresolvedSuffix = "]}";
constexpr std::string_view kExternalPrefix = "Ex";

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Splits a list value at every ","; empty items stay, an empty value gives
// none. False when the list has more items than a received list may have.
bool splitList(const std::string& value, std::vector<std::string>& items) {
  // Items of an earlier call are dropped first, so the result never mixes two values.
  items.clear();
  if (value.empty()) return true;
  std::size_t start = 0;
  while (true) {
    // Tested before an item is added, so 64 items pass and a 65th gives false. The first 64 are
    // then still in items, so the caller must go by the return value.
    if (items.size() == kMaxCorrelationListItems) return false;
    const std::size_t end = value.find(',', start);
    if (end == std::string::npos) {
      // After a trailing comma start equals the size, which still is a valid position and adds an
      // empty item: "1," gives "1" and "".
      items.emplace_back(value, start);
      return true;
    }
    items.emplace_back(value, start, end - start);
    start = end + 1;
  }
}

// "HTTP,JMS" gives "JMS", and a value without a comma gives itself. The view points into value and
// is valid only while value is alive and unchanged.
std::string_view lastListItem(const std::string& value) {
  const std::size_t comma = value.rfind(',');
  return comma == std::string::npos ? std::string_view(value) : std::string_view(value).substr(comma + 1);
}

// Reverses splitList, except that a list of one empty item becomes the empty text, which splits
// into no items.
std::string joinList(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    out += items[i];
  }
  return out;
}

bool isNumber(std::string_view text) { return parseInt64(text).has_value(); }

// An account GUID inside an "Ex" destination: a short run of letters, digits,
// "-", "_" and ".".
bool isAccountGuidText(std::string_view text) {
  // The cap for exit types, 64 bytes, also bounds the account GUID here.
  if (text.empty() || text.size() > kMaxChainExitTypeBytes) return false;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// A received destination: empty, a tier id, "A" + application id, "Ex" +
// account GUID + ":" + application id, or "{[UNRESOLVED][" + backend id + "]}".
bool isDestinationText(std::string_view to) {
  // An empty destination is accepted because a hop may come without one; this test also makes the
  // later read of to[0] valid.
  if (to.empty() || isNumber(to)) return true;
  if (startsWith(to, kUnresolvedPrefix)) {
    const std::string_view rest = to.substr(kUnresolvedPrefix.size());
    // Strictly longer than the suffix, so at least one character of id is left. For
    // "{[UNRESOLVED][42]}" rest is "42]}", 4 bytes against 2, and "42" must be a number.
    return rest.size() > kUnresolvedSuffix.size() &&
           rest.compare(rest.size() - kUnresolvedSuffix.size(), kUnresolvedSuffix.size(), kUnresolvedSuffix) == 0 &&
           isNumber(rest.substr(0, rest.size() - kUnresolvedSuffix.size()));
  }
  if (startsWith(to, kExternalPrefix)) {
    const std::string_view rest = to.substr(kExternalPrefix.size());
    const std::size_t colon = rest.find(':');
    // The GUID ends at the first ":", and what follows must be a number as a whole, so "Exabc:5"
    // passes and "Exabc:5:6" does not.
    return colon != std::string_view::npos && isAccountGuidText(rest.substr(0, colon)) &&
           isNumber(rest.substr(colon + 1));
  }
  return to[0] == 'A' && isNumber(to.substr(1));
}

// A received exit type or subtype: short, without "|" or control bytes.
bool isExitTypeText(std::string_view type) {
  if (type.size() > kMaxChainExitTypeBytes) return false;
  for (char ch : type) {
    // As a signed char, a byte from 0x80 up would be negative and fail the test for control bytes.
    // The cast lets non-ASCII text through.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == '|') return false;
  }
  return true;
}

// A single bad item rejects the whole chain, since hops are matched by position and dropping one
// would shift the rest. Sources must be plain numbers, while destinations may take the other forms
// too.
bool chainItemsWellFormed(const std::vector<std::string>& from, const std::vector<std::string>& to,
                          const std::vector<std::string>& types, const std::vector<std::string>& subtypes) {
  for (const auto& item : from)
    if (!isNumber(item)) return false;
  for (const auto& item : to)
    if (!isDestinationText(item)) return false;
  for (const auto& item : types)
    if (!isExitTypeText(item)) return false;
  for (const auto& item : subtypes)
    if (!isExitTypeText(item)) return false;
  return true;
}

}  // namespace

bool isDoNotResolveExitType(std::string_view exitType) { return exitType == "JMS" || exitType == "WEBSPHERE_MQ"; }

bool isGuidText(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Groups of 8, 4, 4 and 4 digits, each followed by one hyphen, put the hyphens at 8, 13, 18
    // and 23.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string extractUnresolvedBackendId(const std::string& text) {
  if (!startsWith(text, kUnresolvedPrefix)) return std::string();
  const std::size_t start = kUnresolvedPrefix.size();
  // Searched from the end, so an id that itself holds "]}" stays whole: "{[UNRESOLVED][1]}2]}"
  // gives "1]}2".
  const std::size_t end = text.rfind(kUnresolvedSuffix);
  if (end == std::string::npos || end < start) return text.substr(start);
  return text.substr(start, end - start);
}

std::string extractExternalApplication(const std::string& text) {
  if (!startsWith(text, kExternalPrefix)) return std::string();
  return text.substr(kExternalPrefix.size());
}

ExitChainElement::ExitChainElement(std::string from, std::string to, std::string exitType, std::string exitSubtype,
                                   std::vector<std::int64_t> threadIds)
    : from_(std::move(from)),
      to_(std::move(to)),
      exitType_(std::move(exitType)),
      exitSubtype_(std::move(exitSubtype)),
      threadIds_(std::move(threadIds)) {
  // Reads the member, because the parameter to has been moved from by now. A destination without
  // the prefix gives an empty text and leaves externalApplication_ unset.
  const std::string external = extractExternalApplication(to_);
  if (external.empty()) return;
  // Parts at ":": the account GUID, then the application id.
  const std::size_t colon = external.find(':');
  if (colon == std::string::npos) return;
  const std::size_t next = external.find(':', colon + 1);
  // Takes the text between the first and second ":", or up to the end. For "g1:42:9" colon is 2
  // and next is 5, so 2 characters, "42", are read. The view points into external, which must stay
  // unchanged until the number is parsed.
  const std::string_view idText =
      std::string_view(external).substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);
  const auto id = parseInt64(idText);
  if (!id) return;
  externalApplication_ = ExternalApplication{external.substr(0, colon), *id};
}

// Leaves to_ empty, which is what writeExitChainElement goes by when it picks the thread form.
ExitChainElement::ExitChainElement(std::string componentId, std::vector<std::int64_t> threadIds)
    : from_(std::move(componentId)), threadIds_(std::move(threadIds)) {}

std::string ExitChainElement::unresolvedId() const { return extractUnresolvedBackendId(to_); }

void writeExitChainElement(std::ostream& out, const ExitChainElement& element) {
  out << "Component:" << element.from();
  // The destination decides the form: with one, the exit type is written and the thread ids are
  // left out; without one, it is the other way round.
  if (!element.to().empty()) {
    const std::string unresolved = element.unresolvedId();
    out << "|Exit Call:" << element.exitType() << "|To:" << (unresolved.empty() ? element.to() : unresolved);
    return;
  }
  for (std::int64_t id : element.threadIds()) out << "|Th:" << id;
}

CorrelationHeader::CorrelationHeader(const std::string& text, std::int64_t componentId, Logger& logger)
    : Loggable(logger), componentId_(std::to_string(componentId)) {
  if (text.empty()) return;
  // The limit is on the text as received, joined copies included, and is tested before any
  // parsing. A text of exactly 8192 bytes is still read.
  if (text.size() > kMaxCorrelationHeaderBytes) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN,
             "Correlation header of %1% bytes is longer than %2% bytes; it is ignored", text.size(),
             kMaxCorrelationHeaderBytes);
    return;
  }
  // A host that received the header twice joins the copies with ", ": only
  // the last copy counts.
  std::string_view view(text);
  const std::size_t cut = view.rfind(", ");
  if (cut != std::string_view::npos) view = view.substr(cut + 2);
  if (!parse(view)) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN,
             "Correlation header of %1% bytes has more than %2% pairs; it is ignored", text.size(),
             kMaxCorrelationHeaderPieces);
    return;
  }
  // The order of these steps matters. computeDoNotResolve reads threadCorrelation_, and it must
  // see the received type lists before parseExitChain may extend them. parseExitChain reads both
  // flags. The thread element goes behind the hops, and parseUnresolvedExitId looks at the end of
  // the finished chain. The presence of "tcip" counts here, even with an empty value.
  threadCorrelation_ = has(kKeyTcip);
  doNotResolve_ = computeDoNotResolve();
  parseExitChain();
  if (threadCorrelation_) parseThreadCorrelation();
  unresolvedExitId_ = parseUnresolvedExitId();
}

bool CorrelationHeader::parse(std::string_view text) {
  // A continuing header has a dozen or two pairs: no rehashing while parsing.
  pairs_.reserve(24);
  std::size_t pieces = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('*', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    // Empty pieces were skipped above, so "a=1**b=2" counts as two. The 65th piece clears the
    // pairs already stored, so that a header is never used in part.
    if (++pieces > kMaxCorrelationHeaderPieces) {
      pairs_.clear();
      return false;
    }
    // The non-empty parts between "=": the key, then the value; further
    // parts are ignored.
    std::string_view parts[2];
    std::size_t found = 0;
    std::size_t partStart = 0;
    // Stops at the second non-empty part: "btid=7=8" gives "btid" and "7", and "=k==v" gives "k"
    // and "v". A piece with just a key leaves the second part empty and still makes a pair, which
    // has() then finds.
    while (partStart <= piece.size() && found < 2) {
      std::size_t partEnd = piece.find('=', partStart);
      if (partEnd == std::string_view::npos) partEnd = piece.size();
      if (partEnd > partStart) parts[found++] = piece.substr(partStart, partEnd - partStart);
      partStart = partEnd + 1;
    }
    // A piece made up of "=" alone has no key and stores nothing, though it has counted towards
    // the limit.
    if (found == 0) continue;
    // A repeated key keeps its last value.
    slot(parts[0]).assign(parts[1].data(), parts[1].size());
  }
  return true;
}

// An explicit "true" wins even with thread correlation. Any other value of the flag does not
// settle the matter: without "tcip" the last exit type or subtype decides, so "HTTP,JMS" gives
// true and "JMS,HTTP" gives false unless the subtypes end in such a type.
bool CorrelationHeader::computeDoNotResolve() const {
  if (equalsIgnoringAsciiCase(get(kKeyDoNotResolve), "true")) return true;
  if (threadCorrelation_) return false;
  return isDoNotResolveExitType(lastListItem(get(kKeyEtypeOrder))) ||
         isDoNotResolveExitType(lastListItem(get(kKeyEsubtype)));
}

void CorrelationHeader::parseExitChain() {
  std::vector<std::string> from, to, types, subtypes, tcop;
  // The calls stop at the first list that is too long, so the lists behind it may be unfilled; the
  // check of withinCaps below keeps them from being used.
  const bool withinCaps = splitList(get(kKeyCidFrom), from) && splitList(get(kKeyCidTo), to) &&
                          splitList(get(kKeyEtypeOrder), types) && splitList(get(kKeyEsubtype), subtypes) &&
                          splitList(get(kKeyTcop), tcop);
  std::size_t n = from.size();
  // An inconsistent chain, or one whose items are not of their form, stays
  // empty; the pairs go downstream as received.
  if (!withinCaps || n == 0 || to.size() != n || types.size() != n) return;
  // Done before any slot is written, so a rejected chain leaves the pairs as they came.
  if (!chainItemsWellFormed(from, to, types, subtypes)) return;

  // Subtypes are aligned to the end of the types.
  if (subtypes.empty() || subtypes.size() > n) {
    subtypes = types;
    slot(kKeyEsubtype) = joinList(subtypes);
  } else if (subtypes.size() < n) {
    std::vector<std::string> aligned = types;
    // Overwrites the tail of a copy of the types: types "HTTP,JMS,DB" with subtypes "X,Y" become
    // "HTTP,X,Y".
    std::copy(subtypes.begin(), subtypes.end(), aligned.end() - static_cast<std::ptrdiff_t>(subtypes.size()));
    subtypes = std::move(aligned);
    slot(kKeyEsubtype) = joinList(subtypes);
  }

  // On component 9, a chain from "3" to "5" of type "JMS" becomes from "3,5", to "5,9" and types
  // "JMS,JMS". Pairs and local lists are extended alike, so that the outgoing text and exitChain_
  // describe the same hops.
  if (doNotResolve_) {
    // This tier adds the hop that leads to itself, with the last hop's types.
    std::string newFrom = to.back();
    std::string newType = types.back();
    std::string newSubtype = subtypes.back();
    // The pairs are extended before the new texts are moved into the lists, because a moved-from
    // string no longer has a known content.
    slot(kKeyCidFrom) += "," + newFrom;
    slot(kKeyCidTo) += "," + componentId_;
    slot(kKeyEtypeOrder) += "," + newType;
    slot(kKeyEsubtype) += "," + newSubtype;
    from.push_back(std::move(newFrom));
    to.push_back(componentId_);
    types.push_back(std::move(newType));
    subtypes.push_back(std::move(newSubtype));
    // Counts the added hop before the thread ids are read, so that an id numbered for it is
    // accepted.
    ++n;
  }

  // Thread ids of outgoing hops, by hop number; numbers without a hop are
  // dropped, so nothing is sized by a received number.
  std::map<std::int32_t, std::vector<std::int64_t>> hopIds;
  // Each item is a hop number, ":" and a thread id: "1:100,2:200,1:101" gives hop 1 the ids 100
  // and 101, and hop 2 the id 200.
  for (const auto& item : tcop) {
    const std::size_t colon = item.find(':');
    // An item without exactly one ":" discards the ids gathered so far and ends the reading; the
    // hops themselves are still built.
    if (colon == std::string::npos || item.find(':', colon + 1) != std::string::npos) {
      hopIds.clear();
      break;
    }
    const auto hop = parseInt32(std::string_view(item).substr(0, colon));
    const auto id = parseInt64(std::string_view(item).substr(colon + 1));
    // A part that is not a number discards the ids gathered so far, but reading goes on:
    // "1:5,x:6,2:7" leaves just id 7 for hop 2.
    if (!hop || !id) {
      hopIds.clear();
      continue;
    }
    // Hops are numbered from 1, so 0 and negative numbers are dropped. Testing this first also
    // keeps a negative number out of the unsigned conversion.
    if (*hop >= 1 && static_cast<std::size_t>(*hop) <= n) hopIds[*hop].push_back(*id);
  }

  // One place more for the element that parseThreadCorrelation may append.
  exitChain_.reserve(n + (threadCorrelation_ ? 1 : 0));
  for (std::size_t h = 1; h <= n; ++h) {
    auto ids = hopIds.find(static_cast<std::int32_t>(h));
    // Hop h sits at index h - 1. The texts are moved out, so the local lists must not be read
    // after this loop.
    exitChain_.emplace_back(std::move(from[h - 1]), std::move(to[h - 1]), std::move(types[h - 1]),
                            std::move(subtypes[h - 1]),
                            ids == hopIds.end() ? std::vector<std::int64_t>() : std::move(ids->second));
  }
}

void CorrelationHeader::parseThreadCorrelation() {
  std::vector<std::string> items;
  // With an empty or overlong list no element is added, yet threadCorrelation_ stays true.
  if (!splitList(get(kKeyTcip), items) || items.empty()) return;
  std::vector<std::int64_t> ids;
  ids.reserve(items.size());
  for (const auto& item : items) {
    // An item that is not a number is skipped.
    if (const auto id = parseInt64(item)) ids.push_back(*id);
  }
  // Becomes the last element, also when parseExitChain left the chain empty. It is added even if
  // no item was a number, then without thread ids.
  exitChain_.emplace_back(componentId_, std::move(ids));
}

// A non-zero number in the pair is taken first. When the pair is absent, empty, zero or
// unreadable, the last hop is asked: a destination of "{[UNRESOLVED][42]}" gives 42. A result of 0
// means there is no such id.
std::int64_t CorrelationHeader::parseUnresolvedExitId() const {
  const std::string& value = get(kKeyUnresolvedExitId);
  if (!value.empty()) {
    const auto id = parseInt64(value);
    if (!id) {
      ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN,
               "Parse failure for unresolved exit id \"%1%\" in correlation header", outsideText(value));
    } else if (*id != 0) {
      return *id;
    }
  }
  // With thread correlation the last hop is not consulted. If this tier added its own hop, that
  // hop leads to a plain component id, so the steps below give 0 as well.
  if (threadCorrelation_ || exitChain_.empty()) return 0;
  const std::string unresolved = exitChain_.back().unresolvedId();
  if (unresolved.empty()) return 0;
  const auto id = parseInt64(unresolved);
  if (!id) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Parse failure for exit id \"%1%\" in correlation header",
             outsideText(unresolved));
    return 0;
  }
  return *id;
}

// The index in kKnownKeys is used directly as the KeyId, so the table must follow the order of the
// enum. The assertion checks the count, not the order. Keys are compared with their case: "appid"
// is not "appId".
CorrelationHeader::KeyId CorrelationHeader::keyIdOf(std::string_view key) {
  static_assert(sizeof kKnownKeys / sizeof kKnownKeys[0] == kKnownKeyCount, "one text per known key");
  for (std::size_t i = 0; i < kKnownKeyCount; ++i) {
    if (kKnownKeys[i] == key) return static_cast<KeyId>(i);
  }
  return kKeyOther;
}

// The pointer leads into pairs_ and must not be kept once a pair is added or removed.
const CorrelationHeader::Pair* CorrelationHeader::find(KeyId id) const {
  for (const Pair& pair : pairs_) {
    if (pair.id == id) return &pair;
  }
  return nullptr;
}

const CorrelationHeader::Pair* CorrelationHeader::find(std::string_view key) const {
  const KeyId id = keyIdOf(key);
  // A known key is stored by its id with no key text, so it has to be looked up by id; comparing
  // texts would miss it.
  if (id != kKeyOther) return find(id);
  for (const Pair& pair : pairs_) {
    if (pair.id == kKeyOther && pair.key == key) return &pair;
  }
  return nullptr;
}

// An absent key and an empty value look the same to the caller; has() tells them apart.
const std::string& CorrelationHeader::get(KeyId id) const {
  const Pair* pair = find(id);
  return pair == nullptr ? kEmpty : pair->text();
}

std::string& CorrelationHeader::slot(KeyId id) {
  for (Pair& pair : pairs_) {
    if (pair.id != id) continue;
    // text() prefers the shared text, so anything written to value would stay hidden while shared
    // is set. The old text is copied first because callers may append to the result, as
    // parseExitChain does with "+=".
    if (pair.shared != nullptr) {
      // A changed shared value becomes the pair's own.
      pair.value = *pair.shared;
      pair.shared = nullptr;
      pair.borrowed = false;
    }
    return pair.value;
  }
  // Adding may move the other pairs, so references from earlier slot or get calls must not be used
  // after this.
  Pair& added = pairs_.emplace_back();
  added.id = id;
  return added.value;
}

std::string& CorrelationHeader::slot(std::string_view key) {
  const KeyId id = keyIdOf(key);
  if (id != kKeyOther) return slot(id);
  for (Pair& pair : pairs_) {
    if (pair.id == kKeyOther && pair.key == key) return pair.value;
  }
  Pair& added = pairs_.emplace_back();
  added.id = kKeyOther;
  // Copied, because during parsing the view points into the received text, which need not live as
  // long as the header.
  added.key.assign(key.data(), key.size());
  return added.value;
}

// Keeps the address of the text, not a copy, so the text must outlive its use here: node_ holds
// the node's texts, and a borrowed one belongs to the context that owns this header. The borrowed
// mark is what makes PairList copy the text when the header is copied or moved.
void CorrelationHeader::share(KeyId id, const std::string& text, bool borrowed) {
  for (Pair& pair : pairs_) {
    if (pair.id != id) continue;
    pair.value.clear();
    pair.shared = &text;
    pair.borrowed = borrowed;
    return;
  }
  Pair& added = pairs_.emplace_back();
  added.id = id;
  added.shared = &text;
  added.borrowed = borrowed;
}

// slot and share look for an existing pair before adding one, so a known id has at most one pair
// and the first match is enough. Returning at once also avoids using the iterator after the erase.
void CorrelationHeader::erase(KeyId id) {
  for (auto it = pairs_.begin(); it != pairs_.end(); ++it) {
    if (it->id == id) {
      pairs_.erase(it);
      return;
    }
  }
}

const std::string& CorrelationHeader::getValue(std::string_view key) const {
  const Pair* pair = find(key);
  return pair == nullptr ? kEmpty : pair->text();
}

// The value must not be a reference that getValue gave from this same header: for a new key, slot
// adds a pair and may move the text it refers to.
void CorrelationHeader::setValue(std::string_view key, const std::string& value) { slot(key) = value; }

void CorrelationHeader::setLong(std::string_view key, std::int64_t value) { slot(key) = std::to_string(value); }

void CorrelationHeader::setLong(KeyId id, std::int64_t value) { slot(id) = std::to_string(value); }

// Removing an absent key does nothing. The pairs that remain keep their order.
void CorrelationHeader::removeValue(std::string_view key) {
  const KeyId id = keyIdOf(key);
  if (id != kKeyOther) {
    erase(id);
    return;
  }
  for (auto it = pairs_.begin(); it != pairs_.end(); ++it) {
    if (it->id == kKeyOther && it->key == key) {
      pairs_.erase(it);
      return;
    }
  }
}

bool CorrelationHeader::getBoolean(std::string_view key) const {
  return equalsIgnoringAsciiCase(getValue(key), "true");
}

// A received "0" or "-1" gives the same result as a missing or unreadable value, so callers test
// for a positive id. failureFormat must take one argument, the text that failed.
std::int64_t CorrelationHeader::parseLogged(KeyId id, const char* failureFormat) const {
  const std::string& value = get(id);
  if (value.empty()) return 0;
  if (const auto parsed = parseInt64(value)) return *parsed;
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, failureFormat, outsideText(value));
  return -1;
}

std::int64_t CorrelationHeader::getAppId() const {
  return parseLogged(kKeyAppId, "Parse failure for application ID \"%1%\" in correlation header");
}

std::int64_t CorrelationHeader::getBtId() const {
  return parseLogged(kKeyBtId, "Parse failure for Business transaction id \"%1%\" in correlation header");
}

const std::string& CorrelationHeader::getBtName() const { return get(kKeyBtName); }
const std::string& CorrelationHeader::getBtType() const { return get(kKeyBtType); }
const std::string& CorrelationHeader::getGuid() const { return get(kKeyGuid); }
const std::string& CorrelationHeader::getAccountGuid() const { return get(kKeyAcctGuid); }

const std::string& CorrelationHeader::getExitGuid() const {
  // The first call fixes the answer, even an empty one: a later setValue or removeValue of
  // "exitguid" does not show here. The separate flag is needed because an empty exitGuid_ may be a
  // cached result.
  if (!exitGuidCached_) {
    exitGuid_ = get(kKeyExitGuid);
    exitGuidCached_ = true;
  }
  return exitGuid_;
}

bool CorrelationHeader::isNoTxDetect() const { return equalsIgnoringAsciiCase(get(kKeyNoTxDetect), "true"); }
bool CorrelationHeader::isSnapshotEnabled() const { return equalsIgnoringAsciiCase(get(kKeySnapEnable), "true"); }
bool CorrelationHeader::isDevModeEnabled() const {
  return equalsIgnoringAsciiCase(get(kKeyDevModeEnabled), "true");
}

bool CorrelationHeader::isValid() const {
  if (pairs_.empty()) return false;
  // Comes before the ids are read, so a header that just switches detection off is valid without
  // them and logs no parse failure.
  if (isNoTxDetect()) return true;
  const std::int64_t appId = getAppId();
  // Read before appId is judged, so that unreadable ids are both logged.
  const std::int64_t btId = getBtId();
  if (appId <= 0) return false;
  // Without a positive id the transaction must be named in full: appId 5 with a "btname" and a
  // "bttype" is valid, and with just one of the two it is not.
  if (btId > 0) return true;
  return !getBtName().empty() && !getBtType().empty();
}

bool CorrelationHeader::isSameAccount(const std::string& ourAccountGuid) const {
  const std::string& theirs = get(kKeyAcctGuid);
  // Without the test for empty, a header that names no account would match when our own GUID is
  // empty too. The comparison respects case.
  return !theirs.empty() && theirs == ourAccountGuid;
}

// Replaces whatever value was received with the one isSnapshotEnabled accepts, adding the pair if
// it is absent.
void CorrelationHeader::enableSnapshot() { slot(kKeySnapEnable) = "true"; }

}  // namespace agent
}  // namespace zent
