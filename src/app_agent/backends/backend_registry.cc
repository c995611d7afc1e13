/*
 * Maps the key an exit call presents to one shared backend, and moves that backend through the
 * controller's answers until it is resolved or removed. A key is first turned into an identity and
 * a name, by the naming rules or from the key itself, then looked up, created, or passed to the
 * overflow handler. New backends wait in the pending set, move to registeredUnresolved when the
 * controller gives them an id, and leave it once resolved. The owning set, the pending set, the
 * two controller-id tables and the known keys describe the same backends, so a removal has to
 * touch them all.
 */
#include "app_agent/backends/backend_registry.h"

#include <algorithm>
#include <functional>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/functional/hash.hpp>
#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/mem_fun.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>

#include "AppAgentConfigRequest.pb.h"
#include "Config.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "agent/agent_state.h"
#include "agent/log.h"
#include "agent/metrics/metric_registry.h"
#include "agent/protobuf_util.h"
#include "app_agent/backends/backend_association.h"
#include "app_agent/backends/backend_overflow_handler.h"
#include "app_agent/backends/backend_overflow_metric_container.h"
#include "app_agent/backends/backend_resolution_queue.h"
#include "app_agent/backends/identifying_properties.h"
#include "app_agent/metrics/backend_metrics.h"
#include "app_agent/naming/backend_namer.h"

namespace zent {
namespace agent {

namespace {

namespace bmi = boost::multi_index;

// A backend's identity as the key index sees it: its exit type and subtype
// (of its controller record) and its identifying properties. Points into the
// backend, or into the caller's texts for a lookup.
struct BackendIdentity {
  const std::string* exitType;
  const std::string* exitSubType;
  const IdentifyingProperties* properties;

