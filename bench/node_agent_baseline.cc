// The baseline of bench/js/node_agent_bench.js: a Node-API module whose
// class has the shapes of NodeAgent's hot methods (the same argument reads,
// checks, text buffers, native-object lookup, handles and result objects,
// built with the binding's helpers and flags) but does no agent work. The
// difference between the two is what the agent itself costs.
// The module also exports threadCpuNs(): the CPU time of the calling thread
// in nanoseconds, which the benchmarks read around their timed loops (Node
// has no per-thread CPU clock of its own).

#include <node_api.h>
#include <time.h>

#include <cstdint>
#include <string>

#include "method_call.h"

namespace zent {
namespace agent {
namespace {

// A typical outgoing correlation header.
const std::string kHeader =
    "ctrlguid=1700000000000000001&appId=5&acctguid=7a6b1c4e-0000-4000-8000-0000000000ab&ts=1765960000000&btid=17&"
    "guid=0e2c-41f5-9bb1-7c3e2d58a6f1&exitguid=1&unresolvedexitid=23&cidfrom=3&etypeorder=HTTP&esubtype=HTTP&"
    "cidto=A23";
const std::string kName = "/api/orders";
const std::string kGuid = "0e2c1a2b-41f5-9bb1-7c3e2d58a6f1";

// The native object of each instance; the methods find it as NodeAgent's
// do: the only instance without a lookup, else by unwrapping.
struct Baseline {
  // Source of the made-up handles. It starts at 1 so that the first handle is not a null pointer,
  // and transactions and exit calls draw from the same counter.
  std::uintptr_t nextHandle = 1;
};
// Created once by init and handed to the constructor and to each method as callback data. The
// count goes up with each constructed instance and does not come down when one is collected, so
// once a second instance has been made, sole stays null.
struct ModuleData {
  std::size_t count = 0;
  Baseline* sole = nullptr;
};

// Reads a method's arguments and finds its native object. N is the number of arguments the method
// expects. Node-API takes argc as the room in argv and sets it to the number actually passed,
// filling missing entries with undefined, so a caller's argc check catches both too few and too
// many.
template <std::size_t N>
struct Call {
  std::size_t argc = N;
  napi_value argv[N] = {};
  Baseline* self = nullptr;
  bool read(napi_env env, napi_callback_info info) {
    napi_value object = nullptr;
    void* data = nullptr;
    if (!napi::ok(env, napi_get_cb_info(env, info, &argc, argv, &object, &data))) return false;
    auto* module = static_cast<ModuleData*>(data);
    // With one instance ever made, the receiver must be that instance, so the cost of unwrapping
    // it is saved.
    if (module->sole != nullptr) {
      self = module->sole;
      return true;
    }
    void* native = nullptr;
    if (!napi::ok(env, napi_unwrap(env, object, &native))) return false;
    self = static_cast<Baseline*>(native);
    return true;
  }
};

napi_value construct(napi_env env, napi_callback_info info) {
  napi_value object = nullptr;
  void* data = nullptr;
  if (!napi::ok(env, napi_get_cb_info(env, info, nullptr, nullptr, &object, &data))) return nullptr;
  auto* baseline = new Baseline();
  // Once the wrap succeeds, the finalizer owns the object and deletes it after the JavaScript
  // object is collected. If the wrap fails, no finalizer will run, so it is deleted here.
  if (!napi::ok(env, napi_wrap(env, object, baseline, [](napi_env, void* b, void*) { delete static_cast<Baseline*>(b); },
                               nullptr, nullptr))) {
    delete baseline;
    return nullptr;
  }
  auto* module = static_cast<ModuleData*>(data);
  ++module->count;
  // The first instance becomes sole; the second sets it back to null, and from then on Call::read
  // unwraps the receiver. Counting comes after the wrap, so a failed construction does not change
  // which lookup is used.
  module->sole = module->count == 1 ? baseline : nullptr;
  return object;
}

// Reads five arguments and returns a result object with fixed contents. The texts, the request and
// the flag are read but not used afterwards, because reading them is the cost to be measured. A
// failed step returns at once, before further Node-API calls are made.
napi_value startBusinessTransaction(napi_env env, napi_callback_info info) {
  return napi::guarded(env, "native exception", [&]() -> napi_value {
    Call<5> call;
    if (!call.read(env, info)) return nullptr;
    if (!args::check(env, call.argc == 5, "argc == 5", "arguments")) return nullptr;
    ScratchTexts texts;
    if (!args::convertedText(env, call.argv[0], texts[0]) || !args::convertedText(env, call.argv[1], texts[1]) ||
        !args::convertedText(env, call.argv[2], texts[2])) {
      return nullptr;
    }
    napi_value request = call.argv[3];
    // Anything but an object, such as undefined, is replaced with a new empty object instead of
    // being refused.
    if (napi::typeOf(env, request) != napi_object && !napi::ok(env, napi_create_object(env, &request))) return nullptr;
    bool isHttpRequest = false;
    if (!args::boolIfBoolean(env, call.argv[4], isHttpRequest)) return nullptr;
    napi_value result = nullptr;
    if (!napi::ok(env, napi_create_object(env, &result))) return nullptr;
    // Copied on each call so that the time includes making a string of this length. Its 31
    // characters do not fit the inline buffers of the common standard libraries, so the copy
    // allocates.
    const std::string guid = kGuid;
    // The order must match the indexes used in the property list below. The handle is values[3]
    // and goes out as "btGuid", while the text guid is values[2].
    napi_value values[5] = {args::boolean(env, false), args::string(env, kName), args::string(env, guid),
                            args::makeHandle(env, reinterpret_cast<const void*>(call.self->nextHandle++)),
                            args::boolean(env, false)};
    // Defining the five properties in one call saves a Node-API call for each.
    // napi_default_jsproperty makes them writable, enumerable and configurable, as plain
    // assignment would.
    const napi_property_descriptor properties[] = {
        {"isExcluded", nullptr, nullptr, nullptr, nullptr, values[0], napi_default_jsproperty, nullptr},
        {"name", nullptr, nullptr, nullptr, nullptr, values[1], napi_default_jsproperty, nullptr},
        {"guid", nullptr, nullptr, nullptr, nullptr, values[2], napi_default_jsproperty, nullptr},
        {"btGuid", nullptr, nullptr, nullptr, nullptr, values[3], napi_default_jsproperty, nullptr},
        {"eumEnabled", nullptr, nullptr, nullptr, nullptr, values[4], napi_default_jsproperty, nullptr},
    };
    if (!napi::ok(env, napi_define_properties(env, result, 5, properties))) return nullptr;
    return result;
  });
}

// Serves both stopBusinessTransaction and stopExitCall. It checks its one handle and returns
// undefined; the handles are plain numbers with nothing behind them to release.
napi_value stopHandle(napi_env env, napi_callback_info info) {
  return napi::guarded(env, "native exception", [&]() -> napi_value {
    Call<1> call;
    if (!call.read(env, info)) return nullptr;
    const void* handle = nullptr;
    if (!args::check(env, call.argc == 1, "argc == 1", "handle") || !args::checkedHandle(env, call.argv[0], handle)) {
      return nullptr;
    }
    return napi::undefinedValue(env);
  });
}

napi_value startExitCall(napi_env env, napi_callback_info info) {
  return napi::guarded(env, "native exception", [&]() -> napi_value {
    Call<8> call;
    if (!call.read(env, info)) return nullptr;
    const void* transaction = nullptr;
    if (!args::check(env, call.argc == 8, "argc == 8", "arguments") ||
        !args::checkedHandle(env, call.argv[0], transaction)) {
      return nullptr;
    }
    ScratchTexts texts;
    // The text slots do not follow the argument order: arguments 2 and 3 fill slots 0 and 1, and
    // arguments 1, 4 and 5 fill slots 2, 3 and 4.
    if (!args::textIfString(env, call.argv[2], texts[0]) || !args::textIfString(env, call.argv[3], texts[1]) ||
        !args::convertedText(env, call.argv[1], texts[2]) || !args::convertedText(env, call.argv[4], texts[3]) ||
        !args::convertedText(env, call.argv[5], texts[4])) {
      return nullptr;
    }
    bool isArray = false;
    bool useBackendConfig = false;
    std::uint32_t length = 0;
    // The array check has to come before the length, since Node-API reports an error when asked
    // for the length of something else. The last argument must be a real boolean, as
    // napi_get_value_bool does not convert other values.
    if (!napi::ok(env, napi_is_array(env, call.argv[6], &isArray)) || !args::check(env, isArray, "isArray", "array") ||
        !napi::ok(env, napi_get_value_bool(env, call.argv[7], &useBackendConfig)) ||
        !napi::ok(env, napi_get_array_length(env, call.argv[6], &length))) {
      return nullptr;
    }
    std::size_t used = 0;
    // Elements past kArgumentArrayLimit are ignored without an error, which bounds the work for
    // one call. An element within the limit that is not an object ends the call.
    for (std::uint32_t i = 0; i < length && i < kArgumentArrayLimit; ++i) {
      napi_value element = nullptr;
      if (!napi::ok(env, napi_get_element(env, call.argv[6], i, &element)) ||
          !args::check(env, napi::typeOf(env, element) == napi_object, "object", "object")) {
        return nullptr;
      }
      auto& pair = texts.nextPair(used);
      if (!napi::readStringProperty(env, element, "property", pair.first) ||
          !napi::readStringProperty(env, element, "value", pair.second)) {
        return nullptr;
      }
    }
    // On a new instance, a transaction followed by an exit call gets handles 1 and 2.
    return args::makeHandle(env, reinterpret_cast<const void*>(call.self->nextHandle++));
  });
}

// Checks the handle and then returns the same header text whatever the handle is, so the cost is
// the argument check plus making one JavaScript string.
napi_value getCorrelationHeader(napi_env env, napi_callback_info info) {
  return napi::guarded(env, "native exception", [&]() -> napi_value {
    Call<1> call;
    if (!call.read(env, info)) return nullptr;
    const void* handle = nullptr;
    if (!args::check(env, call.argc == 1, "argc == 1", "handle") || !args::handle(env, call.argv[0], handle)) {
      return nullptr;
    }
    return args::string(env, kHeader);
  });
}

// CLOCK_THREAD_CPUTIME_ID of the calling thread, in nanoseconds (a double:
// exact up to 104 days of CPU time).
napi_value threadCpuNs(napi_env env, napi_callback_info) {
  // Seconds and nanoseconds are joined into one number: 2 s and 5 ns give 2000000005.
  timespec now{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) {
    napi_throw_error(env, nullptr, "clock_gettime(CLOCK_THREAD_CPUTIME_ID) failed");
    return nullptr;
  }
  napi_value result = nullptr;
  if (!napi::ok(env, napi_create_double(env, static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec),
                                        &result))) {
    return nullptr;
  }
  return result;
}

// The module data is stored as the environment's instance data, whose finalizer deletes it when
// the environment ends. Each environment that loads the module, such as a worker thread, gets its
// own count and sole instance.
napi_value init(napi_env env, napi_value exports) {
  auto* module = new ModuleData();
  napi_set_instance_data(env, module, [](napi_env, void* d, void*) { delete static_cast<ModuleData*>(d); }, nullptr);
  // Each entry carries the module pointer, which Call::read gets back as callback data. A method
  // added without it would make read() follow a null pointer.
  const napi_property_descriptor methods[] = {
      {"startBusinessTransaction", nullptr, startBusinessTransaction, nullptr, nullptr, nullptr, napi_enumerable, module},
      {"stopBusinessTransaction", nullptr, stopHandle, nullptr, nullptr, nullptr, napi_enumerable, module},
      {"startExitCall", nullptr, startExitCall, nullptr, nullptr, nullptr, napi_enumerable, module},
      {"stopExitCall", nullptr, stopHandle, nullptr, nullptr, nullptr, napi_enumerable, module},
      {"getCorrelationHeader", nullptr, getCorrelationHeader, nullptr, nullptr, nullptr, napi_enumerable, module},
  };
  napi_value constructor = nullptr;
  if (!napi::ok(env, napi_define_class(env, "NodeAgentBaseline", NAPI_AUTO_LENGTH, construct, module,
                                       sizeof(methods) / sizeof(methods[0]), methods, &constructor)) ||
      !napi::ok(env, napi_set_named_property(env, exports, "NodeAgentBaseline", constructor))) {
    return nullptr;
  }
  napi_value clock = nullptr;
  // A plain function on the exports, not a method, so it needs no instance and no module data.
  if (!napi::ok(env, napi_create_function(env, "threadCpuNs", NAPI_AUTO_LENGTH, threadCpuNs, nullptr, &clock)) ||
      !napi::ok(env, napi_set_named_property(env, exports, "threadCpuNs", clock))) {
    return nullptr;
  }
  return exports;
}

}  // namespace
}  // namespace agent
}  // namespace zent

NAPI_MODULE(NODE_GYP_MODULE_NAME, zent::agent::init)
