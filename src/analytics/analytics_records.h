#pragma once

// The records of one finished transaction from which an analytics event is
// built. The agent library fills them from a transaction context; the
// profiling addon fills them from a JavaScript object. Plain values, no
// behaviour: the event builder (analytics_event.h) decides how each is written.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zent {
namespace agent {

// Maps of collected names to values, ordered by name (byte order), which is
// also the order of the event's members.
using AnalyticsNameValues = std::map<std::string, std::string>;

struct AnalyticsTransactionRecord {
  std::string timestamp;  // ISO 8601 UTC text, written as is
  std::string requestGUID;
  // 64 bits wide so that the agent library can write controller ids beyond
  // 32 bits whole; the text is the same for ids below 2^32.
  std::uint64_t transactionId = 0;
  std::string transactionName;
  std::string clientRequestGUID;
  std::string requestExperience;
  std::uint32_t transactionTime = 0;  // milliseconds
  bool entryPoint = false;
};

struct AnalyticsErrorRecord {
  std::string errorDetail;
  std::string errorType;
  std::string errorCode;
};

struct AnalyticsExitCallRecord {
  std::string exitCallType;
  std::uint32_t avgResponseTimeMillis = 0;
  std::uint32_t numberOfCalls = 0;
  std::uint32_t numberOfErrors = 0;
  bool isSynchronous = false;
  bool isCustomExitCall = false;
  std::string customExitCallDefinitionId;
  std::string entityId;    // written under "toEntity"
  std::string entityType;  // written under "toEntity"
};

struct AnalyticsIdentityRecord {
  std::string applicationId;
  std::string application;
  std::string tierId;
  std::string tier;
  std::string nodeId;
  std::string node;
};

// The HTTP data of one transaction. The agent library never fills
// `principal`, `sessionId`, `sessionObjects` and `uriPathSegments`; the
// profiling addon fills them from the JavaScript agent's object.
struct AnalyticsHttpData {
  std::string url;
  std::string principal;
  std::string sessionId;
  AnalyticsNameValues sessionObjects;
  AnalyticsNameValues uriPathSegments;
  AnalyticsNameValues cookies;
  AnalyticsNameValues headers;
  AnalyticsNameValues parameters;
};

// One user-data value; its kind decides the JSON type it is written as.
// Made through the named factories so that a literal never lands in the
// wrong kind (a `const char*` would otherwise convert to bool).
class AnalyticsUserDataValue {
 public:
  enum class Kind { TEXT, REAL, UNSIGNED, SIGNED, BOOLEAN };

  AnalyticsUserDataValue() : value_(std::string()) {}
  static AnalyticsUserDataValue text(std::string value) { return AnalyticsUserDataValue(Value(std::move(value))); }
  static AnalyticsUserDataValue real(double value) { return AnalyticsUserDataValue(Value(value)); }
  static AnalyticsUserDataValue unsignedInt(std::uint32_t value) { return AnalyticsUserDataValue(Value(value)); }
  static AnalyticsUserDataValue signedInt(std::int32_t value) { return AnalyticsUserDataValue(Value(value)); }
  static AnalyticsUserDataValue boolean(bool value) { return AnalyticsUserDataValue(Value(value)); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // Each accessor is valid only for its own kind.
  const std::string& asText() const { return std::get<std::string>(value_); }
  double asReal() const { return std::get<double>(value_); }
  std::uint32_t asUnsigned() const { return std::get<std::uint32_t>(value_); }
  std::int32_t asSigned() const { return std::get<std::int32_t>(value_); }
  bool asBoolean() const { return std::get<bool>(value_); }

  bool operator==(const AnalyticsUserDataValue& other) const { return value_ == other.value_; }
  bool operator!=(const AnalyticsUserDataValue& other) const { return !(*this == other); }

 private:
  // Alternatives in the order of Kind.
  using Value = std::variant<std::string, double, std::uint32_t, std::int32_t, bool>;
  explicit AnalyticsUserDataValue(Value value) : value_(std::move(value)) {}

  Value value_;
};

// User data by name, ordered by name; a later value of a name replaces the
// earlier one.
using AnalyticsUserData = std::map<std::string, AnalyticsUserDataValue>;

}  // namespace agent
}  // namespace zent
