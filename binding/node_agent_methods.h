#pragma once

// The NodeAgent methods by area. Each is a Node-API callback of the class
// (its data is the environment's data); none lets a C++ exception out.

#include <node_api.h>

namespace zent {
namespace agent {

struct EnvironmentData;

// Transactions: start, stop, purge, identity, EUM fields.
struct TransactionMethods {
  static napi_value startBusinessTransaction(napi_env env, napi_callback_info info);
  static napi_value stopBusinessTransaction(napi_env env, napi_callback_info info);
  static napi_value addAnalyticsUserData(napi_env env, napi_callback_info info);
  static napi_value btPurgeChecker(napi_env env, napi_callback_info info);
  static napi_value getBusinessTransactionGuid(napi_env env, napi_callback_info info);
  static napi_value getBusinessTransactionId(napi_env env, napi_callback_info info);
  static napi_value getEumCookieFields(napi_env env, napi_callback_info info);
};

// Exit calls: start, stop, correlation header, resolution.
struct ExitCallMethods {
  // Compiles the environment's property reader; run as the module is loaded
  // into the environment, before any of the host's code can replace what
  // the reader uses. Throws nothing: without a reader the properties are
  // read one by one.
  static void prepare(napi_env env, EnvironmentData& environment);
  static napi_value startExitCall(napi_env env, napi_callback_info info);
  static napi_value stopExitCall(napi_env env, napi_callback_info info);
  static napi_value getCorrelationHeader(napi_env env, napi_callback_info info);
  static napi_value disableResolutionForExitCall(napi_env env, napi_callback_info info);
};

// Errors on transactions and exit calls.
struct ErrorMethods {
  static napi_value addErrorToTransaction(napi_env env, napi_callback_info info);
  static napi_value addErrorToExitCall(napi_env env, napi_callback_info info);
  static napi_value addHttpErrorToExitCall(napi_env env, napi_callback_info info);
  static napi_value addErrorWithStackTraceToExitCall(napi_env env, napi_callback_info info);
};

// Custom metrics and agent events.
struct DataMethods {
  static napi_value addCustomMetric(napi_env env, napi_callback_info info);
  static napi_value addMetric(napi_env env, napi_callback_info info);
  static napi_value reportMetric(napi_env env, napi_callback_info info);
  static napi_value addEvent(napi_env env, napi_callback_info info);
};

// Transaction snapshots, process snapshots and instance tracking.
struct SnapshotMethods {
  static napi_value isSnapshotRequired(napi_env env, napi_callback_info info);
  static napi_value setSnapshotRequired(napi_env env, napi_callback_info info);
  static napi_value setHttpParamsInTransactionSnapshot(napi_env env, napi_callback_info info);
  static napi_value addHttpDataToTransactionSnapshot(napi_env env, napi_callback_info info);
  static napi_value addTransactionSnapshot(napi_env env, napi_callback_info info);
  static napi_value getInstanceTrackingConfig(napi_env env, napi_callback_info info);
  static napi_value addInstanceData(napi_env env, napi_callback_info info);
  static napi_value addProcessSnapshot(napi_env env, napi_callback_info info);
  static napi_value addProcessSnapshotGuid(napi_env env, napi_callback_info info);
  static napi_value getUserProcessSnapshotRequest(napi_env env, napi_callback_info info);
};

}  // namespace agent
}  // namespace zent
