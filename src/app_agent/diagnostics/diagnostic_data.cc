/*
 * Tracks one diagnostic through registration: its texts, an optional stack trace, a state and,
 * once there is one, the registered record. The usual path is queued, sent, then registered or
 * blacklisted, with the limited states as side exits. State and record are set by separate calls,
 * so blacklisted and isProcessed consult both. The setters accept a value once, while the mark
 * methods check the expected earlier state and then assign the new one without testing the check's
 * result. ErrorDetailList separately gathers distinct error details.
 */
#include "app_agent/diagnostics/diagnostic_data.h"

#include <utility>

#include "AppAgentObjectsRegistration.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/log.h"
#include "agent/metrics/metric_registry.h"
#include "agent/protobuf_util.h"
#include "app_agent/diagnostics/diagnostic_keys.h"

namespace zent {
namespace agent {

namespace objects = zentrovalis::pb::Agent::Objects;
namespace dto = com::corvanthine::ee::dto::pb;

const std::string& diagnosticTypeName(std::int32_t type) {
  return enumValueName(objects::ApplicationDiagnosticDataType_descriptor(), type);
}

DiagnosticData::DiagnosticData(metrics::MetricRegistry& registry, const std::string& key, const std::string& name,
                               const std::string& summary, std::unique_ptr<StackTrace> stackTrace,
                               std::int32_t type, bool hasStackTraces)
    : logger_(&registry.logger()),
      key_(key),
      name_(name),
      summary_(summary),
      stackTrace_(std::move(stackTrace)),
      type_(type),
      hasStackTraces_(hasStackTraces) {}

DiagnosticData::~DiagnosticData() = default;

// A record with a negative id counts as blacklisted whatever state_ says, so both sources have to
// be asked.
bool DiagnosticData::blacklisted() const { return state_ == BLACKLISTED || (dto_ && dto_->id() < 0); }

bool DiagnosticData::controllerLimited() const { return dto_ && dto_->id() == kControllerLimitedId; }

// Any record counts as processed, whatever the state. REGISTERED is not in the list, so
// markRegistered alone does not make this true; setDto has to supply the record. Queued and sent
// diagnostics are still open.
bool DiagnosticData::isProcessed() const {
  return dto_ || state_ == BLACKLIST_LIMITED || state_ == AGENT_LIMITED || state_ == BLACKLISTED;
}

// 0 stands for having no record yet.
std::int64_t DiagnosticData::controllerId() const { return dto_ ? dto_->id() : 0; }

void DiagnosticData::markAgentLimited() {
  ZENT_CHECK(logger(), (unregistered()), "");
  state_ = AGENT_LIMITED;
}

// The agent's limit can be lifted: this returns the diagnostic to UNREGISTERED, from where it can
// be queued again.
void DiagnosticData::clearAgentLimited() {
  ZENT_CHECK(logger(), (agentLimited()), "");
  state_ = UNREGISTERED;
}

void DiagnosticData::markBlacklistLimited() {
  ZENT_CHECK(logger(), (unregistered() || queuedForRegistration()), "");
  state_ = BLACKLIST_LIMITED;
}

void DiagnosticData::markQueuedForRegistration() {
  ZENT_CHECK(logger(), (unregistered()), "");
  state_ = QUEUED_FOR_REGISTRATION;
}

void DiagnosticData::markSentToController() {
  // Already being sent is accepted too, so a repeated send passes the check.
  ZENT_CHECK(logger(), (queuedForRegistration() || sentToControllerForRegistration()), "");
  state_ = SENT_TO_CONTROLLER_FOR_REGISTRATION;
}

void DiagnosticData::markBlacklisted() {
  ZENT_CHECK(logger(), (dto() == nullptr), "");
  ZENT_CHECK(logger(), (sentToControllerForRegistration()), "");
  state_ = BLACKLISTED;
}

void DiagnosticData::markRegistered() { state_ = REGISTERED; }

// Leaves state_ alone. The limit is expressed by a record made here, named after the key and
// carrying kControllerLimitedId, which is what controllerLimited looks for.
void DiagnosticData::markControllerLimited() {
  const bool noRecord = ZENT_CHECK(logger(), (dto_ == nullptr), "");
  ZENT_CHECK(logger(), (unregistered() || queuedForRegistration()), "");
  if (!noRecord) return;  // the first record stays
  auto record = std::make_unique<RegisteredDiagnostic>();
  record->set_name(key_);
  record->set_id(kControllerLimitedId);
  dto_ = std::move(record);
}

// Both checks run before the decision, so each failed condition is checked in its own right. A
// record that is not accepted is destroyed on return, because the parameter owns it.
void DiagnosticData::setDto(std::unique_ptr<RegisteredDiagnostic> dto) {
  const bool first = ZENT_CHECK(logger(), (dto_ == nullptr), "");
  const bool given = ZENT_CHECK(logger(), (dto != nullptr), "");
  if (first && given) dto_ = std::move(dto);
}

void DiagnosticData::setSummary(const std::string& summary) {
  const bool first = ZENT_CHECK(logger(), (summary_.empty()), "");
  const bool given = ZENT_CHECK(logger(), (!summary.empty()), "");
  if (first && given) summary_ = summary;
}

void DiagnosticData::setStackTrace(std::unique_ptr<StackTrace> stackTrace) {
  const bool first = ZENT_CHECK(logger(), (stackTrace_ == nullptr), "");
  const bool given = ZENT_CHECK(logger(), (stackTrace != nullptr), "");
  if (first && given) stackTrace_ = std::move(stackTrace);
}

bool DiagnosticData::keyHasTraceHash(std::uint32_t hash) const {
  // Searching from the end finds the last separator, so earlier ones inside the key do no harm. A
  // key ending in the separator and "42" gives 4, then 42, and matches the hash 42; an empty tail
  // or a non-digit gives false.
  const auto pos = key_.rfind(kKeySeparator);
  if (pos == std::string::npos || pos + kKeySeparator.size() >= key_.size()) return false;
  std::uint64_t value = 0;
  for (std::size_t i = pos + kKeySeparator.size(); i < key_.size(); ++i) {
    const char c = key_[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xffffffffULL) return false;  // more than any hash; also keeps the arithmetic in range
  }
  return value == hash;
}

// Builds a list with one throwable, adds an element per frame in order, and stores the serialized
// bytes in the entry's details. Without a stack trace the entry is left untouched.
void DiagnosticData::fillStackTraceDetails(dto::ApplicationDiagnosticData& entry) const {
  const auto& stackTrace = stackTrace_;
  if (!ZENT_CHECK(logger(), (stackTrace), "")) return;
  dto::ZVThrowableList list;
  auto* throwable = list.add_zvthrowablelist();
  // A stack-trace item is named after its error's key, which ends with the
  // separator: without it the name is the error's name.
  throwable->set_classname(name_.size() >= kKeySeparator.size()
                               ? name_.substr(0, name_.size() - kKeySeparator.size())
                               : std::string());
  for (const auto& frame : stackTrace->frames()) {
    auto* element = throwable->add_zvstacktraceelements();
    element->set_classname(frame.className);
    element->set_methodname(frame.methodName);
    element->set_filename(frame.fileName);
    element->set_linenumber(frame.lineNumber);
  }
  std::string bytes;
  serializeToString(list, bytes);
  entry.set_details(std::move(bytes));
}

// count rises for repeats as well, while details keeps the first of equal entries in order of
// arrival. Adding the same detail three times gives a count of 3 and one entry.
void ErrorDetailList::add(const std::string& name, const std::string& message, const std::string& stackText) {
  ++count;
  Detail detail{name, message, stackText};
  for (const auto& existing : details) {
    if (existing == detail) return;
  }
  details.push_back(std::move(detail));
}

}  // namespace agent
}  // namespace zent
