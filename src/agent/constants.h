#pragma once

// The library's fixed texts and name tables. They exist before any agent is
// created and are read-only afterwards, so any thread may read them.
//
// Texts are inline std::string objects: a static object of another source
// file that includes this header before its own definition is guaranteed to
// see them initialised. Name tables are constant arrays indexed by the
// numeric value of the enumerator they name, from 0.
//
// Metric texts (roll-up settings, category names, percentile list, diagnostic
// path words) live with the metric code; channel names live in log.h.

#include <cstdint>
#include <string>

#include <boost/regex_fwd.hpp>

namespace zent {
namespace agent {

// Returned by reference where a lookup finds nothing.
inline const std::string kEmptyText;

// ---------------------------------------------------------------------------
// Agent core

// Overflow events of the agent base, indexed by the overflow kind.
constexpr int kNumOverflowKinds = 2;
inline constexpr const char* kOverflowKindNames[kNumOverflowKinds] = {"OVERFLOW_BT", "SNAPSHOT_COUNTER"};

// The operating-system and processor words of the process information live
// with their only reader, the platform layer (src/platform/).

// Node-property names that code reads by name (node properties, the
// configuration answer's handler, the transaction registry).
inline const std::string kNodePropertyDisableAgent = "disable-agent";
inline const std::string kNodePropertyMinLoadPerMinuteDiagnosticSessionTrigger =
    "min-load-per-minute-diagnostic-session-trigger";

// ---------------------------------------------------------------------------
// Controller communication

// Names the requests report in logs.
inline const std::string kRequestNameAgentConfig = "Agent config";
inline const std::string kRequestNameObjectRegistration = "Object registration";
inline const std::string kRequestNameSnapshotData = "Snapshot data";
inline const std::string kRequestNameTopSummaryStats = "Top summary stats";
inline const std::string kRequestNameAnalyticsData = "Analytics data";
inline const std::string kRequestNameFileUpload = "File upload";
inline const std::string kRequestNameMarkNodeHistorical = "Mark node historical";
inline const std::string kRequestNameMetricRegistration = "Metric registration";
inline const std::string kRequestNameMetricData = "Metric data";
inline const std::string kRequestNameEventData = "Event data";

// Content types of the request bodies.
inline const std::string kContentTypeProtobuf = "application/x-protobuf";
inline const std::string kContentTypeJson = "application/json";
// The boundary of the log-archive upload, in its content type and between the
// parts of its body.
inline const std::string kMultipartBoundary = "ZJrTlGrk9SZkZNsjGnGAxSIM-ixYV0gFeW";
inline const std::string kContentTypeMultipartPrefix = "multipart/form-data; boundary=";
inline const std::string kContentTypeFileUpload = kContentTypeMultipartPrefix + kMultipartBoundary;
inline const std::string kFileUploadMethod = "POST";

// Agent-metadata entry sent as the configuration request's runtime text; every
// other entry goes to its metadata pairs.
inline const std::string kMetadataKeyRuntimeInfo = "runtimeInfo";

// Environment variable read for the unique host id when none is configured.
inline const std::string kEnvUniqueHostId = "UNIQUE_HOST_ID";

// Lowest controller versions that take stack-trace diagnostic data (the
// second for .NET agents); older controllers get them as error data.
inline const std::string kMinControllerVersionForStackTraces = "4-5-0";
inline const std::string kMinControllerVersionForStackTracesDotNet = "4-5-15";

// "(\d+)-(\d+)-(\d+)(-\d+)?" (Perl syntax), compiled once when the library
// loads: splits a controller version text into its numbers. Use it with
// boost::regex_match / regex_search from <boost/regex.hpp>.
const boost::regex& controllerVersionPattern();

// Operation type of the log-archive upload operation.
inline const std::string kOperationTypeAppAgentLogs = "OPERATION_APP_AGENT_LOGS";

// States an operation reports to the controller, indexed by state.
constexpr int kNumOperationStates = 8;
inline constexpr const char* kOperationStateNames[kNumOperationStates] = {
    "PENDING", "IN_PROGRESS", "MARKED_AS_CANCELLED", "CANCELLED",
    "SUCCESSFUL", "FAILED", "TIMEDOUT", "MARKED_AS_TIMEDOUT"};

// ---------------------------------------------------------------------------
// Application agent facade

// The correlation header given out when there is no exit call or its
// correlation is switched off.
inline const std::string kNoTxDetectHeader = "notxdetect=true";

// ---------------------------------------------------------------------------
// Business transaction context

// Snapshot kinds in the snapshot decision's messages, indexed by kind.
constexpr int kNumSnapshotKinds = 4;
inline constexpr const char* kSnapshotKindNames[kNumSnapshotKinds] = {
    "BT_SNAPSHOT_NONE", "BT_SNAPSHOT_ORIGINATING", "BT_SNAPSHOT_CONTINUING", "BT_SNAPSHOT_ERROR"};

// User-experience classes, indexed by value.
constexpr int kNumUserExperiences = 4;
inline constexpr const char* kUserExperienceNames[kNumUserExperiences] = {"NORMAL", "SLOW", "VERY_SLOW",
                                                                          "STALL"};

// Threshold kinds of a transaction's configured thresholds.
inline const std::string kThresholdPercentageDeviation = "PERCENTAGE_DEVIATION";
inline const std::string kThresholdStatic = "STATIC";
inline const std::string kThresholdStandardDeviation = "STANDARD_DEVIATION";
// Exact match: "PERCENTAGE_DEVIATION" 1, "STATIC" 2, "STANDARD_DEVIATION" 3,
// any other text (lower case included) 0.
int thresholdKindFromText(const std::string& text);

// Prefixes of application snapshot data of type 4 and 5 that is also listed
// among the snapshot's general name/value data.
inline const std::string kSnapshotDataHeaderPrefix = "Header-";
inline const std::string kSnapshotDataSessionKeyPrefix = "SessionKey-";

// Names of snapshot name/value entries. "ProcessID" also names the process-id
// entry of a process snapshot summary.
inline const std::string kSnapshotEntryProcessSnapshotGuids = "Process Snapshot GUIDs";
inline const std::string kProcessIdEntryName = "ProcessID";
inline const std::string kSnapshotEntryEumRequestGuid = "EUM Request GUID";

// Request properties read by the naming rules and the transaction namer.
inline const std::string kRequestPropertyPath = "PATH";
inline const std::string kRequestPropertyMethod = "METHOD";

// Reason of an automatic diagnostic session: the prefix, then the format with
// the transaction's name, measured and configured percentages and a phrase.
inline const std::string kDiagnosticSessionReasonPrefix = "Starting diagnostic session for Business Transaction ";
inline constexpr const char* kDiagnosticSessionReasonFormat =
    "%1% as %2%%% (>%3%%%) of transactions in the last minute %4%";

// ---------------------------------------------------------------------------
// Business transaction registry and correlation

// Correlation header keys.
inline const std::string kCorrelationKeyAccountGuid = "acctguid";
inline const std::string kCorrelationKeyAppId = "appId";
inline const std::string kCorrelationKeyBtComponent = "btcomp";
inline const std::string kCorrelationKeyBtId = "btid";
inline const std::string kCorrelationKeyBtName = "btname";
inline const std::string kCorrelationKeyBtType = "bttype";
inline const std::string kCorrelationKeyComponentIdFrom = "cidfrom";
inline const std::string kCorrelationKeyComponentIdTo = "cidto";
inline const std::string kCorrelationKeyControllerGuid = "ctrlguid";
inline const std::string kCorrelationKeyDebug = "debug";
inline const std::string kCorrelationKeyDevModeEnabled = "devmodeenabled";
inline const std::string kCorrelationKeyDoNotResolve = "donotresolve";
inline const std::string kCorrelationKeyExitSubtype = "esubtype";
inline const std::string kCorrelationKeyExitTypeOrder = "etypeorder";
inline const std::string kCorrelationKeyExitGuid = "exitguid";
inline const std::string kCorrelationKeyGuid = "guid";
inline const std::string kCorrelationKeyMatchCriteriaType = "mctype";
inline const std::string kCorrelationKeyMatchCriteriaValue = "mcvalue";
inline const std::string kCorrelationKeyNoTxDetect = "notxdetect";
inline const std::string kCorrelationKeySnapshotEnable = "snapenable";
inline const std::string kCorrelationKeyTierCallIn = "tcip";
inline const std::string kCorrelationKeyTierCallOut = "tcop";
inline const std::string kCorrelationKeyTimestamp = "ts";
inline const std::string kCorrelationKeyUnresolvedExitId = "unresolvedexitid";

// The value of the boolean correlation keys (a missing key reads kEmptyText).
inline const std::string kCorrelationValueTrue = "true";

// Items of the "cidto" chain. The unresolved prefix also marks an unresolved
// backend in the top summary statistics.
inline const std::string kComponentChainAppPrefix = "A";
inline const std::string kComponentChainExitPrefix = "Ex";
inline const std::string kUnresolvedPrefix = "{[UNRESOLVED][";
inline const std::string kUnresolvedSuffix = "]}";

// Exit-type numbers of the messaging exits ("JMS" 3, "WEBSPHERE_MQ" 4): a
// header whose last exit type is one of them is not resolved.
constexpr int kNumMessagingExitTypes = 2;
inline constexpr int kMessagingExitTypes[kNumMessagingExitTypes] = {3, 4};
bool isMessagingExitType(int exitType);

// The default transaction made once the transaction limit is reached, and the
// name overflowing transactions are recorded under once 50 names are held.
inline const std::string kDefaultBusinessTransactionName = "_ZENTROVALIS_DEFAULT_TX_";
inline const std::string kOverflowLimitReachedName = "Overflow Limit Reached";

// EUM metadata field names: rows below, column 0 the long form, 1 the short.
enum EumMetadataField : int {
  EUM_BT_ERT = 0,
  EUM_BT_ID = 1,
  EUM_CLIENT_REQUEST_GUID = 2,
  EUM_GLOBAL_ACCOUNT_NAME = 3,
  EUM_HAS_ENTRY_POINT_ERRORS = 4,
  EUM_SERVER_SNAPSHOT_TYPE = 5,
  NUM_EUM_METADATA_FIELDS = 6
};
constexpr int kEumLongForm = 0;
constexpr int kEumShortForm = 1;
inline constexpr const char* kEumMetadataFieldNames[NUM_EUM_METADATA_FIELDS][2] = {
    {"btERT", "e"},
    {"btId", "i"},
    {"clientRequestGuid", "g"},
    {"globalAccountName", "n"},
    {"hasEntryPointErrors", "h"},
    {"serverSnapshotType", "s"}};

// ---------------------------------------------------------------------------
// Backends and exit calls

// Details of a non-synchronous exit call without details or a named backend.
inline const std::string kAsyncActivityIdentified = "Asynchronous activity identified";

// Federated entity types.
inline const std::string kFederatedAccount = "FEDERATED_ACCOUNT";
inline const std::string kFederatedApplication = "FEDERATED_APPLICATION";
inline const std::string kFederatedComponent = "FEDERATED_COMPONENT";

// The overflow backend's one identifying property (name prefix and value), and
// the name used once 50 overflow names exist.
inline const std::string kBackendOverflowPropertyPrefix = "All other traffic for ";
inline const std::string kBackendOverflowPropertyValue = "Reason: Backend limit reached";
inline const std::string kExitOverflowGenericBucket = "ExitOverflow-Generic Bucket";

// Snapshot properties of exit calls; the snapshot manager looks for
// ("ExitName", "AsyncEnd").
inline const std::string kExitPropertyAsynchronous = "Asynchronous";
inline const std::string kExitValueYes = "Yes";
inline const std::string kExitPropertyExitName = "ExitName";
inline const std::string kExitNameAsyncStart = "AsyncStart";
inline const std::string kExitNameAsyncEnd = "AsyncEnd";
inline const std::string kExitPropertyStartTime = "Start Time";

// SQL statement tokeniser: the 22 delimiters (each also a token of its own),
// in order: CR, tab, LF, ' " \ ! = > < ( ) + - / * | { } , ; and blank.
inline const std::string kSqlDelimiters = "\r\t\n'\"\\!=><()+-/*|{},; ";

// Statement keywords and the kind number each gives (the tokeniser's
// statement kinds: select 0, insert 1, update 2, delete 3, definition 4,
// call 5; a statement without such a token is kind 6).
struct SqlKeyword {
  const char* keyword;
  int kind;
};
constexpr int kSqlKindOther = 6;
constexpr int kNumSqlStatementKeywords = 9;
inline constexpr SqlKeyword kSqlStatementKeywords[kNumSqlStatementKeywords] = {
    {"select", 0}, {"insert", 1}, {"update", 2}, {"delete", 3}, {"create", 4},
    {"drop", 4},   {"alter", 4},  {"call", 5},   {"?", 5}};

// Clause keywords looked for per statement kind 0 to 3 (select, insert,
// update, delete); an unused slot is null.
constexpr int kNumSqlClauseKinds = 4;
inline constexpr const char* kSqlClauseKeywords[kNumSqlClauseKinds][2] = {
    {"where", "having"}, {"values", "where"}, {"where", "set"}, {"where", nullptr}};

inline const std::string kSqlApostrophe = "'";
inline const std::string kSqlDoubleQuote = "\"";
inline const std::string kSqlPlaceholder = "?";
inline const std::string kSqlTrue = "true";
inline const std::string kSqlFalse = "false";

// ---------------------------------------------------------------------------
// Snapshots and diagnostics

// Separator the diagnostic registry appends to (or strips from) the name of an
// error diagnostic-data item when it builds the item's key.
inline const std::string kErrorKeySeparator = ":";
// Reason recorded for a diagnostic session the controller requests.
inline const std::string kManualDiagnosticSessionReason = "[Manual Diagnostic Session]";

// ---------------------------------------------------------------------------
// Data collection and analytics

// Sensitive-data filter configuration used for an empty text, and the mask of
// a filtered value.
inline const std::string kEmptyFilterConfiguration = "{}";
inline const std::string kFilteredValueMask = "****";

}  // namespace agent
}  // namespace zent
