// NodeAgent methods for transaction snapshots, process snapshots and
// instance tracking. Those taking a transaction handle answer before
// initialisation as for an unknown handle; the others throw.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TransactionMonitor.pb.h"
#include "app_agent/app_agent.h"
#include "agent/log.h"
#include "app_agent/diagnostics/instance_tracker.h"
#include "environment_data.h"
#include "js_request_data_accessor.h"
#include "method_call.h"
#include "node_agent_methods.h"
#include "snapshot_conversion.h"

namespace zent {
namespace agent {

namespace {

// Feeds transaction and process snapshots and instance counts from JavaScript into the
// environment's AppAgent, and answers questions about them. A transaction is named by an opaque
// handle taken from the first argument, which is passed on to the agent and never dereferenced
// here. Each callback runs inside napi::guarded, reads its MethodCall, checks the arguments it
// uses and then asks for the agent. The longest path is addTransactionSnapshot, which converts the
// snapshot, moves process snapshot GUIDs out of its call graph, adds the graph and then adds the
// user data.
constexpr const char* kUnknownNative = "unknown native exception";

// The call-graph pair that lists the process snapshots of a transaction.
const std::string kProcessSnapshotGuids = "Process Snapshot GUIDs";

// Throws and returns true when there is no agent; the caller then has to return without further
// Node-API work, since an exception is pending. Only the methods without a transaction handle use
// it.
bool notInitialized(napi_env env, AppAgent* app) {
  if (app != nullptr) return false;
  napi::throwError(env, kAgentNotInitialized);
  return true;
}

}  // namespace

// Yields a boolean whenever the arguments pass, with or without an agent.
napi_value SnapshotMethods::isSnapshotRequired(napi_env env, napi_callback_info info) {
  return napi::guarded(env, kUnknownNative, [&]() -> napi_value {
    MethodCall<1> call;
    if (!call.read(env, info)) return nullptr;
    const void* handle = nullptr;
    if (!args::check(env, call.argc == 1, "argc == 1", "Error: btGuid must be specified") ||
        !args::handle(env, call.argv[0], handle)) {
      return nullptr;
    }
    AppAgent* app = call.app();
    // The null test must stay on the left: && skips needSnapshot when there is no agent, and the
    // answer is then false.
    return args::boolean(env, app != nullptr && app->needSnapshot(handle));
  });
}


// Returns undefined whether or not an agent was there to take the mark, so the caller can't tell
// the two apart.
napi_value SnapshotMethods::setSnapshotRequired(napi_env env, napi_callback_info info) {
  return napi::guarded(env, kUnknownNative, [&]() -> napi_value {
    MethodCall<1> call;
    if (!call.read(env, info)) return nullptr;
    const void* handle = nullptr;
    if (!args::check(env, call.argc == 1, "argc == 1", "Error: btGuid must be specified") ||
        !args::handle(env, call.argv[0], handle)) {
      return nullptr;
    }
    if (AppAgent* app = call.app()) app->setSnapshotRequired(handle);
    return napi::undefinedValue(env);
  });
}


// Converts all four arguments into locals before the agent is called, so a failure in any of them,
// even the last, leaves the transaction's HTTP data as it was.
napi_value SnapshotMethods::setHttpParamsInTransactionSnapshot(napi_env env, napi_callback_info info) {
  return napi::guarded(env, kUnknownNative, [&]() -> napi_value {
    MethodCall<4> call;
    if (!call.read(env, info)) return nullptr;
    const void* handle = nullptr;
    std::string url;
    std::string method;
    std::int32_t status = 0;
    // The order matters: argc is compared before argv is used, and || stops at the first failure,
    // so a later argument isn't converted once an earlier one has failed.
    if (!args::check(env, call.argc == 4, "argc == 4", "Error: txn, url, method and statusCode must be specified") ||
        !args::handle(env, call.argv[0], handle) || !args::convertedText(env, call.argv[1], url) ||
        !args::convertedText(env, call.argv[2], method) || !args::int32IfNumber(env, call.argv[3], status)) {
      return nullptr;
    }
    if (AppAgent* app = call.app()) app->setHttpParamsInTransactionSnapshot(handle, url, method, status);
    return napi::undefinedValue(env);
  });
}


// Lends the agent an accessor over the request, through which it can read the fields it wants
// while the call lasts.
napi_value SnapshotMethods::addHttpDataToTransactionSnapshot(napi_env env, napi_callback_info info) {
  return napi::guarded(env, kUnknownNative, [&]() -> napi_value {
    MethodCall<2> call;
    if (!call.read(env, info)) return nullptr;
    const void* handle = nullptr;
    if (!args::check(env, call.argc == 2, "argc == 2", "Error: txn and request must be specified") ||
        !args::handle(env, call.argv[0], handle)) {
      return nullptr;
    }
    napi_value request = call.argv[1];
    // Anything but an object, such as undefined, null or a string, is replaced by a new empty
    // object, so the accessor below has an object to read from in either case.
    if (napi::typeOf(env, request) != napi_object && !napi::ok(env, napi_create_object(env, &request))) {
      return nullptr;
    }
    AppAgent* app = call.app();
    if (app == nullptr) return napi::undefinedValue(env);
    EnvironmentData* environment = EnvironmentData::of(env);
    if (environment == nullptr) return nullptr;
    // The request's getters run JavaScript: a configuration answer it brings
    // waits until the data gatherers have been walked.
    DeferredCalls::Scope held(environment->deferred, app->logger());
    // Declared after the scope above and therefore destroyed before it: the accessor is gone by
    // the time the scope ends. Both are locals, so what is lent here must not be kept beyond this
    // call.
    JSRequestDataAccessor accessor(env, request);
    app->addHttpDataToTransactionSnapshot(handle, accessor.lend());
    return napi::undefinedValue(env);
  });
}


// Works in stages with no rollback. Process snapshot GUIDs are added first, then the call graph,
// then the user data one entry at a time; a failure in a later stage ends the call but leaves what
// the earlier ones added.
napi_value SnapshotMethods::addTransactionSnapshot(napi_env env, napi_callback_info info) {
  return napi::guarded(env, kUnknownNative, [&]() -> napi_value {
    MethodCall<3> call;
    if (!call.read(env, info)) return nullptr;
    const void* handle = nullptr;
    if (!args::check(env, call.argc == 3, "argc == 3",
                     "Error: txn, transactionSnapshot and snapshotData must be specified") ||
        !args::handle(env, call.argv[0], handle) ||
        !args::check(env, napi::typeOf(env, call.argv[1]) == napi_object, "valueType1 == napi_object",
                     "TransactionSnapshot must be an object")) {
      return nullptr;
    }
    AppAgent* app = call.app();
    // Tested before the conversion, which needs the agent's logger; without an agent the
    // snapshot's properties are not read at all.
    if (app == nullptr) return napi::undefinedValue(env);
    auto snapshot = convertTransactionSnapshot(env, call.argv[1], app->logger());
    if (snapshot == nullptr) return nullptr;
    // Each GUID list associates its process snapshots with the transaction
    // and leaves the call graph; the walk looks at the pairs still there.
    if (snapshot->has_cgwrapper() && snapshot->cgwrapper().has_callgraph()) {
      auto& pairs = *snapshot->mutable_cgwrapper()->mutable_callgraph()->mutable_namevaluepair();
      // The index advances only past a pair that stays. With pairs A, GUID list, B the list is
      // found at 1 and deleted, B moves down to 1, and the next round looks at B there. Advancing
      // after a deletion would skip it.
      for (int i = 0; i < pairs.size();) {
        if (pairs.Get(i).name() != kProcessSnapshotGuids) {
          ++i;
          continue;
        }
        // A reference into the pair itself, so it is valid only until the pair is deleted below;
        // the GUIDs must be read out before that.
        const std::string& list = pairs.Get(i).value();
        std::string::size_type start = 0;
        // Splits at commas and drops empty parts. For "a,,b" the start is 0, 2 and 3: the first
        // round adds "a", the second finds end equal to start and adds nothing, the third finds no
        // comma, takes the end as 4 and adds "b". An empty list skips the loop.
        while (start < list.size()) {
          std::string::size_type end = list.find(',', start);
          if (end == std::string::npos) end = list.size();
          if (end > start) app->addProcessSnapshotGuid(handle, list.substr(start, end - start));
          // Steps over the comma. After the last part this is size + 1, which ends the loop as
          // well.
          start = end + 1;
        }
        pairs.DeleteSubrange(i, 1);
      }
    }
    // Comes after the loop above so that the graph handed over no longer holds the GUID lists.
    app->addCallGraphDataToTransactionSnapshot(handle, snapshot);
    // Snapshot data is optional: without an object here the call still succeeds, with a warning,
    // and the call graph added above stays.
    if (napi::typeOf(env, call.argv[2]) != napi_object) {
      app->log(LogLevel::WARN, "no snapshot data specified");
      return napi::undefinedValue(env);
    }
    bool hasUserData = false;
    // Asks whether the property exists, not what it holds. A missing userData ends the call
    // normally, but one that is present and not an array makes the length call below fail.
    if (!napi::ok(env, napi_has_named_property(env, call.argv[2], "userData", &hasUserData))) return nullptr;
    if (!hasUserData) return napi::undefinedValue(env);
    napi_value userData = nullptr;
    std::uint32_t length = 0;
    if (!napi::getProperty(env, call.argv[2], "userData", userData) ||
        !napi::ok(env, napi_get_array_length(env, userData, &length))) {
      return nullptr;
    }
    length = args::walkLength(app->logger(), "addTransactionSnapshot", length);
    std::string name;
    std::string value;
    for (std::uint32_t i = 0; i < length; ++i) {
      napi_value element = nullptr;
      if (!napi::ok(env, napi_get_element(env, userData, i, &element))) return nullptr;
      // A stray element costs only itself: it is logged and the walk goes on, unlike a failed
      // property read, which ends the call.
      if (napi::typeOf(env, element) != napi_object) {
        app->log(LogLevel::WARN, "Ignoring non-object snapshot userdata");
        continue;
      }
      if (!napi::readStringProperty(env, element, "name", name) ||
          !napi::readStringProperty(env, element, "value", value)) {
        return nullptr;
      }
      // Each entry is added as soon as it is read, so if the third one fails, the first two are
      // already with the transaction.
      app->addDataToTransactionSnapshot(handle, 1, name, value);
    }
    return napi::undefinedValue(env);
  });
}



// Throws before initialisation instead of answering false, so a false in the result is the agent's
// own setting.
napi_value SnapshotMethods::getInstanceTrackingConfig(napi_env env, napi_callback_info info) {
  return napi::guarded(env, kUnknownNative, [&]() -> napi_value {
    MethodCall<1> call;
    if (!call.read(env, info)) return nullptr;
    AppAgent* app = call.app();
    if (notInitialized(env, app)) return nullptr;
    napi_value result = nullptr;
    napi_value enabled = args::boolean(env, app->getInstanceTrackingConfig());
    // The boolean is made first and its failure tested first; the object is returned only once the
    // property is set on it.
    if (enabled == nullptr || !napi::ok(env, napi_create_object(env, &result)) ||
        !napi::ok(env, napi_set_named_property(env, result, "enabled", enabled))) {
      return nullptr;
    }
    return result;
  });
}


// Checks the outer object, then its instances list, then the agent, and only then walks the
// elements. The agent gets a single call with the complete list, or none if a read fails.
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
    if (!napi::getProperty(env, call.argv[0], "instances", instances) ||
        !args::check(env, napi::typeOf(env, instances) == napi_object, "instanceCountsObjectType == napi_object",
                     "Error: instances must be an Object!")) {
      return nullptr;
    }
    AppAgent* app = call.app();
    if (notInitialized(env, app)) return nullptr;
    std::uint32_t length = 0;
    // Fails for an object that isn't an array, which the type check above can't rule out because
    // arrays and plain objects share napi_object.
    if (!napi::ok(env, napi_get_array_length(env, instances, &length))) return nullptr;
    length = args::walkLength(app->logger(), "addInstanceData", length);
    std::vector<InstanceRecord> records;
    records.reserve(length);
    for (std::uint32_t i = 0; i < length; ++i) {
      napi_value element = nullptr;
      if (!napi::ok(env, napi_get_element(env, instances, i, &element))) return nullptr;
      // Skips primitives, null and holes without a log line; the list can thus end up shorter than
      // the length reserved for it.
      if (napi::typeOf(env, element) != napi_object) continue;
      napi_value type = nullptr;
      napi_value count = nullptr;
      napi_value size = nullptr;
      napi_value name = nullptr;
      std::int64_t typeNumber = 0;
      InstanceRecord record;
      // Each value goes straight into the record except type, which is kept in a local because
      // only a comparison with it is stored.
      if (!napi::getProperty(env, element, "type", type) || !args::int64IfNumber(env, type, typeNumber) ||
          !napi::getProperty(env, element, "count", count) || !args::int64IfNumber(env, count, record.count) ||
          !napi::getProperty(env, element, "size", size) || !args::int64IfNumber(env, size, record.size) ||
          !napi::getProperty(env, element, "name", name) || !napi::readText(env, name, record.name)) {
        return nullptr;
      }
      record.flag = typeNumber == 2;
      records.push_back(std::move(record));
    }
    app->addInstanceData(records);
    return napi::undefinedValue(env);
  });
}