  // Compares the texts, not the pointers, so a lookup built on the caller's strings matches an
  // identity that points into a stored backend.
  bool operator==(const BackendIdentity& other) const {
    return *exitType == *other.exitType && *exitSubType == *other.exitSubType && *properties == *other.properties;
  }
};

// Hashes the same three parts that operator== compares; a part added to one has to be added to the
// other, or equal identities could land in different buckets.
struct BackendIdentityHash {
  std::size_t operator()(const BackendIdentity& identity) const {
    std::size_t seed = 0;
    boost::hash_combine(seed, *identity.exitType);
    boost::hash_combine(seed, *identity.exitSubType);
    boost::hash_combine(seed, hash_value(*identity.properties));
    return seed;
  }
};

// The identity is read from the backend each time and not stored in the index. Type, subtype and
// properties must therefore keep equal values while the backend is in the set, even when its
// controller record is replaced; otherwise find and erase would search the wrong bucket.
struct IdentityOf {
  using result_type = BackendIdentity;
  result_type operator()(const std::shared_ptr<Backend>& backend) const {
    return {&backend->exitPointType(), &backend->exitPointSubtype(), &backend->identifyingProperties()};
  }
};

struct LocalIdOf {
  using result_type = std::int32_t;
  result_type operator()(const std::shared_ptr<Backend>& backend) const { return backend->id(); }
};

// The two indexes: by identity and by local id.
struct KeyIndex {};
struct IdIndex {};

using BackendSet = bmi::multi_index_container<
    std::shared_ptr<Backend>,
    bmi::indexed_by<bmi::hashed_unique<bmi::tag<KeyIndex>, IdentityOf, BackendIdentityHash>,
                    bmi::hashed_unique<bmi::tag<IdIndex>, LocalIdOf>>>;

// One of the two ids is enough: component 7 with application 0 is resolved, both 0 is not.
bool isResolved(const BackendRegistry::UnresolvedBackendCallInfo& info) {
  return info.applicationcomponentid() != 0 || info.destinationapplicationid() != 0;
}

// An exit-call key whose backend was found in the table before, with what
// the rules made of it: a known key skips the naming rules. The rules'
// replacement and every removal from the table forget all known keys.
struct KnownKey {
  BackendKey key;
  // A strong reference: an entry left behind after a removal would keep the backend alive and go
  // on handing it to exit calls.
  std::shared_ptr<Backend> backend;
  std::string displayName;
  bool correlationEnabled;
};

// Keys come from the host's identifying properties: past this many known
// keys, new ones are named every time.
constexpr std::size_t kMaxKnownKeys = 512;

// Hashes whole texts at once (boost's string hash goes byte by byte): the
// known keys are only looked up, never listed. The three texts of a usual
// key are hashed as one, joined in a buffer on the stack, with the sizes
// that tell them apart.
std::size_t hashKey(const BackendKey& key) {
  const std::hash<std::string_view> text;
  const std::string& type = key.exitType();
  const std::string& subType = key.exitSubType();
  const std::string& name = key.backendName();
  std::size_t seed = 0;
  constexpr std::size_t kJoinedBytes = 128;
  // Equal keys have equal total sizes, so they take the same branch and get the same hash. Exactly
  // 128 bytes still fit the buffer.
  if (type.size() + subType.size() + name.size() <= kJoinedBytes) {
    char joined[kJoinedBytes];
    char* end = std::copy(type.begin(), type.end(), joined);
    end = std::copy(subType.begin(), subType.end(), end);
    end = std::copy(name.begin(), name.end(), end);
    boost::hash_combine(seed, text(std::string_view(joined, static_cast<std::size_t>(end - joined))));
    // Without the sizes, type "ab" with subtype "c" and type "a" with subtype "bc" would both be
    // hashed as "abc". The name needs no size of its own, since it is the rest of the joined text.
    boost::hash_combine(seed, type.size());
    boost::hash_combine(seed, subType.size());
  } else {
    boost::hash_combine(seed, text(type));
    boost::hash_combine(seed, text(subType));
    boost::hash_combine(seed, text(name));
  }
  boost::hash_combine(seed, key.useBackendConfig());
  boost::hash_combine(seed, key.identifyingProperties().lookupHash());
  return seed;
}

// Decides a match after the hash has found candidates, because different keys may share a hash.
// The cheap flag is compared first and the properties last.
bool sameKey(const BackendKey& a, const BackendKey& b) {
  return a.useBackendConfig() == b.useBackendConfig() && a.exitType() == b.exitType() &&
         a.exitSubType() == b.exitSubType() && a.backendName() == b.backendName() &&
         a.identifyingProperties() == b.identifyingProperties();
}

}  // namespace

struct BackendRegistry::Tables {
  // Declared in the reverse of the order they are freed.
  BackendSet backends;
  // Local ids of backends the controller has not answered for yet; they are sent with each
  // registration request until an answer takes them out.
  std::unordered_set<std::int32_t> pendingRegistration;
  // By controller id: backends that are registered but have no component or application yet. Weak,
  // so that being listed here does not keep a removed backend alive.
  std::unordered_map<std::int64_t, std::weak_ptr<Backend>> registeredUnresolved;
  // By controller id, for findBackendById; unlike registeredUnresolved, an entry stays when its
  // backend is resolved.
  std::unordered_map<std::int64_t, std::weak_ptr<Backend>> backendsById;
  // By hashKey; shares backends of the owning set only.
  std::unordered_multimap<std::size_t, KnownKey> knownKeys;
};

BackendRegistry::BackendRegistry(AgentState& state, const bool& enabled, BackendResolutionQueue& resolutionQueue)
    : Loggable(state.logger()),
      agentState_(&state),
      enabled_(&enabled),
      resolutionQueue_(&resolutionQueue),
      tables_(std::make_unique<Tables>()),
      maxDiscoveredBackends_(state.nodePropertiesManager().registerProperty(kMaxDiscoveredBackends)),
      overflowMetrics_(std::make_unique<metrics::BackendOverflowMetricContainer>(state.metricRegistry())),
      backendConfigs_(std::make_unique<BackendConfigList>()) {
  // The agent state takes ownership, and the pointer kept here is only borrowed. The handler
  // receives a registry that is still being built, which works because its constructor only stores
  // the address.
  overflowHandler_ = static_cast<BackendOverflowHandler*>(
      state.addOverflowHandler(std::make_unique<BackendOverflowHandler>(state, *this)));
  // Builds a rule set from the still empty list, so that rules_ is not null when the first key is
  // named. Needs tables_ and backendConfigs_ to exist.
  rebuildRules();
}

BackendRegistry::~BackendRegistry() {
  // The rule list, the overflow container, then the tables: the controller-id
  // tables before the pending set and the owning set.
  rules_.reset();
  // Goes after rules_, which was built from this list.
  backendConfigs_.reset();
  overflowMetrics_.reset();
  // Known keys hold strong references. Once they are gone the owning set holds the registry's last
  // ones, so backends are released when tables_ goes.
  tables_->knownKeys.clear();
  tables_->backendsById.clear();
  tables_->registeredUnresolved.clear();
  tables_->pendingRegistration.clear();
  tables_.reset();
}

metrics::MetricRegistry& BackendRegistry::metricRegistry() const { return agentState_->metricRegistry(); }

// --- Exit calls ----------------------------------------------------------------

void BackendRegistry::associateExitCall(BackendAssociation& exitCall) {
  // Null means the key could not be named; the call then goes on with no backend attached and
  // without correlation.
  std::shared_ptr<Backend> backend = findOrCreateBackend(exitCall.backendKey());
  if (!backend) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG,
             "Could not associate exitcall %1% with backend, exit call disabled", hexId(exitCall.logAddress()));
    exitCall.disableCorrelation();
    return;
  }
  if (backend->state() == BackendState::INVALID) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Backend id: %1%, name: %2% is invalid", backend->backendId(),
             outsideText(backend->displayName()));
    exitCall.disableCorrelation();
    return;
  }
  // The overflow flag needs its own test: when an overflow backend is found again, findBackend
  // switches its correlation setting to true, because the overflow key does not use the rules.
  // Both tests must come before the move below, which empties the pointer.
  if (backend->overflow() || !backend->correlationEnabled()) exitCall.disableCorrelation();
  exitCall.setBackend(std::move(backend));
}

