// NodeAgent methods for transactions: start, stop, purge, identity and EUM
// fields. Before initialisation the handle-taking ones answer as for an
// unknown handle (they sit in request paths).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "agent/log.h"
#include "analytics/analytics_records.h"
#include "app_agent/app_agent.h"
#include "environment_data.h"
#include "js_request_data_accessor.h"
#include "method_call.h"
#include "node_agent_methods.h"

namespace zent {
namespace agent {

namespace {
constexpr const char* kUnknownNative = "unknown native exception";

// A started transaction's result: an object literal, so the object is made
// with its final shape at once. Its properties are what
// napi_default_jsproperty defines (writable, enumerable, configurable), in
// this order.
constexpr const char* kStartResultSource =
    "(function (isExcluded, name, guid, btGuid, eumEnabled) {\n"
    "  return { isExcluded: isExcluded, name: name, guid: guid, btGuid: btGuid, eumEnabled: eumEnabled };\n"
    "})";
// Sizes the value array for both routes in startResult, so it has to equal the maker's parameter
// count and the number of property descriptors. A sixth property means changing the source text,
// the descriptors and this number together.
constexpr std::size_t kStartResultValues = 5;

// The environment's result maker, compiled on first use; null when it
// cannot be had (nothing thrown: the caller defines the properties itself).
napi_value startResultMaker(napi_env env, EnvironmentData& environment) {
  // The left side is tested first, so compilation is attempted only while the environment holds no
  // reference; later starts reuse the kept function.
  if (environment.startResultMaker == nullptr &&
      !napi::compileKeptFunction(env, kStartResultSource, environment.startResultMaker)) {
    return nullptr;
  }
  napi_value maker = nullptr;
  // The status is compared directly instead of going through napi::ok, so a failure here raises no
  // exception and startResult can still build the object property by property.
  if (napi_get_reference_value(env, environment.startResultMaker, &maker) != napi_ok) return nullptr;
  return maker;
}

// The result object of a started transaction over its five values; null
// after throwing.
napi_value startResult(napi_env env, EnvironmentData& environment, napi_value (&values)[kStartResultValues]) {
  napi_value result = nullptr;
  // Once a maker is in hand, a failed call is final. Falling through to the descriptors would make
  // further Node-API calls with an exception pending, so null goes back to the caller, which drops
  // the transaction.
  if (napi_value maker = startResultMaker(env, environment)) {
    napi_value receiver = nullptr;
    if (!napi::ok(env, napi_get_undefined(env, &receiver)) ||
        !napi::ok(env, napi_call_function(env, receiver, maker, kStartResultValues, values, &result))) {
      return nullptr;
    }
    return result;
  }
  // The fallback reads `values` by position, in the same order as the maker's parameters.
  // Reordering one without the other would, for example, put the handle under "guid" on one route
  // only.
  const napi_property_descriptor properties[] = {
      {"isExcluded", nullptr, nullptr, nullptr, nullptr, values[0], napi_default_jsproperty, nullptr},
      {"name", nullptr, nullptr, nullptr, nullptr, values[1], napi_default_jsproperty, nullptr},
      {"guid", nullptr, nullptr, nullptr, nullptr, values[2], napi_default_jsproperty, nullptr},
      {"btGuid", nullptr, nullptr, nullptr, nullptr, values[3], napi_default_jsproperty, nullptr},
      {"eumEnabled", nullptr, nullptr, nullptr, nullptr, values[4], napi_default_jsproperty, nullptr},
  };
  if (!napi::ok(env, napi_create_object(env, &result)) ||
      !napi::ok(env, napi_define_properties(env, result, kStartResultValues, properties))) {
    return nullptr;
  }
  return result;
}

}  // namespace

napi_value TransactionMethods::startBusinessTransaction(napi_env env, napi_callback_info info) {
  return napi::guarded(env, kUnknownNative, [&]() -> napi_value {
    MethodCall<5> call;
    if (!call.read(env, info)) return nullptr;
    if (!args::check(env, call.argc == 5, "argc == 5",
                     "Error: entrypointType, optionalName, correlation header, request and isHttpRequest must be "
                     "specified")) {
      return nullptr;
    }
    ScratchTexts texts;
    std::string& entryPointType = texts[0];
    std::string& optionalName = texts[1];
    std::string& header = texts[2];
    // The chain stops at the first conversion that fails, so nothing more is asked of Node-API
    // once an exception is pending.
    if (!args::convertedText(env, call.argv[0], entryPointType) ||
        !args::convertedText(env, call.argv[1], optionalName) || !args::convertedText(env, call.argv[2], header)) {
      return nullptr;
    }
    napi_value request = call.argv[3];
    // Undefined, null, a primitive or even a function is replaced by a fresh empty object, so the
    // accessor below has an object to read from whatever the caller passed.
    if (napi::typeOf(env, request) != napi_object && !napi::ok(env, napi_create_object(env, &request))) {
      return nullptr;
    }
    bool isHttpRequest = false;
    if (!args::boolIfBoolean(env, call.argv[4], isHttpRequest)) return nullptr;
    // The agent is looked up only after the arguments have been checked. A malformed call
    // therefore throws even before initialisation, while a well-formed one quietly gets undefined.
    AppAgent* app = call.app();
    // Before initialisation nothing can start: as refused.
    if (app == nullptr) return napi::undefinedValue(env);
    EnvironmentData* environment = EnvironmentData::of(env);
    if (environment == nullptr) return nullptr;
    // The request's getters run JavaScript, which may complete a host request
    // or ask for the configuration: what that delivers (a configuration
    // answer among it) waits until this method is done with the rules and
    // data gatherers it walks.
    DeferredCalls::Scope held(environment->deferred, app->logger());
    // One accessor serves both the naming step and the analytics step at the end. Being declared
    // after `held`, it is destroyed first, so deferred calls are still held back while it goes
    // away.
    JSRequestDataAccessor accessor(env, request);
    ZENT_LOG(app->logger(), kChannelAgent, LogLevel::TRACE, "Incoming correlation header \"%1%\"",
             outsideText(header));
    bool excluded = false;
    bool eumEnabled = false;
    // Points either at the caller's text or at `named`. Both live until the method returns, so the
    // choice costs no copy and the pointer stays valid for the start call and the result.
    const std::string* name = &optionalName;
    std::string named;
    // The request is consulted for a name only when the caller gave none and the agent wants local
    // naming for this header. With optionalName "checkout" the branch is skipped, so `excluded`
    // and `eumEnabled` both stay false and the start goes ahead under "checkout".
    if (optionalName.empty() && app->needsLocalNaming(header)) {
      named = app->nameBusinessTransaction(entryPointType, accessor.lend(), excluded, eumEnabled);
      name = &named;
      // A read of the request failed: nothing is started.
      if (napi::exceptionPending(env)) return nullptr;
    }
    // An excluded request gets an object holding isExcluded alone. No transaction has been started
    // at this point, so there is no GUID or handle to report and nothing for the caller to stop
    // later.
    if (excluded) {
      napi_value result = nullptr;
      napi_value yes = args::boolean(env, true);
      if (yes == nullptr || !napi::ok(env, napi_create_object(env, &result)) ||
          !napi::ok(env, napi_set_named_property(env, result, "isExcluded", yes))) {
        return nullptr;
      }
      return result;
    }
    const TransactionHandle handle = app->startBusinessTransaction(*name, entryPointType, header);
    // A null handle is a refusal, not an error: the caller sees undefined and no exception. It has
    // to be told apart from the excluded case, which returns an object.
    if (handle == nullptr) return napi::undefinedValue(env);
    // From here on a failure drops the new context: its handle cannot reach
    // JavaScript.
    auto dropped = [&]() -> napi_value {
      app->dropBusinessTransaction(handle);
      return nullptr;
    };
    // The flag can be true only if the naming step set it. The same local variable also fills the
    // result's eumEnabled, so a start with a given name reports false.
    if (eumEnabled) app->setEumEnabled(handle, true);
    // Read before anything can run JavaScript.
    const std::string& guid = app->getBusinessTransactionGuid(handle);
    // The initialisers run left to right and follow the order startResult expects. The GUID is
    // turned into a JavaScript value here, before the request's getters can run in the analytics
    // step.
    napi_value values[kStartResultValues] = {args::boolean(env, false), args::string(env, *name),
                                             args::string(env, guid), args::makeHandle(env, handle),
                                             args::boolean(env, eumEnabled)};
    for (napi_value value : values) {
      if (value == nullptr) return dropped();
    }
    napi_value result = startResult(env, *environment, values);
    if (result == nullptr) return dropped();
    // Reading the request may run getters that throw, so this comes last and is checked
    // separately. On a throw the finished result is discarded along with the context; otherwise
    // JavaScript would hold a btGuid for a dropped transaction.
    if (isHttpRequest) {
      app->addAnalyticsHttpData(handle, accessor.lend());
      if (napi::exceptionPending(env)) return dropped();
    }
    return result;
  });
}

napi_value TransactionMethods::stopBusinessTransaction(napi_env env, napi_callback_info info) {
  return napi::guarded(env, kUnknownNative, [&]() -> napi_value {
    MethodCall<1> call;
    if (!call.read(env, info)) return nullptr;
    const void* handle = nullptr;
    // The count is tested before argv[0] is looked at, and both must pass before the agent is
    // touched.
    if (!args::check(env, call.argc == 1, "argc == 1", "Error: btGuid must be specified") ||
        !args::checkedHandle(env, call.argv[0], handle)) {
      return nullptr;
    }
    if (AppAgent* app = call.app()) app->stopBusinessTransaction(handle);
    return napi::undefinedValue(env);
  });
}

// Takes an array of {name, value} objects and passes them to the agent one by one. It is not
// all-or-nothing: if the third element throws while being read, the first two have already been
// added and stay.
napi_value TransactionMethods::addAnalyticsUserData(napi_env env, napi_callback_info info) {
  return napi::guarded(env, kUnknownNative, [&]() -> napi_value {
    MethodCall<2> call;
    if (!call.read(env, info)) return nullptr;
    const void* handle = nullptr;
    if (!args::check(env, call.argc == 2, "argc == 2", "Error: txn, userData must be specified") ||
        !args::checkedHandle(env, call.argv[0], handle) ||
        !args::check(env, napi::typeOf(env, call.argv[1]) == napi_object, "valueType1 == napi_object",
                     "userData must be an Object!")) {
      return nullptr;
    }
    // Arrays also report the type napi_object, so the check above admits both kinds: [] carries
    // on, {a: 1} yields undefined, and null or a string has already thrown.
    bool isArray = false;
    if (!napi::ok(env, napi_is_array(env, call.argv[1], &isArray))) return nullptr;
    AppAgent* app = call.app();
    // Any other object stands for no data.
    if (!isArray || app == nullptr) return napi::undefinedValue(env);
    std::uint32_t length = 0;
    if (!napi::ok(env, napi_get_array_length(env, call.argv[1], &length))) return nullptr;
    // The bound is fixed before the walk. A getter that shortens the array midway only leaves
    // undefined elements, which the loop skips, and elements appended meanwhile are not visited.
    length = args::walkLength(app->logger(), "addAnalyticsUserData", length);
    // Kept outside the loop so that their storage can be reused from one element to the next.
    std::string name;
    std::string text;
    for (std::uint32_t i = 0; i < length; ++i) {
      napi_value element = nullptr;
      if (!napi::ok(env, napi_get_element(env, call.argv[1], i, &element))) return nullptr;
      // Holes, null, primitives and functions are passed over without an error, and the remaining
      // elements are still processed.
      if (napi::typeOf(env, element) != napi_object) continue;
      napi_value nameValue = nullptr;
      napi_value value = nullptr;
      if (!napi::getProperty(env, element, "name", nameValue) || !napi::readText(env, nameValue, name) ||
          !napi::getProperty(env, element, "value", value)) {
        return nullptr;
      }
      AnalyticsUserDataValue data;
      switch (napi::typeOf(env, value)) {
        case napi_number: {
          // Cut to an integer, then held as a floating-point value.
          std::int64_t number = 0;
          // The fraction is dropped towards zero, so 3.9 is recorded as 3.0 and -3.9 as -3.0. NaN
          // and the infinities come out as 0.
          if (!napi::ok(env, napi_get_value_int64(env, value, &number))) return nullptr;
          data = AnalyticsUserDataValue::real(static_cast<double>(number));
          break;
        }
        case napi_boolean: {
          bool flag = false;
          if (!napi::ok(env, napi_get_value_bool(env, value, &flag))) return nullptr;
          data = AnalyticsUserDataValue::boolean(flag);
          break;
        }
        // Strings land here, and so do null, undefined and objects, which are recorded as text.
        default:
          if (!args::convertedText(env, value, text)) return nullptr;
          data = AnalyticsUserDataValue::text(text);
          break;
      }
      app->addAnalyticsUserData(handle, name, data);
    }
    return napi::undefinedValue(env);
  });
}

napi_value TransactionMethods::btPurgeChecker(napi_env env, napi_callback_info info) {
  return napi::guarded(env, kUnknownNative, [&]() -> napi_value {
    MethodCall<1> call;
    if (!call.read(env, info)) return nullptr;
    // No argument is required, and without an agent the call does nothing.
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
    // The empty string in the other arm makes the whole conditional a temporary std::string, which
    // lives until args::string has returned. Without an agent the answer is an empty string, not
    // undefined.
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
    // JavaScript receives only part of this 64-bit value, so ids that differ by a multiple of
    // 4294967296 look the same: 4294967298 comes out as 2, and -1 as 4294967295. Without an agent
    // the answer is 0.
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
    // napi_get_value_bool does not coerce, so a shortForm of 1 or "true" fails the call instead of
    // counting as true.
    if (!args::check(env, call.argc == 2, "argc == 2", "Error: transaction context and shortForm must be specified") ||
        !args::handle(env, call.argv[0], handle) || !napi::ok(env, napi_get_value_bool(env, call.argv[1], &shortForm))) {
      return nullptr;
    }
    AppAgent* app = call.app();
    std::vector<std::pair<std::string, std::string>> fields;
    if (app != nullptr) app->getEumCookieFields(handle, shortForm, fields);
    // A missing agent and an agent that supplied no fields give the same answer, so callers get
    // either undefined or an object with at least one field.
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
