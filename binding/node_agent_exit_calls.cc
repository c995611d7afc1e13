// NodeAgent methods for exit calls. Before initialisation they answer as
// for an unknown handle, after their checks.

#include <cstdint>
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

// Reads an identifying property's element in one call: its property, then
// its value, each got and converted with the JavaScript String conversion
// (undefined gives "undefined"), as "<property's length in UTF-16
// units>:<property><value>".
constexpr const char* kPairReaderSource =
    "(function (element) {\n"
    "  var property = `${element.property}`;\n"
    "  var value = `${element.value}`;\n"
    "  return `${property.length}:${property}${value}`;\n"
    "})";

// UTF-16 units as UTF-8 into `out`, up to the first NUL; an unpaired
// surrogate becomes U+FFFD (as Node-API's UTF-8 reads write it).
void assignUtf8(const char16_t* units, std::size_t count, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t c = units[i];
    if (c == 0) return;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    }
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The element's property and value as texts (UTF-8, each up to its first
// NUL) through the pair reader; false after throwing.
bool readPair(napi_env env, napi_value reader, napi_value element, std::pair<std::string, std::string>& pair) {
  napi_value receiver = nullptr;
  napi_value joined = nullptr;
  if (!napi::ok(env, napi_get_undefined(env, &receiver)) ||
      !napi::ok(env, napi_call_function(env, receiver, reader, 1, &element, &joined))) {
    return false;
  }
  // Most pairs fit a buffer on the stack; a longer one is measured and read
  // whole.
  constexpr std::size_t kFirstRead = 256;
  char16_t first[kFirstRead];
  std::u16string whole;
  const char16_t* units = first;
  std::size_t count = 0;
  if (!napi::ok(env, napi_get_value_string_utf16(env, joined, first, kFirstRead, &count))) return false;
  if (count + 1 == kFirstRead) {
    if (!napi::ok(env, napi_get_value_string_utf16(env, joined, nullptr, 0, &count))) return false;
    whole.resize(count);
    if (!napi::ok(env, napi_get_value_string_utf16(env, joined, &whole[0], count + 1, &count))) return false;
    units = whole.data();
  }
  std::size_t length = 0;
  std::size_t i = 0;
  while (i < count && units[i] >= u'0' && units[i] <= u'9') {
    length = length * 10 + static_cast<std::size_t>(units[i] - u'0');
    ++i;
  }
  // The reader's own format: a malformed one cannot come from it.
  if (i == count || units[i] != u':' || length > count - i - 1) {
    napi::throwError(env, "unexpected identifying property pair");
    return false;
  }
  ++i;
  assignUtf8(units + i, length, pair.first);
  assignUtf8(units + i + length, count - i - length, pair.second);
  return true;
}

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
    // The pairs are read by a small JavaScript function where the
    // environment has it: one call instead of two property reads.
    napi_value reader = nullptr;
    if (length > 0) {
      EnvironmentData* environment = EnvironmentData::of(env);
      if (environment == nullptr) return nullptr;
      reader = environment->propertyPairReader.get(env, kPairReaderSource);
    }
    std::size_t used = 0;
    for (std::uint32_t i = 0; i < length; ++i) {
      napi_value element = nullptr;
      if (!napi::ok(env, napi_get_element(env, call.argv[6], i, &element)) ||
          !args::check(env, napi::typeOf(env, element) == napi_object, "elementType == napi_object",
                       "properties value must be object")) {
        return nullptr;
      }
      auto& pair = texts.nextPair(used);
      if (reader != nullptr) {
        if (!readPair(env, reader, element, pair)) return nullptr;
      } else if (!napi::readStringProperty(env, element, "property", pair.first) ||
                 !napi::readStringProperty(env, element, "value", pair.second)) {
        return nullptr;
      }
    }
    AppAgent* app = call.app();
    if (app == nullptr) return napi::undefinedValue(env);

    const ExitCallHandle exitCall =
        app->createExitCall(transaction, exitType, exitSubType, category, backendName, useBackendConfig);
    if (exitCall == nullptr) return napi::undefinedValue(env);
    app->setExitCallDetails(exitCall, command);
    for (std::size_t i = 0; i < used; ++i) app->addIdentifyingProperty(exitCall, texts.pair(i).first, texts.pair(i).second);
    app->startExitCall(exitCall);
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