bool BackendRegistry::identify(const BackendKey& key, IdentifyingProperties& namingProperties,
                               std::string& nameBuffer, Identification& result) const {
  // Starts as true, so correlation stays on unless a matching rule turns it off; keys that bypass
  // the rules keep it on.
  result.correlationEnabled = true;
  if (key.useBackendConfig()) {
    BackendNamer(*logger_, key, *rules_).name(namingProperties, nameBuffer, result.correlationEnabled);
    // With the rules in charge, an empty name means no identity was settled, and the call fails
    // even if the key brings a backend name of its own.
    if (nameBuffer.empty()) {
      ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG,
               "Could not identify backend of type %1%/%2% with properties %3%", outsideText(key.exitType()),
               outsideText(key.exitSubType()), propertiesLogText(key.identifyingProperties()));
      return false;
    }
    result.identity = &namingProperties;
  } else {
    if (key.backendName().empty()) {
      // Only the name is wanted: the rules' identity and correlation setting
      // are thrown away.
      IdentifyingProperties scratchProperties;
      bool scratchCorrelation = true;
      BackendNamer(*logger_, key, *rules_).name(scratchProperties, nameBuffer, scratchCorrelation);
    }
    // The key's own properties are the identity here. The name may still come out empty; the call
    // succeeds anyway, and a later lookup can supply the name.
    result.identity = &key.identifyingProperties();
  }
  // A name in the key wins over the one the rules made. Both result pointers refer to the key or
  // to the caller's buffers, so these must outlive the result.
  result.displayName = key.backendName().empty() ? &nameBuffer : &key.backendName();
  return true;
}

std::shared_ptr<Backend> BackendRegistry::lookup(const std::string& exitType, const std::string& exitSubType,
                                                 const IdentifyingProperties& properties) const {
  // Looks up by pointers to the caller's texts, so no string is copied; the pointers are used only
  // during the find.
  const auto& index = tables_->backends.get<KeyIndex>();
  const auto found = index.find(BackendIdentity{&exitType, &exitSubType, &properties});
  return found == index.end() ? nullptr : *found;
}

// Looks up without creating and without testing the limit, but it is not read-only: a backend that
// is found may get its missing name and takes over the correlation setting of this key.
std::shared_ptr<Backend> BackendRegistry::findBackend(const BackendKey& key) {
  IdentifyingProperties namingProperties;
  std::string nameBuffer;
  Identification found;
  if (!identify(key, namingProperties, nameBuffer, found)) return nullptr;
  std::shared_ptr<Backend> backend = lookup(key.exitType(), key.exitSubType(), *found.identity);
  if (backend) {
    // Backends made from a controller record without a display name get one at the first exit call
    // that finds them.
    if (backend->displayName().empty()) backend->setDisplayName(*found.displayName);
    backend->setCorrelationEnabled(found.correlationEnabled);
  }
  return backend;
}

