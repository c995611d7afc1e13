// NodeAgent methods for process snapshots and instance tracking.
// addProcessSnapshotGuid, which takes a transaction handle, answers before
// initialisation as for an unknown handle; the others throw.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TransactionMonitor.pb.h"
#include "app_agent/app_agent.h"
#include "app_agent/diagnostics/instance_tracker.h"
#include "method_call.h"
#include "node_agent_methods.h"
#include "snapshot_conversion.h"

namespace zent {
namespace agent {

namespace {

// Passes instance counts and process snapshots from JavaScript to the environment's AppAgent, and
// turns two of its answers into JavaScript values. Each callback runs its body inside
// napi::guarded, reads the call into a MethodCall, checks the arguments it uses and only then asks
// for the agent, so a wrong argument is refused even before initialisation. A nullptr return ends
// the call early; undefined or an object means that it ran through. No state is held here between
// calls: what is to last is handed to the agent.
constexpr const char* kUnknownNative = "unknown native exception";

// True means that an error has been thrown and the caller must return at once, as most Node-API
// calls fail while an exception is pending. After false the pointer is not null and may be used.
bool notInitialized(napi_env env, AppAgent* app) {
  if (app != nullptr) return false;
  napi::throwError(env, kAgentNotInitialized);
  return true;
}

}  // namespace

// Answers with a fresh object whose enabled property holds the agent's setting. No argument is
// looked at; the call is read for the sake of call.app().
napi_value SnapshotMethods::getInstanceTrackingConfig(napi_env env, napi_callback_info info) {
  return napi::guarded(env, kUnknownNative, [&]() -> napi_value {
    MethodCall<1> call;
    if (!call.read(env, info)) return nullptr;
    AppAgent* app = call.app();
    if (notInitialized(env, app)) return nullptr;
    napi_value result = nullptr;
    napi_value enabled = args::boolean(env, app->getInstanceTrackingConfig());
    if (enabled == nullptr || !napi::ok(env, napi_create_object(env, &result)) ||
        !napi::ok(env, napi_set_named_property(env, result, "enabled", enabled))) {
      return nullptr;
    }
    return result;
  });
}


// Collects the records first and hands them over in one go: a failed read part of the way ends the
// call with nothing added, while an element that is not an object is just left out. Two objects
// with the number 5 between them give two records.
napi_value SnapshotMethods::addInstanceData(napi_env env, napi_callback_info info) {
  return napi::guarded(env, kUnknownNative, [&]() -> napi_value {
    MethodCall<1> call;
    if (!call.read(env, info)) return nullptr;
    if (!args::check(env, call.argc == 1, "argc == 1", "Error: instanceCounts must be specified")) return nullptr;
    const napi_valuetype countsType = napi::typeOf(env, call.argv[0]);
    if (!args::check(env, countsType != napi_undefined && countsType != napi_null && countsType == napi_object,
                     "(instanceCountsValueType != napi_undefined && instanceCountsValueType != napi_null && "
                     "instanceCountsValueType == napi_object)",
                     "Error: instanceCounts must be an Object!")) {
      return nullptr;
    }
    napi_value instances = nullptr;
    // Arrays have the type napi_object too, so this check passes them together with plain objects;
    // for the latter the array length call below fails and ends the call.
    if (!napi::getProperty(env, call.argv[0], "instances", instances) ||
        !args::check(env, napi::typeOf(env, instances) == napi_object, "instanceCountsObjectType == napi_object",
                     "Error: instances must be an Object!")) {
      return nullptr;
    }
    AppAgent* app = call.app();
    if (notInitialized(env, app)) return nullptr;
    std::uint32_t length = 0;
    if (!napi::ok(env, napi_get_array_length(env, instances, &length))) return nullptr;
    // The result replaces length, so that the reserve and the loop share one bound.
    length = args::walkLength(app->logger(), "addInstanceData", length);
    std::vector<InstanceRecord> records;
    records.reserve(length);
    for (std::uint32_t i = 0; i < length; ++i) {
      napi_value element = nullptr;
      if (!napi::ok(env, napi_get_element(env, instances, i, &element))) return nullptr;
      if (napi::typeOf(env, element) != napi_object) continue;
      napi_value type = nullptr;
      napi_value count = nullptr;
      napi_value size = nullptr;
      napi_value name = nullptr;
      std::int64_t typeNumber = 0;
      // A new record for each element, so nothing carries over from the one moved into the list
      // before.
      InstanceRecord record;
      if (!napi::getProperty(env, element, "type", type) || !args::int64IfNumber(env, type, typeNumber) ||
          !napi::getProperty(env, element, "count", count) || !args::int64IfNumber(env, count, record.count) ||
          !napi::getProperty(env, element, "size", size) || !args::int64IfNumber(env, size, record.size) ||
          !napi::getProperty(env, element, "name", name) || !napi::readText(env, name, record.name)) {
        return nullptr;
      }
      // Only the type number 2 sets the flag: 2 gives true, 1 or 3 gives false.
      record.flag = typeNumber == 2;
      records.push_back(std::move(record));
    }
    app->addInstanceData(records);
    return napi::undefinedValue(env);
  });
}


// The agent is needed before the conversion, not just after it, because convertProcessSnapshot
// takes its logger.
napi_value SnapshotMethods::addProcessSnapshot(napi_env env, napi_callback_info info) {
  return napi::guarded(env, kUnknownNative, [&]() -> napi_value {
    MethodCall<1> call;
    if (!call.read(env, info)) return nullptr;
    if (!args::check(env, call.argc == 1, "argc == 1", "Error: compressedProcessSnapshot must be specified") ||
        !args::check(env, napi::typeOf(env, call.argv[0]) == napi_object, "valueType0 == napi_object",
                     "compressedProcessSnapshot must be object")) {
      return nullptr;
    }
    AppAgent* app = call.app();
    if (notInitialized(env, app)) return nullptr;
    auto snapshot = convertProcessSnapshot(env, call.argv[0], app->logger());
    // A failed read or check left its error pending: nothing is added.
    if (snapshot == nullptr) return nullptr;
    // The local pointer is given up here and must not be used afterwards.
    app->addProcessSnapshot(std::move(snapshot));
    return napi::undefinedValue(env);
  });
}


napi_value SnapshotMethods::addProcessSnapshotGuid(napi_env env, napi_callback_info info) {
  return napi::guarded(env, kUnknownNative, [&]() -> napi_value {
    MethodCall<2> call;
    if (!call.read(env, info)) return nullptr;
    const void* handle = nullptr;
    std::string guid;
    // The count is tested first, so both arguments are known to be there when they are converted.
    if (!args::check(env, call.argc == 2, "argc == 2", "Error: txn and snapshotGuid must be specified") ||
        !args::handle(env, call.argv[0], handle) || !args::convertedText(env, call.argv[1], guid)) {
      return nullptr;
    }
    if (AppAgent* app = call.app()) app->addProcessSnapshotGuid(handle, guid);
    return napi::undefinedValue(env);
  });
}


napi_value SnapshotMethods::getUserProcessSnapshotRequest(napi_env env, napi_callback_info info) {
  return napi::guarded(env, kUnknownNative, [&]() -> napi_value {
    MethodCall<1> call;
    if (!call.read(env, info)) return nullptr;
    AppAgent* app = call.app();
    if (notInitialized(env, app)) return nullptr;
    std::int32_t requestId = 0;
    std::int32_t captureTime = 0;
    // False from the agent becomes undefined, which lets the caller tell "no request" from an
    // object with the request's two numbers.
    if (!app->getUserProcessSnapshotRequest(requestId, captureTime)) return napi::undefinedValue(env);
    napi_value result = nullptr;
    napi_value id = nullptr;
    napi_value seconds = nullptr;
    if (!napi::ok(env, napi_create_object(env, &result)) || !napi::ok(env, napi_create_int32(env, requestId, &id)) ||
        !napi::ok(env, napi_create_int32(env, captureTime, &seconds)) ||
        !napi::ok(env, napi_set_named_property(env, result, "snapshotRequestID", id)) ||
        !napi::ok(env, napi_set_named_property(env, result, "captureTime", seconds))) {
      return nullptr;
    }
    return result;
  });
}

}  // namespace agent
}  // namespace zent