// The argument must be one object; convertProcessSnapshot reads it and reports trouble by
// returning null.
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
    // Moves the snapshot out of the local, which is not to be read after this.
    app->addProcessSnapshot(std::move(snapshot));
    return napi::undefinedValue(env);
  });
}


// Ties one process snapshot GUID to a transaction, through the same agent call that
// addTransactionSnapshot makes for each GUID in a list. The text is passed on whole here, not
// split at commas.
napi_value SnapshotMethods::addProcessSnapshotGuid(napi_env env, napi_callback_info info) {
  return napi::guarded(env, kUnknownNative, [&]() -> napi_value {
    MethodCall<2> call;
    if (!call.read(env, info)) return nullptr;
    const void* handle = nullptr;
    std::string guid;
    if (!args::check(env, call.argc == 2, "argc == 2", "Error: txn and snapshotGuid must be specified") ||
        !args::handle(env, call.argv[0], handle) || !args::convertedText(env, call.argv[1], guid)) {
      return nullptr;
    }
    if (AppAgent* app = call.app()) app->addProcessSnapshotGuid(handle, guid);
    return napi::undefinedValue(env);
  });
}


// Reports a pending request as an object with snapshotRequestID and captureTime, or undefined if
// the agent has none.
napi_value SnapshotMethods::getUserProcessSnapshotRequest(napi_env env, napi_callback_info info) {
  return napi::guarded(env, kUnknownNative, [&]() -> napi_value {
    MethodCall<1> call;
    if (!call.read(env, info)) return nullptr;
    AppAgent* app = call.app();
    if (notInitialized(env, app)) return nullptr;
    std::int32_t requestId = 0;
    std::int32_t captureTime = 0;
    // The two numbers are used only after a true result; on false their initial zeros are not
    // passed on as a request.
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