std::shared_ptr<Backend> BackendRegistry::findOrCreateBackend(const BackendKey& key) {
  // Known keys skip the naming and the table's hash (boost's, byte by byte).
  // The naming logs at DEBUG: with that level on, every key is named.
  const bool remember = !logger_->wouldLog(kChannelAgent, LogLevel::DEBUG);
  const std::size_t keyHash = remember ? hashKey(key) : 0;
  if (remember) {
    const auto range = tables_->knownKeys.equal_range(keyHash);
    for (auto it = range.first; it != range.second; ++it) {
      const KnownKey& known = it->second;
      // Entries with the same hash but another key are passed over; the multimap can hold several
      // of them side by side.
      if (!sameKey(known.key, key)) continue;
      // What a lookup after the naming does to the backend.
      if (known.backend->displayName().empty()) known.backend->setDisplayName(known.displayName);
      // Several keys can lead to one backend, so the setting is written on each hit and the caller
      // sees the value that belongs to its own key.
      known.backend->setCorrelationEnabled(known.correlationEnabled);
      return known.backend;
    }
  }
  IdentifyingProperties namingProperties;
  std::string nameBuffer;
  Identification found;
  // The three locals above back the pointers in found and have to stay untouched until the
  // function returns.
  if (!identify(key, namingProperties, nameBuffer, found)) return nullptr;
  if (std::shared_ptr<Backend> backend = lookup(key.exitType(), key.exitSubType(), *found.identity)) {
    if (backend->displayName().empty()) backend->setDisplayName(*found.displayName);
    // On every lookup, so a changed rule reaches existing backends.
    backend->setCorrelationEnabled(found.correlationEnabled);
    // A naming that failed (empty name) is not remembered: it logs again.
    if (remember && !found.displayName->empty() && tables_->knownKeys.size() < kMaxKnownKeys) {
      // Only a key whose backend was already in the table gets here: the first call creates the
      // backend, the second remembers the key, the third skips the naming. Once 512 keys are held
      // nothing is evicted; room returns when the table is cleared.
      tables_->knownKeys.emplace(keyHash, KnownKey{key, backend, *found.displayName, found.correlationEnabled});
    }
    return backend;
  }
  // A negative limit reads as the property's default.
  const std::int64_t limit = maxDiscoveredBackends_.value();
  // The cast to unsigned is sound because negative values have been replaced by the default. A
  // limit of 0 stays 0 and sends every backend not yet in the table to overflow.
  const std::uint64_t maxDiscovered =
      static_cast<std::uint64_t>(limit < 0 ? kMaxDiscoveredBackends.defaultValue : limit);
  // Only pending and registered but unresolved backends count. With a limit of 10, 4 pending and 5
  // unresolved make 9, so one more is created; at 10 the next new identity overflows. A backend
  // that gets resolved frees its place.
  if (static_cast<std::uint64_t>(discoveryCount()) < maxDiscovered) {
    return createBackend(*found.identity, key.exitType(), key.exitSubType(), *found.displayName,
                         found.correlationEnabled, false);
  }
  // The key is not remembered here, so each further call under it comes back to this point and is
  // counted again.
  return overflowHandler_->overflowBackend(*found.identity, key.exitType(), key.exitSubType(), *found.displayName);
}

// Builds the controller record, stores the backend and lists it for registration. It does not test
// the limit; that is left to findOrCreateBackend, so overflow backends and those from controller
// answers are made even when the limit is reached. They are listed as pending too and count
// towards it.
std::shared_ptr<Backend> BackendRegistry::createBackend(const IdentifyingProperties& properties,
                                                        const std::string& exitType, const std::string& exitSubType,
                                                        const std::string& displayName, bool correlationEnabled,
                                                        bool overflow) {
  auto info = std::make_unique<UnresolvedBackendCallInfo>();
  auto* resolution = info->mutable_resolutioninfo();
  resolution->set_exitpointtype(exitType);
  resolution->set_exitpointsubtype(exitSubType);
  for (const auto& property : properties) {
    auto* pair = resolution->add_properties();
    pair->set_name(property.name);
    pair->set_value(property.value);
  }
  info->set_displayname(displayName);

  // Local ids are handed out once and not reused, so a backend created again after a removal gets
  // a new one.
  const std::int32_t localId = nextBackendId_++;
  auto backend = std::make_shared<Backend>(*logger_, agentState_->metricRegistry(), localId, std::move(info), overflow);
  // Both indexes are unique, so the insert is refused if the identity or the local id is already
  // present. The new backend is then still returned to the caller, but the registry does not hold
  // it.
  const auto emplaceRet = tables_->backends.insert(backend);
  // A backend that did not go in is never listed as pending: the pending set
  // only names backends the registry holds.
  if (ZENT_CHECK(*logger_, (emplaceRet.second), "")) tables_->pendingRegistration.insert(localId);
  backend->setCorrelationEnabled(correlationEnabled);
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::INFO, "Created backend %1% of type %2%/%3% with properties %4%",
           outsideText(displayName), outsideText(exitType), outsideText(exitSubType), propertiesLogText(properties));
  return backend;
}

