// NodeAgent methods for transactions: start, stop, purge, identity and EUM
// fields. Before initialisation the handle-taking ones answer as for an
// unknown handle (they sit in request paths).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app_agent/app_agent.h"
#include "method_call.h"
#include "node_agent_methods.h"

namespace zent {
namespace agent {

namespace {
constexpr const char* kUnknownNative = "unknown native exception";
}  // namespace

napi_value TransactionMethods::stopBusinessTransaction(napi_env env, napi_callback_info info) {
  return napi::guarded(env, kUnknownNative, [&]() -> napi_value {
    MethodCall<1> call;
    if (!call.read(env, info)) return nullptr;
    const void* handle = nullptr;
    if (!args::check(env, call.argc == 1, "argc == 1", "Error: btGuid must be specified") ||
        !args::checkedHandle(env, call.argv[0], handle)) {
      return nullptr;
    }
    if (AppAgent* app = call.app()) app->stopBusinessTransaction(handle);
    return napi::undefinedValue(env);
  });
}

napi_value TransactionMethods::btPurgeChecker(napi_env env, napi_callback_info info) {
  return napi::guarded(env, kUnknownNative, [&]() -> napi_value {
    MethodCall<1> call;
    if (!call.read(env, info)) return nullptr;
    if (AppAgent* app = call.app()) app->btPurgeChecker();
    return napi::undefinedValue(env);
  });
}

napi_value TransactionMethods::getBusinessTransactionGuid(napi_env env, napi_callback_info info) {
  return napi::guarded(env, kUnknownNative, [&]() -> napi_value {
    MethodCall<1> call;
    if (!call.read(env, info)) return nullptr;
    const void* handle = nullptr;
    if (!args::check(env, call.argc == 1, "argc == 1", "Error: transaction context must be specified") ||
        !args::handle(env, call.argv[0], handle)) {
      return nullptr;
    }
    AppAgent* app = call.app();
    return args::string(env, app != nullptr ? app->getBusinessTransactionGuid(handle) : std::string());
  });
}

napi_value TransactionMethods::getBusinessTransactionId(napi_env env, napi_callback_info info) {
  return napi::guarded(env, kUnknownNative, [&]() -> napi_value {
    MethodCall<1> call;
    if (!call.read(env, info)) return nullptr;
    const void* handle = nullptr;
    if (!args::check(env, call.argc == 1, "argc == 1", "Error: txn must be specified") ||
        !args::handle(env, call.argv[0], handle)) {
      return nullptr;
    }
    AppAgent* app = call.app();
    const std::int64_t id = app != nullptr ? app->getBusinessTransactionId(handle) : 0;
    napi_value result = nullptr;
    // The id's low 32 bits.
    if (!napi::ok(env, napi_create_uint32(env, static_cast<std::uint32_t>(static_cast<std::uint64_t>(id)), &result))) {
      return nullptr;
    }
    return result;
  });
}

napi_value TransactionMethods::getEumCookieFields(napi_env env, napi_callback_info info) {
  return napi::guarded(env, kUnknownNative, [&]() -> napi_value {
    MethodCall<2> call;
    if (!call.read(env, info)) return nullptr;
    const void* handle = nullptr;
    bool shortForm = false;
    if (!args::check(env, call.argc == 2, "argc == 2", "Error: transaction context and shortForm must be specified") ||
        !args::handle(env, call.argv[0], handle) || !napi::ok(env, napi_get_value_bool(env, call.argv[1], &shortForm))) {
      return nullptr;
    }
    AppAgent* app = call.app();
    std::vector<std::pair<std::string, std::string>> fields;
    if (app != nullptr) app->getEumCookieFields(handle, shortForm, fields);
    if (fields.empty()) return napi::undefinedValue(env);
    napi_value result = nullptr;
    if (!napi::ok(env, napi_create_object(env, &result))) return nullptr;
    // In list order: a later field of the same name overwrites an earlier one.
    for (const auto& field : fields) {
      napi_value value = args::string(env, field.second);
      if (value == nullptr || !napi::ok(env, napi_set_named_property(env, result, field.first.c_str(), value))) {
        return nullptr;
      }
    }
    return result;
  });
}

}  // namespace agent
}  // namespace zent
