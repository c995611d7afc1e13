// NodeAgent methods for custom metrics and agent events. They need an
// initialised agent: before it they throw after their checks.

#include <cstdint>
#include <map>
#include <string>

#include "app_agent/app_agent.h"
#include "method_call.h"
#include "node_agent_methods.h"

namespace zent {
namespace agent {

namespace {

constexpr const char* kUnknownNative = "unknown native exception";

// A metric handle carries the metric's id with the top bit set: transaction
// and exit-call handles carry serials, which never reach that bit, so no
// handle of one kind is taken for one of the other.
constexpr std::uintptr_t kMetricHandleTag = std::uintptr_t{1} << (sizeof(std::uintptr_t) * 8 - 1);

const void* metricHandleValue(MetricHandle metric) {
  return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(metric) | kMetricHandleTag);
}

// The metric id of a handle; 0 (no metric) for a value that is no metric
// handle.
MetricHandle metricOf(const void* handle) {
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  return (value & kMetricHandleTag) != 0 ? static_cast<MetricHandle>(value & ~kMetricHandleTag) : 0;
}

// addCustomMetric / addMetric: the name and the four settings, each an
// integer when it is a number (else 0), or required to be a number.
napi_value metric(napi_env env, napi_callback_info info, bool strict) {
  MethodCall<5> call;
  if (!call.read(env, info)) return nullptr;
  if (!args::check(env, call.argc == 5, "argc == 5",
                   "Error: name, aggregatorType, timeRollup, clusterRollup and holeHandling must be specified")) {
    return nullptr;
  }
  std::string name;
  if (!napi::readText(env, call.argv[0], name)) return nullptr;
  std::int32_t settings[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    const bool read = strict ? napi::ok(env, napi_get_value_int32(env, call.argv[i + 1], &settings[i]))
                             : args::int32IfNumber(env, call.argv[i + 1], settings[i]);
    if (!read) return nullptr;
  }
  AppAgent* app = call.app();
  if (app == nullptr) {
    napi::throwError(env, kAgentNotInitialized);
    return nullptr;
  }
  // A refused metric still gets a handle: its id 0 reaches no metric.
  const MetricHandle handle = strict ? app->createMetric(name, settings[0], settings[1], settings[2], settings[3])
                                     : app->addCustomMetric(name, settings[0], settings[1], settings[2], settings[3]);
  return args::makeHandle(env, metricHandleValue(handle));
}

}  // namespace

napi_value DataMethods::addCustomMetric(napi_env env, napi_callback_info info) {
  return napi::guarded(env, kUnknownNative, [&]() { return metric(env, info, false); });
}

napi_value DataMethods::addMetric(napi_env env, napi_callback_info info) {
  return napi::guarded(env, kUnknownNative, [&]() { return metric(env, info, true); });
}

napi_value DataMethods::reportMetric(napi_env env, napi_callback_info info) {
  return napi::guarded(env, kUnknownNative, [&]() -> napi_value {
    MethodCall<2> call;
    if (!call.read(env, info)) return nullptr;
    const void* handle = nullptr;
    std::int64_t value = 0;
    if (!args::check(env, call.argc == 2, "argc == 2", "Error: metricId and value must be specified") ||
        !args::handle(env, call.argv[0], handle) || !napi::ok(env, napi_get_value_int64(env, call.argv[1], &value))) {
      return nullptr;
    }
    AppAgent* app = call.app();
    if (app == nullptr) {
      napi::throwError(env, kAgentNotInitialized);
      return nullptr;
    }
    app->reportMetric(metricOf(handle), value);
    return napi::undefinedValue(env);
  });
}

napi_value DataMethods::addEvent(napi_env env, napi_callback_info info) {
  return napi::guarded(env, kUnknownNative, [&]() -> napi_value {
    MethodCall<4> call;
    if (!call.read(env, info)) return nullptr;
    if (!args::check(env, call.argc == 4, "argc == 4", "Error: severity, type and summary must be specified")) {
      return nullptr;
    }
    std::string severity;
    std::string type;
    std::string summary;
    if (!args::convertedText(env, call.argv[0], severity) || !args::convertedText(env, call.argv[1], type) ||
        !args::convertedText(env, call.argv[2], summary)) {
      return nullptr;
    }
    const napi_valuetype detailsType = napi::typeOf(env, call.argv[3]);
    if (!args::check(env, detailsType != napi_undefined && detailsType != napi_null && detailsType == napi_object,
                     "(detailsValueType != napi_undefined && detailsValueType != napi_null && detailsValueType == "
                     "napi_object)",
                     "Error: details must be an Object!")) {
      return nullptr;
    }
    AppAgent* app = call.app();
    if (app == nullptr) {
      napi::throwError(env, kAgentNotInitialized);
      return nullptr;
    }
    // The string-valued properties, inherited ones included.
    napi_value names = nullptr;
    std::uint32_t count = 0;
    if (!napi::ok(env, napi_get_property_names(env, call.argv[3], &names)) ||
        !napi::ok(env, napi_get_array_length(env, names, &count))) {
      return nullptr;
    }
    count = args::walkLength(app->logger(), "addEvent", count);
    std::map<std::string, std::string> details;
    std::string name;
    std::string value;
    for (std::uint32_t i = 0; i < count; ++i) {
      napi_value nameValue = nullptr;
      napi_value propertyValue = nullptr;
      if (!napi::ok(env, napi_get_element(env, names, i, &nameValue)) ||
          !napi::ok(env, napi_get_property(env, call.argv[3], nameValue, &propertyValue))) {
        return nullptr;
      }
      if (napi::typeOf(env, nameValue) != napi_string || napi::typeOf(env, propertyValue) != napi_string) continue;
      if (!napi::readText(env, nameValue, name) || !napi::readText(env, propertyValue, value)) return nullptr;
      details[name] = value;
    }
    app->addEvent(severity, type, summary, details);
    return napi::undefinedValue(env);
  });
}

}  // namespace agent
}  // namespace zent