std::shared_ptr<Backend> BackendRegistry::findBackendById(std::int64_t backendId) {
  const auto found = tables_->backendsById.find(backendId);
  if (found == tables_->backendsById.end()) return nullptr;
  std::shared_ptr<Backend> backend = found->second.lock();
  // The entry outlived its backend. Both controller-id tables drop the id, so the check does not
  // fail again for it.
  if (!ZENT_CHECK(*logger_, (backend), "app_agent/backend_registry")) {
    tables_->backendsById.erase(backendId);
    tables_->registeredUnresolved.erase(backendId);
    return nullptr;
  }
  return backend;
}

void BackendRegistry::collectMetricContainers(std::vector<metrics::MetricContainer*>& containers) const {
  containers.push_back(overflowMetrics_.get());
  for (const std::shared_ptr<Backend>& backend : tables_->backends) {
    // The bound is inclusive on purpose: NUM_METRIC_CATEGORIES itself stands for the overall
    // metrics, the values below it for the single categories.
    for (std::int32_t category = 0; category <= metrics::NUM_METRIC_CATEGORIES; ++category) {
      if (!backend->hasCategoryMetrics(category)) continue;
      metrics::BackendMetrics* categoryMetrics = backend->metricsFor(category);
      // The containers are handed out as plain pointers and stay valid only while their backend
      // lives.
      if (categoryMetrics != nullptr && !categoryMetrics->isEmpty()) containers.push_back(categoryMetrics);
    }
  }
}

// enabled_ points at the owner's switch, so a change there takes effect at the next call.
bool BackendRegistry::hasObjectsToRegister() const { return *enabled_ && !tables_->pendingRegistration.empty(); }

// --- Registration and resolution ---------------------------------------------------

std::shared_ptr<Backend> BackendRegistry::findOrCreateBackendFromInfo(const UnresolvedBackendCallInfo& info) {
  // The controller's record carries the full identity, so the naming rules are not run; applying
  // them again could lead to a different backend.
  IdentifyingProperties properties;
  for (const auto& pair : info.resolutioninfo().properties()) properties.set(pair.name(), pair.value());
  const std::string& exitType = info.resolutioninfo().exitpointtype();
  const std::string& exitSubType = info.resolutioninfo().exitpointsubtype();
  if (std::shared_ptr<Backend> backend = lookup(exitType, exitSubType, properties)) return backend;
  // A backend made here is listed as pending like any other. Callers take it out again once they
  // have applied the controller's answer.
  return createBackend(properties, exitType, exitSubType, info.displayname(), true, false);
}

void BackendRegistry::fillRegistrationRequest(BackendInfoList& backendsToRegister) {
  if (!*enabled_) return;
  const auto& backendsIdType = tables_->backends.get<IdIndex>();
  // Ids are not taken out here: only an answer or a removal does that, so a backend without an
  // answer is sent again with the next request.
  for (const std::int32_t localId : tables_->pendingRegistration) {
    const auto iter = backendsIdType.find(localId);
    if (!ZENT_CHECK(*logger_, (iter != backendsIdType.end()), "")) continue;
    const std::shared_ptr<Backend>& backend = *iter;
    ZENT_CHECK(*logger_, (!backend->hasBackendId()), "");
    UnresolvedBackendCallInfo* copy = backendsToRegister.Add();
    // The request gets its own copy, since the backend's record may be replaced while the message
    // is still in use.
    copy->CopyFrom(backend->info());
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "scheduling backend: %1% for registration",
             renderMessageSingleLine(*copy));
  }
}

std::vector<std::int64_t> BackendRegistry::backendIdsToResolve() {
  std::vector<std::int64_t> result;
  // Dead ids are gathered first and erased after the loop, because erasing an entry while the
  // range loop stands on it would invalidate its iterator.
  std::vector<std::int64_t> stale;
  for (const auto& entry : tables_->registeredUnresolved) {
    const std::shared_ptr<Backend> backend = entry.second.lock();
    if (ZENT_CHECK(*logger_, (backend), "")) {
      result.push_back(entry.first);
    } else {
      stale.push_back(entry.first);
    }
  }
  for (const std::int64_t backendId : stale) {
    tables_->registeredUnresolved.erase(backendId);
    tables_->backendsById.erase(backendId);
  }
  return result;
}

