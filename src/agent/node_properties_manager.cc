/*
 * Holds a table of named 64-bit values that the controller can change while the agent runs. A
 * holder registers a name with its default and keeps the returned handle, which points straight at
 * the table's value. Later updates look the name up, parse the text and store into that same
 * value, so holders see it without being notified. Registration has to come first, since an update
 * never creates an entry and is not kept for later.
 */
#include "agent/node_properties_manager.h"

#include <limits>
#include <utility>

#include "Common.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "agent/log.h"

namespace zent {
namespace agent {

NodePropertiesManager::NodePropertiesManager(Logger& logger) : Loggable(logger) {}

// Pairs are applied in order, so the last of two pairs with one name wins.
void NodePropertiesManager::updateProperties(const com::corvanthine::ee::dto::pb::NodeProperties& properties) {
  for (const auto& pair : properties.namevaluepairs()) updateProperty(pair.name(), pair.value());
}

// Unregistered names, "disable-agent" among them, are skipped without a word.
void NodePropertiesManager::updateProperty(const std::string& name, const std::string& valueText) {
  auto found = properties_.find(name);
  if (found == properties_.end()) return;
  std::int64_t value = 0;
  // The property's kind is not consulted: "true" sent for an integer property stores 1, and a
  // number sent for a boolean one is stored as it is.
  if (!parseNodePropertyValue(valueText, &value)) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::WARN, "Unsupported node property value %1%: %2%", name, valueText);
    return;
  }
  std::atomic<std::int64_t>& stored = found->second;
  // A separate load and store suffice because updates run on one thread; the atomic serves readers
  // on other threads. Relaxed order is enough, as no other data is published through the value.
  const std::int64_t old = stored.load(std::memory_order_relaxed);
  if (value == old) {
    ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "Ignoring unchanged property %1%: %2%", name, value);
    return;
  }
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::INFO, "Updating node property %1%: %2% -> %3%", name, old, value);
  stored.store(value, std::memory_order_relaxed);
}

// A second registration of a name is a fault of its holders: the table keeps
// the first entry and its current value, the consistency report names the
// check, and the caller still gets a working handle to that entry. The
// registration message is written first and shows the second default.
NodePropertyHandle NodePropertiesManager::registerProperty(const std::string& name, std::int64_t defaultValue) {
  // try_emplace builds the atomic in place, which is needed because an atomic can be neither
  // copied nor moved. For a name already present it changes nothing and returns the existing
  // entry.
  auto insert = properties_.try_emplace(name, defaultValue);
  ZENT_LOG(*logger_, kChannelAgent, LogLevel::DEBUG, "Register node property %1%: %2%", name, defaultValue);
  ZENT_CHECK(*logger_, (insert.second), "");
  // An unordered_map does not move its elements when it rehashes, so this address survives later
  // registrations. Erasing an entry would leave its handles dangling.
  return NodePropertyHandle(&insert.first->second);
}

namespace {
constexpr NodePropertyKind I = NodePropertyKind::INTEGER;
constexpr NodePropertyKind B = NodePropertyKind::BOOLEAN;
}  // namespace

// The metric registry's header declares the same key and default (5000) for itself, so a change
// here has to be matched there.
const NodePropertyDefinition kMetricLimits{"zentrovalis.agent.metricLimits", I, 5000};
const NodePropertyDefinition kMaxDiscoveredBackends{"max-discovered-backends", I, 300};
const NodePropertyDefinition kSupportFederatedAppCorrelation{"support-federated-app-correlation", B, 1};
const NodePropertyDefinition kEnableInstanceMonitoring{"enable-instance-monitoring", B, 0};
const NodePropertyDefinition kMinLoadPerMinuteDiagnosticSessionTrigger{
    "min-load-per-minute-diagnostic-session-trigger", I, 10};
