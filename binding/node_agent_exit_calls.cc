// NodeAgent methods for exit calls. Before initialisation they answer as
// for an unknown handle, after their checks.

#include <cstdint>
#include <string>

#include "app_agent/app_agent.h"
#include "method_call.h"
#include "node_agent_methods.h"

namespace zent {
namespace agent {

namespace {

constexpr const char* kUnknownNative = "unknown native exception";
// What the agent answers for a refused exit call.
const std::string kNoTxDetectHeader = "notxdetect=true";

}  // namespace

napi_value ExitCallMethods::startExitCall(napi_env env, napi_callback_info info) {
  return napi::guarded(env, kUnknownNative, [&]() -> napi_value {
    MethodCall<8> call;
    if (!call.read(env, info)) return nullptr;
    const void* transaction = nullptr;
    if (!args::check(env, call.argc == 8, "argc == 8",
                     "Error: txn, exitType, exitSubType, backendName, category, command, identifyingProperties and "
                     "useBackendConfig must be specified") ||
        !args::checkedHandle(env, call.argv[0], transaction)) {
      return nullptr;
    }
    ScratchTexts texts;
    std::string& exitSubType = texts[0];
    std::string& backendName = texts[1];
    std::string& exitType = texts[2];
    std::string& category = texts[3];
    std::string& command = texts[4];
    if (!args::textIfString(env, call.argv[2], exitSubType) || !args::textIfString(env, call.argv[3], backendName) ||
        !args::convertedText(env, call.argv[1], exitType) || !args::convertedText(env, call.argv[4], category) ||
        !args::convertedText(env, call.argv[5], command)) {
      return nullptr;
    }
    bool isArray = false;
    if (!napi::ok(env, napi_is_array(env, call.argv[6], &isArray)) ||
        !args::check(env, isArray, "isArg5Array == true", "Error: properties must be an Array!")) {
      return nullptr;
    }
    bool useBackendConfig = false;
    if (!napi::ok(env, napi_get_value_bool(env, call.argv[7], &useBackendConfig))) return nullptr;
    // Every identifying property is read and checked before the exit call
    // is created: a created exit call that never starts would hold its
    // transaction's stop for ever.
    std::uint32_t length = 0;
    if (!napi::ok(env, napi_get_array_length(env, call.argv[6], &length))) return nullptr;
    length = args::walkLength(call.agent->currentLogger(), "startExitCall", length);
    std::size_t used = 0;
    for (std::uint32_t i = 0; i < length; ++i) {
      napi_value element = nullptr;
      if (!napi::ok(env, napi_get_element(env, call.argv[6], i, &element)) ||
          !args::check(env, napi::typeOf(env, element) == napi_object, "elementType == napi_object",
                       "properties value must be object")) {
        return nullptr;
      }
      auto& pair = texts.nextPair(used);
      if (!napi::readStringProperty(env, element, "property", pair.first) ||
          !napi::readStringProperty(env, element, "value", pair.second)) {
        return nullptr;
      }
    }
    AppAgent* app = call.app();
    if (app == nullptr) return napi::undefinedValue(env);

    const ExitCallHandle exitCall = app->startExitCall(transaction, exitType, exitSubType, category, backendName,
                                                       useBackendConfig, command, texts.pairs(), used);
    if (exitCall == nullptr) return napi::undefinedValue(env);
    napi_value handle = args::makeHandle(env, exitCall);
    // Without a handle JavaScript could never stop it.
    if (handle == nullptr) app->stopExitCall(exitCall);
    return handle;
  });
}

napi_value ExitCallMethods::stopExitCall(napi_env env, napi_callback_info info) {
  return napi::guarded(env, kUnknownNative, [&]() -> napi_value {
    MethodCall<1> call;
    if (!call.read(env, info)) return nullptr;
    const void* exitCall = nullptr;
    if (!args::check(env, call.argc == 1, "argc == 1", "Error: exit call id must be specified") ||
        !args::checkedHandle(env, call.argv[0], exitCall)) {
      return nullptr;
    }
    if (AppAgent* app = call.app()) app->stopExitCall(exitCall);
    return napi::undefinedValue(env);
  });
}

napi_value ExitCallMethods::getCorrelationHeader(napi_env env, napi_callback_info info) {
  return napi::guarded(env, kUnknownNative, [&]() -> napi_value {
    MethodCall<1> call;
    if (!call.read(env, info)) return nullptr;
    const void* exitCall = nullptr;
    if (!args::check(env, call.argc == 1, "argc == 1", "Error: exit call id must be specified") ||
        !args::handle(env, call.argv[0], exitCall)) {
      return nullptr;
    }
    AppAgent* app = call.app();
    return args::string(env, app != nullptr ? app->getCorrelationHeader(exitCall) : kNoTxDetectHeader);
  });
}

napi_value ExitCallMethods::disableResolutionForExitCall(napi_env env, napi_callback_info info) {
  return napi::guarded(env, kUnknownNative, [&]() -> napi_value {
    MethodCall<1> call;
    if (!call.read(env, info)) return nullptr;
    const void* exitCall = nullptr;
    if (!args::check(env, call.argc == 1, "argc == 1", "Error: exit call id must be specified") ||
        !args::handle(env, call.argv[0], exitCall)) {
      return nullptr;
    }
    if (AppAgent* app = call.app()) app->disableResolutionForExitCall(exitCall);
    return napi::undefinedValue(env);
  });
}

}  // namespace agent
}  // namespace zent