void BackendRegistry::processRegistrationResponse(const BackendInfoList& resolvedBackends,
                                                  const BackendInfoList& registeredBackends,
                                                  const BackendInfoList& unregisteredBackends,
                                                  const BackendInfoList& invalidBackends) {
  const auto apply = [this](const BackendInfoList& records, void (BackendRegistry::*handler)(
                                                                const UnresolvedBackendCallInfo&)) {
    for (const UnresolvedBackendCallInfo& record : records) {
      // Without resolution info there is no type, subtype or property to find the backend by, so
      // the record is skipped and the rest go on.
      if (!record.has_resolutioninfo()) {
        ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Backend %1% has no resolution info",
                 outsideText(record.displayname()));
        continue;
      }
      const UnresolvedBackendCallInfo copy(record);
      (this->*handler)(copy);
    }
  };
  // Order matters when a backend appears in more than one list: the later one has the last word.
  // One listed as registered and as invalid ends up removed.
  apply(resolvedBackends, &BackendRegistry::onBackendResolved);
  apply(registeredBackends, &BackendRegistry::onBackendRegistered);
  apply(unregisteredBackends, &BackendRegistry::onBackendUnregistered);
  apply(invalidBackends, &BackendRegistry::onBackendInvalidated);
}

void BackendRegistry::onBackendRegistered(const UnresolvedBackendCallInfo& info) {
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "registered backend: %1%", renderMessageSingleLine(info));
  // A record may come back already carrying a component or application; it then skips the
  // unresolved stage.
  if (isResolved(info)) {
    onBackendResolved(info);
    return;
  }
  std::shared_ptr<Backend> backend = findOrCreateBackendFromInfo(info);
  backend->update(info, BackendState::REGISTERED);
  // Read after the update, since a new backend's id only arrives with this record.
  const std::int64_t backendId = backend->backendId();
  // Entering this table and leaving the pending set keeps discoveryCount unchanged: 3 pending and
  // 2 unresolved become 2 and 3, still 5. An existing entry for the id is kept, because emplace
  // does not overwrite.
  tables_->registeredUnresolved.emplace(backendId, backend);
  tables_->pendingRegistration.erase(backend->id());
  tables_->backendsById.emplace(backendId, backend);
}

void BackendRegistry::onBackendResolved(const UnresolvedBackendCallInfo& info) {
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "resolved backend: %1%", renderMessageSingleLine(info));
  std::shared_ptr<Backend> backend = findOrCreateBackendFromInfo(info);
  backend->update(info, BackendState::RESOLVED);
  const std::int64_t backendId = backend->backendId();
  // Tells the resolution queue that this id has its answer; the erases below then end the
  // backend's registration and its share of the discovery limit.
  resolutionQueue_->markResolvedByController(backendId);
  tables_->registeredUnresolved.erase(backendId);
  tables_->pendingRegistration.erase(backend->id());
  tables_->backendsById.emplace(backendId, backend);
}

void BackendRegistry::onBackendUnregistered(const UnresolvedBackendCallInfo& info) {
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "unregistered backend: %1%", renderMessageSingleLine(info));
  std::shared_ptr<Backend> backend = findOrCreateBackendFromInfo(info);
  // The state is set before the removal because exit calls may still hold the backend, and its
  // metrics have to follow the new state. If no backend matches, one is created and removed again
  // at once.
  backend->update(info, BackendState::UNREGISTERED);
  removeBackend(backend);
}

void BackendRegistry::onBackendInvalidated(const UnresolvedBackendCallInfo& info) {
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "invalidated backend: %1%", renderMessageSingleLine(info));
  std::shared_ptr<Backend> backend = findOrCreateBackendFromInfo(info);
  backend->update(info, BackendState::INVALID);
  // Once it is gone from the table, a later call with the same identity does not find this object
  // and starts over with a new backend, subject to the limit.
  removeBackend(backend);
}

// Takes the backend out of every table. The caller must hold its own reference, since clearing the
// known keys and erasing from the owning set may drop all the others.
void BackendRegistry::removeBackend(const std::shared_ptr<Backend>& backend) {
  tables_->knownKeys.clear();
  const std::int64_t backendId = backend->backendId();
  tables_->registeredUnresolved.erase(backendId);
  tables_->pendingRegistration.erase(backend->id());
  tables_->backendsById.erase(backendId);
  auto& byLocalId = tables_->backends.get<IdIndex>();
  const auto found = byLocalId.find(backend->id());
  // Erases by local id, and only if the entry is this very object: a backend whose insert was
  // refused is not in the set, and nothing may be removed in its place.
  if (found != byLocalId.end() && *found == backend) byLocalId.erase(found);
}

void BackendRegistry::processResolvedBackends(
    const google::protobuf::RepeatedPtrField<ResolvedBackendInfo>& resolvedBackends) {
  for (const ResolvedBackendInfo& entry : resolvedBackends) {
    if (!entry.has_noderesolutioninfo()) {
      ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Resolved backend %1% has no resolution info",
               entry.backendid());
      continue;
    }
    // The record is put together from the node's resolution info and the id. It has no component
    // or application id, so onBackendRegistered lists the backend as registered but unresolved. It
    // has no display name either; if the backend is created here, an exit call names it later.
    UnresolvedBackendCallInfo record;
    record.mutable_resolutioninfo()->CopyFrom(entry.noderesolutioninfo());
    record.mutable_parent()->set_id(entry.backendid());
    onBackendRegistered(record);
  }
}

