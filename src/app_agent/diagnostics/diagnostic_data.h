#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app_agent/diagnostics/stack_trace.h"

namespace zentrovalis {
namespace pb {
namespace Agent {
namespace Objects {
class RegisteredApplicationDiagnosticData;
}  // namespace Objects
}  // namespace Agent
}  // namespace pb
}  // namespace zentrovalis

namespace com {
namespace corvanthine {
namespace ee {
namespace dto {
namespace pb {
class ApplicationDiagnosticData;
}  // namespace pb
}  // namespace dto
}  // namespace ee
}  // namespace corvanthine
}  // namespace com

namespace zent {
namespace agent {

class Logger;

namespace metrics {
class MetricRegistry;
}  // namespace metrics

// Values of the controller's ApplicationDiagnosticDataType that this agent
// produces; the registry keeps a slot for every value from 0 to 14.
constexpr std::int32_t kDiagnosticTypeError = 1;
constexpr std::int32_t kDiagnosticTypeTrackedObject = 4;
constexpr std::int32_t kDiagnosticTypeStackTrace = 6;
constexpr std::int32_t kDiagnosticTypeThreadTask = 7;
constexpr std::int32_t kNumDiagnosticTypes = 15;

// The enumeration name of a type ("ERROR", "STACK_TRACE", ...); empty text
// for a value the enumeration lacks.
const std::string& diagnosticTypeName(std::int32_t type);

// The controller id of a diagnostic item refused by the controller's own
// per-type limit.
constexpr std::int64_t kControllerLimitedId = -3;

using RegisteredDiagnostic = zentrovalis::pb::Agent::Objects::RegisteredApplicationDiagnosticData;

// One application diagnostic data item: an error, the stack trace of an
// error, the task of an asynchronous exit call or a tracked object class,
// with its registration state and the controller's answer. Created, owned and
// driven by the diagnostic registry; the other parts read its predicates.
// Only the JavaScript thread touches it.
class DiagnosticData {
 public:
  enum State : std::int32_t {
    UNREGISTERED = 0,
    BLACKLIST_LIMITED = 1,
    AGENT_LIMITED = 2,
    QUEUED_FOR_REGISTRATION = 3,
    SENT_TO_CONTROLLER_FOR_REGISTRATION = 4,
    BLACKLISTED = 5,
    REGISTERED = 6,
  };

  DiagnosticData(metrics::MetricRegistry& registry, const std::string& key, const std::string& name,
                 const std::string& summary, std::unique_ptr<StackTrace> stackTrace, std::int32_t type,
                 bool hasStackTraces);
  DiagnosticData(const DiagnosticData&) = delete;
  DiagnosticData& operator=(const DiagnosticData&) = delete;
  ~DiagnosticData();

  const std::string& key() const { return key_; }
  const std::string& name() const { return name_; }
  const std::string& summary() const { return summary_; }
  const StackTrace* stackTrace() const { return stackTrace_.get(); }
  std::int32_t type() const { return type_; }
  bool hasStackTraces() const { return hasStackTraces_; }
  const RegisteredDiagnostic* dto() const { return dto_.get(); }
  bool excluded() const { return excluded_; }
  State state() const { return state_; }

  bool unregistered() const { return state_ == UNREGISTERED; }
  bool blacklistLimited() const { return state_ == BLACKLIST_LIMITED; }
  bool agentLimited() const { return state_ == AGENT_LIMITED; }
  bool queuedForRegistration() const { return state_ == QUEUED_FOR_REGISTRATION; }
  bool sentToControllerForRegistration() const { return state_ == SENT_TO_CONTROLLER_FOR_REGISTRATION; }
  bool isRegistered() const { return state_ == REGISTERED; }
  // Refused: state blacklisted, or a controller record with a negative id
  // (so a controller-limited item is blacklisted too).
  bool blacklisted() const;
  // A controller record with the id -3.
  bool controllerLimited() const;
  // The outcome of registration is known.
  bool isProcessed() const;
  // The controller's id; meaningful only with a record.
  std::int64_t controllerId() const;

  void setExcluded() { excluded_ = true; }

  // State transitions; each reports a failed precondition and then applies.
  void markAgentLimited();
  void clearAgentLimited();
  void markBlacklistLimited();
  void markQueuedForRegistration();
  void markSentToController();
  void markBlacklisted();
  void markRegistered();
  // Gives the item the record {name = key, id = -3}; the state stays.
  void markControllerLimited();

  // Set once; a second call (or an empty value) is reported and ignored.
  void setDto(std::unique_ptr<RegisteredDiagnostic> dto);
  void setSummary(const std::string& summary);
  void setStackTrace(std::unique_ptr<StackTrace> stackTrace);

  // Whether the key ends with the separator and the decimal digits of hash.
  bool keyHasTraceHash(std::uint32_t hash) const;

  // Writes the trace (as a throwable list named after the error) into the
  // details of an item being sent for registration; without a trace nothing.
  void fillStackTraceDetails(com::corvanthine::ee::dto::pb::ApplicationDiagnosticData& entry) const;

 private:
  Logger& logger() const { return *logger_; }

  Logger* logger_;
  std::string key_;
  std::string name_;
  std::string summary_;
  std::unique_ptr<StackTrace> stackTrace_;
  std::int32_t type_;
  bool hasStackTraces_;
  std::unique_ptr<RegisteredDiagnostic> dto_;
  bool excluded_ = false;
  State state_ = UNREGISTERED;
};

// The distinct details of one error item seen by one transaction, for its
// snapshot: how often the error occurred and the distinct (name, message,
// stack text) triples in order of arrival.
class ErrorDetailList {
 public:
  struct Detail {
    std::string name;
    std::string message;
    std::string stackText;
    bool operator==(const Detail& other) const {
      return name == other.name && message == other.message && stackText == other.stackText;
    }
  };

  void add(const std::string& name, const std::string& message, const std::string& stackText);

  std::int32_t count = 0;
  std::vector<Detail> details;
};

}  // namespace agent
}  // namespace zent