const NodePropertyDefinition kTxErrorDetailErrorIdsLimit{"Tx-ErrorDetail-errorIds-limit", I, 40};
const NodePropertyDefinition kMaxSnapshotReporterQueueSizeKb{"max-snapshot-reporter-queue-size-kb", I, 1000};
const NodePropertyDefinition kMaxErrorAddRegistrationLimit{"max-error-add-registration-limit", I, 500};
const NodePropertyDefinition kMaxAsyncTaskRegistrationsAllowed{"max-async-task-registrations-allowed", I, 500};
const NodePropertyDefinition kMaxBusinessTransactions{"max-business-transactions", I, 50};
const NodePropertyDefinition kMaxExitCallsPerSnapshot{"max-exit-calls-per-snapshot", I, 2000};
const NodePropertyDefinition kMaxJdbcCallsPerSnapshot{"max-jdbc-calls-per-snapshot", I, 500};
const NodePropertyDefinition kMaxCallElementsPerSnapshot{"max-call-elements-per-snapshot", I, 5000};
const NodePropertyDefinition kCaptureRawSql{"capture-raw-sql", B, 0};
const NodePropertyDefinition kDevModeSuspendCpm{"dev-mode-suspend-cpm", I, 500};
const NodePropertyDefinition kSupportThreadAddIdChain{"support-thread-addId-chain", B, 1};
const NodePropertyDefinition kMaxOriginatingConcurrentSnapshots{"max-originating-concurrent-snapshots", I, 10};
const NodePropertyDefinition kMaxSnapshotsPerMinute{"max-snapshots-per-minute", I, 20};
const NodePropertyDefinition kMaxContinuingConcurrentSnapshots{"max-continuing-concurrent-snapshots", I, 200};
const NodePropertyDefinition kMaxContinuingSnapshotsPerMinute{"max-continuing-snapshots-per-minute", I, 100};
const NodePropertyDefinition kMaxErrorSnapshotsPerMinute{"max-error-snapshots-per-minute", I, 5};

// The array size is fixed by kNumNodeProperties: an entry too many does not compile, but one too
// few leaves a null pointer at the end. Adding a property therefore means changing the header's
// declaration, the count and this list together.
const NodePropertyDefinition* const kAllNodeProperties[kNumNodeProperties] = {
    &kMetricLimits,
    &kMaxDiscoveredBackends,
    &kSupportFederatedAppCorrelation,
    &kEnableInstanceMonitoring,
    &kMinLoadPerMinuteDiagnosticSessionTrigger,
    &kTxErrorDetailErrorIdsLimit,
    &kMaxSnapshotReporterQueueSizeKb,
    &kMaxErrorAddRegistrationLimit,
    &kMaxAsyncTaskRegistrationsAllowed,
    &kMaxBusinessTransactions,
    &kMaxExitCallsPerSnapshot,
    &kMaxJdbcCallsPerSnapshot,
    &kMaxCallElementsPerSnapshot,
    &kCaptureRawSql,
    &kDevModeSuspendCpm,
    &kSupportThreadAddIdChain,
    &kMaxOriginatingConcurrentSnapshots,
    &kMaxSnapshotsPerMinute,
    &kMaxContinuingConcurrentSnapshots,
    &kMaxContinuingSnapshotsPerMinute,
    &kMaxErrorSnapshotsPerMinute,
};

// *result is written only on success. A lone sign has no digits and falls through to the word
// comparisons, where it fails, as does "+true".
bool parseNodePropertyValue(const std::string& text, std::int64_t* result) {
  std::size_t pos = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    pos = 1;
  }
  if (pos < text.size()) {
    std::uint64_t number = 0;
    bool ok = true;
    for (std::size_t i = pos; i < text.size() && ok; ++i) {
      const char c = text[i];
      if (c < '0' || c > '9') {
        ok = false;
      } else {
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so number never wraps. With 1844674407370955161 read so far, a
        // next digit 5 gives exactly the 64-bit maximum and passes; for 6 the quotient drops to
        // 1844674407370955160 and the text is refused.
        if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          ok = false;
        } else {
          number = number * 10 + digit;
        }
      }
    }
    if (ok) {
      // Unsigned subtraction wraps by definition: for "-5" it gives 2^64 - 5, which the cast turns
      // into -5. Negating a signed value could overflow.
      if (negative) number = 0 - number;
      *result = static_cast<std::int64_t>(number);
      return true;
    }
  }
  // Compares the whole text, sign included, and is case-sensitive: "True" and "true " are refused.
  if (text == "true") {
    *result = 1;
    return true;
  }
  if (text == "false") {
    *result = 0;
    return true;
  }
  return false;
}

}  // namespace agent
}  // namespace zent