void BackendRegistry::processResolution(const BackendInfoList& resolutions) {
  for (const UnresolvedBackendCallInfo& record : resolutions) {
    // Records that are not resolved leave the tables as they are, so the backend stays listed and
    // its id is asked for again.
    if (!isResolved(record)) {
      ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "backend %1% is not yet resolved by controller",
               renderMessageSingleLine(record));
      continue;
    }
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "resolved backend: %1%", renderMessageSingleLine(record));
    if (record.has_parent()) resolutionQueue_->markResolvedByController(record.parent().id());
    std::shared_ptr<Backend> backend = findOrCreateBackendFromInfo(record);
    // Uses the id the backend held before this record, which is the one it was listed under. A
    // backend created just now has none yet, and the erase finds nothing.
    tables_->registeredUnresolved.erase(backend->backendId());
    tables_->pendingRegistration.erase(backend->id());
    backend->update(record, BackendState::RESOLVED);
    // Reads the id again after the update, so a backend that first learns its id from this record
    // is entered under it.
    tables_->backendsById.emplace(backend->backendId(), backend);
  }
}

void BackendRegistry::processFederatedResolution(
    const google::protobuf::RepeatedPtrField<FederatedResolvedBackendResolution>& resolutions) {
  for (const FederatedResolvedBackendResolution& entry : resolutions) {
    if (!entry.has_unresolvedbackendcallinfo() || !entry.has_federatedbackendresolution()) continue;
    const UnresolvedBackendCallInfo& record = entry.unresolvedbackendcallinfo();
    // An empty application id means there is no answer yet; the backend keeps its place in
    // registeredUnresolved and its state.
    if (entry.federatedbackendresolution().appid().empty()) {
      ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "federated backend %1%/%2% is not yet resolved by controller",
               outsideText(record.resolutioninfo().exitpointtype()),
               outsideText(record.resolutioninfo().exitpointsubtype()));
      continue;
    }
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "resolved federated backend: %1%",
             renderMessageSingleLine(entry));
    std::shared_ptr<Backend> backend = findOrCreateBackendFromInfo(record);
    // Taken out before the update, while the backend still has the id it was listed under.
    tables_->registeredUnresolved.erase(backend->backendId());
    tables_->pendingRegistration.erase(backend->id());
    backend->update(record, entry.federatedbackendresolution(), BackendState::FEDERATED);
  }
}

void BackendRegistry::processComponentMapping(const std::map<std::int64_t, std::int64_t>& componentIds) {
  for (const auto& pair : componentIds) {
    const std::int64_t backendId = pair.first;
    const std::int64_t componentId = pair.second;
    // Neither 0 nor -1 removes the entry, so backendIdsToResolve goes on returning that id.
    if (componentId == 0) continue;
    if (componentId == -1) {
      ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG,
               "Backend with id %1% was not mapped to any tier. Could be that it was deleted", backendId);
      continue;
    }
    const auto found = tables_->registeredUnresolved.find(backendId);
    if (found == tables_->registeredUnresolved.end()) continue;
    const std::shared_ptr<Backend> backend = found->second.lock();
    if (ZENT_CHECK(*logger_, (backend), "")) backend->setComponentId(componentId, BackendState::RESOLVED);
    // Also drops an entry whose backend is gone. The loop runs over the caller's map, so erasing
    // here does not disturb it.
    tables_->registeredUnresolved.erase(found);
  }
}

// --- Rules and deletion ----------------------------------------------------------

void BackendRegistry::setBackendConfigs(const BackendConfigList& configs) {
  // Guards against being passed its own list, which Clear would empty before it could be copied.
  if (&configs != backendConfigs_.get()) {
    backendConfigs_->Clear();
    for (const BackendConfig& config : configs) backendConfigs_->Add()->CopyFrom(config);
  }
  // Highest priority first; the sort is stable, so rules of equal priority keep the order the
  // controller sent. With priorities 1, 5, 5 the two fives come first, in their old order. Only
  // pointers are moved, not the messages.
  std::stable_sort(backendConfigs_->pointer_begin(), backendConfigs_->pointer_end(),
                   [](const BackendConfig* a, const BackendConfig* b) { return a->priority() > b->priority(); });
  // Has to follow the sort, because the rules are built from the list as it stands.
  rebuildRules();
}

