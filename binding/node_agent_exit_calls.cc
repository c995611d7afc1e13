// NodeAgent methods for exit calls. Before initialisation they answer as
// for an unknown handle, after their checks.

#include <cstdint>
#include <cstring>
#include <string>

#include "app_agent/app_agent.h"
#include "environment_data.h"
#include "method_call.h"
#include "node_agent_methods.h"

namespace zent {
namespace agent {

namespace {

constexpr const char* kUnknownNative = "unknown native exception";
// What the agent answers for a refused exit call.
const std::string kNoTxDetectHeader = "notxdetect=true";

constexpr const char* kElementNotObject = "properties value must be object";

// Reads the identifying properties list[from, count) in one call into
// JavaScript, with the effects of reading them one by one from here: each
// element read once, in order; refused unless typeof gives "object" (null
// refused); then its "property" and its "value" read, each converted with
// the JavaScript String conversion right after its read; every text ends at
// its first NUL. The texts' methods it uses are the ones the script found
// when it was compiled, as the module was loaded (a host's later
// replacements are not called). It
// answers the texts joined with NUL, two per element from `from` on, when
// every element was read; the index of a refused element; or, for an
// element whose two properties both read undefined (an external, which
// typeof calls "object", reads so without effects), the texts so far with
// that element's, its index and the element, for the caller to check its
// type before going on after it.
constexpr const char* kPropertyReaderSource = R"JS((function () {
  var bind = Function.prototype.bind, call = Function.prototype.call;
  var indexOf = bind.call(call, String.prototype.indexOf), slice = bind.call(call, String.prototype.slice);
  var cut = function (text) {
    var nul = indexOf(text, '\0');
    return nul < 0 ? text : slice(text, 0, nul);
  };
  return function (list, from, count) {
    var text = '';
    for (var i = from; i < count; i++) {
      var element = list[i];
      if (typeof element !== 'object' || element === null) return i;
      var property = element.property;
      var name = cut(`${property}`);
      var value = element.value;
      text += (i === from ? '' : '\0') + name + '\0' + cut(`${value}`);
      if (property === undefined && value === undefined) return [text, i, element];
    }
    return text;
  };
})())JS";

// The environment's property reader; null when it could not be had at the
// module's load (the caller reads the properties itself).
napi_value propertyReader(napi_env env, const EnvironmentData& environment) {
  napi_value reader = nullptr;
  if (environment.propertyReader == nullptr ||
      napi_get_reference_value(env, environment.propertyReader, &reader) != napi_ok) {
    return nullptr;
  }
  return reader;
}

// The whole text of a JavaScript string as UTF-8, NUL characters included;
// false after throwing.
bool readWholeText(napi_env env, napi_value value, std::string& out) {
  constexpr std::size_t kFirstRead = 256;
  char first[kFirstRead];
  std::size_t copied = 0;
  if (!napi::ok(env, napi_get_value_string_utf8(env, value, first, kFirstRead, &copied))) return false;
  // Up to three bytes stay unused when a character did not fit.
  if ((kFirstRead - 1) - copied >= 4) {
    out.assign(first, copied);
    return true;
  }
  std::size_t length = 0;
  if (!napi::ok(env, napi_get_value_string_utf8(env, value, nullptr, 0, &length))) return false;
  out.resize(length);
  if (!napi::ok(env, napi_get_value_string_utf8(env, value, &out[0], length + 1, &copied))) return false;
  out.resize(copied);
  return true;
}

// The reader's texts, NUL-separated, as (property, value) pairs.
void appendPairs(const std::string& joined, ScratchTexts& texts, std::size_t& used) {
  const char* at = joined.data();
  const char* const end = at + joined.size();
  while (at <= end) {
    const char* nameEnd = static_cast<const char*>(std::memchr(at, '\0', static_cast<std::size_t>(end - at)));
    if (nameEnd == nullptr) return;
    const char* value = nameEnd + 1;
    const char* valueEnd = static_cast<const char*>(std::memchr(value, '\0', static_cast<std::size_t>(end - value)));
    if (valueEnd == nullptr) valueEnd = end;
    auto& pair = texts.nextPair(used);
    pair.first.assign(at, static_cast<std::size_t>(nameEnd - at));
    pair.second.assign(value, static_cast<std::size_t>(valueEnd - value));
    at = valueEnd + 1;
  }
}

// The identifying properties read one by one from here, when there is no
// reader.
bool readPropertiesOneByOne(napi_env env, napi_value list, std::uint32_t count, ScratchTexts& texts,
                            std::size_t& used) {
  for (std::uint32_t i = 0; i < count; ++i) {
    napi_value element = nullptr;
    if (!napi::ok(env, napi_get_element(env, list, i, &element)) ||
        !args::check(env, napi::typeOf(env, element) == napi_object, "elementType == napi_object",
                     kElementNotObject)) {
      return false;
    }
    auto& pair = texts.nextPair(used);
    if (!napi::readStringProperty(env, element, "property", pair.first) ||
        !napi::readStringProperty(env, element, "value", pair.second)) {
      return false;
    }
  }
  return true;
}

// The identifying properties list[0, count) as (property, value) pairs;
// false after throwing. `joined` is a buffer.
bool readProperties(napi_env env, napi_value list, std::uint32_t count, ScratchTexts& texts, std::size_t& used,
                    std::string& joined) {
  if (count == 0) return true;
  EnvironmentData* environment = EnvironmentData::of(env);
  if (environment == nullptr) return false;
  napi_value reader = propertyReader(env, *environment);
  if (reader == nullptr) return readPropertiesOneByOne(env, list, count, texts, used);
  napi_value receiver = nullptr;
  napi_value end = nullptr;
  if (!napi::ok(env, napi_get_undefined(env, &receiver)) || !napi::ok(env, napi_create_uint32(env, count, &end))) {
    return false;
  }
  std::uint32_t from = 0;
  while (true) {
    napi_value arguments[3] = {list, nullptr, end};
    napi_value answer = nullptr;
    if (!napi::ok(env, napi_create_uint32(env, from, &arguments[1])) ||
        !napi::ok(env, napi_call_function(env, receiver, reader, 3, arguments, &answer))) {
      return false;
    }
    switch (napi::typeOf(env, answer)) {
      case napi_string:
        if (!readWholeText(env, answer, joined)) return false;
        appendPairs(joined, texts, used);
        return true;
      case napi_number:
        return args::check(env, false, "elementType == napi_object", kElementNotObject);
      case napi_object: {
        napi_value text = nullptr;
        napi_value index = nullptr;
        napi_value element = nullptr;
        std::uint32_t at = 0;
        if (!napi::ok(env, napi_get_element(env, answer, 0, &text)) ||
            !napi::ok(env, napi_get_element(env, answer, 1, &index)) ||
            !napi::ok(env, napi_get_element(env, answer, 2, &element)) ||
            !napi::ok(env, napi_get_value_uint32(env, index, &at)) || !readWholeText(env, text, joined) ||
            !args::check(env, napi::typeOf(env, element) == napi_object, "elementType == napi_object",
                         kElementNotObject)) {
          return false;
        }
        appendPairs(joined, texts, used);
        from = at + 1;
        if (from >= count) return true;
        break;
      }
      default:
        // Only a pending exception gets here.
        return false;
    }
  }
}

}  // namespace

void ExitCallMethods::prepare(napi_env env, EnvironmentData& environment) {
  if (environment.propertyReader != nullptr) return;
  napi::compileKeptFunction(env, kPropertyReaderSource, environment.propertyReader);
}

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
    if (!readProperties(env, call.argv[6], length, texts, used, texts[5])) return nullptr;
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