bool BackendRegistry::hasBackendConfigs() const { return !backendConfigs_->empty(); }

void BackendRegistry::rebuildRules() {
  // Known keys hold names and correlation settings made by the old rules. If they stayed, a rule
  // change would not reach keys already seen.
  tables_->knownKeys.clear();
  rules_ = std::make_unique<CompiledBackendRules>(*backendConfigs_, *logger_);
}

void BackendRegistry::deleteBackends(const google::protobuf::RepeatedField<std::int64_t>& deletedBackends) {
  for (const std::int64_t deletedBackendId : deletedBackends) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "Looking up backend with id %1% for deletion",
             deletedBackendId);
    std::shared_ptr<Backend> backendToDelete;
    const auto registered = tables_->registeredUnresolved.find(deletedBackendId);
    if (registered != tables_->registeredUnresolved.end()) {
      // The strong pointer keeps the backend alive to the end of this round, so it can still be
      // logged and used for the lookup after its table entries are gone.
      backendToDelete = registered->second.lock();
      if (!backendToDelete) {
        ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Registered backend for deletion with ID %1% is missing",
                 deletedBackendId);
      }
      tables_->registeredUnresolved.erase(registered);
    }
    std::shared_ptr<Backend> knownBackendToDelete;
    const auto known = tables_->backendsById.find(deletedBackendId);
    if (known != tables_->backendsById.end()) {
      knownBackendToDelete = known->second.lock();
      if (!knownBackendToDelete) {
        ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Known backend for deletion with ID %1% is missing",
                 deletedBackendId);
      }
      tables_->backendsById.erase(known);
    }
    // An id listed in both tables has to lead to the same object; an id found only in backendsById
    // passes this check.
    ZENT_CHECK(*logger_, (!backendToDelete || knownBackendToDelete == backendToDelete), "");
    if (!backendToDelete) {
      ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG,
               "Could not find backend to delete with id %1%, perhaps was already deleted", deletedBackendId);
      continue;
    }
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG,
             "Attempting to delete backend with ID %1% of type %2%/%3% with properties %4%", deletedBackendId,
             outsideText(backendToDelete->exitPointType()), outsideText(backendToDelete->exitPointSubtype()),
             propertiesLogText(backendToDelete->identifyingProperties()));
    auto& byKey = tables_->backends.get<KeyIndex>();
    // Searches by the values of the backend's identity, so it finds the stored entry for that
    // type, subtype and property set.
    const auto iter = byKey.find(IdentityOf()(backendToDelete));
    if (iter == byKey.end()) {
      ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Could not find retrieved backend to delete with id %1%",
               deletedBackendId);
      continue;
    }
    ZENT_CHECK(*logger_, (iter->get()), "");
    if (iter->get() != nullptr) ZENT_CHECK(*logger_, (iter->get()->backendId() == deletedBackendId), "");
    // A deleted backend that was still pending must not stay listed.
    tables_->pendingRegistration.erase(backendToDelete->id());
    // Must go with the removal: a known key would otherwise return the deleted backend without
    // looking at the table.
    tables_->knownKeys.clear();
    byKey.erase(iter);
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::INFO, "Deleted backend with id %1%", deletedBackendId);
  }
}

// --- Inspection --------------------------------------------------------------------

std::size_t BackendRegistry::backendCount() const { return tables_->backends.size(); }
// The number held against the discovery limit. Resolved backends are in neither table and do not
// count, so it can be well below backendCount: 20 backends of which 15 are resolved give 5.
std::size_t BackendRegistry::discoveryCount() const {
  return tables_->pendingRegistration.size() + tables_->registeredUnresolved.size();
}
bool BackendRegistry::isPendingRegistration(std::int32_t localId) const {
  return tables_->pendingRegistration.count(localId) > 0;
}
// Counts table entries without testing whether the weak pointer still leads to a backend.
bool BackendRegistry::isRegisteredUnresolved(std::int64_t backendId) const {
  return tables_->registeredUnresolved.count(backendId) > 0;
}
bool BackendRegistry::isKnownBackendId(std::int64_t backendId) const {
  return tables_->backendsById.count(backendId) > 0;
}
std::size_t BackendRegistry::pendingRegistrationCount() const { return tables_->pendingRegistration.size(); }
std::size_t BackendRegistry::registeredUnresolvedCount() const { return tables_->registeredUnresolved.size(); }
std::size_t BackendRegistry::knownBackendIdCount() const { return tables_->backendsById.size(); }

}  // namespace agent
}  // namespace zent
