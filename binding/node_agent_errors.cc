// NodeAgent methods that report errors on transactions and exit calls.
// Handles are read without a type check. Before initialisation they answer
// as for an unknown handle, after their checks and reads.

#include <cstdint>
#include <string>
#include <vector>

#include "app_agent/app_agent.h"
#include "app_agent/diagnostics/stack_frame.h"
#include "method_call.h"
#include "node_agent_methods.h"

namespace zent {
namespace agent {

namespace {

// Carries error reports from JavaScript to the AppAgent. Each method runs inside napi::guarded,
// reads its call, checks the argument count and then converts the arguments it needs, giving up
// with nullptr at the first step that fails. The two methods that take a stack trace share
// readStackFrames, which turns its elements into StackFrame values. What is left goes to the
// AppAgent in one call, and JavaScript gets undefined whether or not anything was reported.
// Nothing is kept here between calls.
constexpr const char* kUnknownNative = "unknown native exception";

// The frames of trace.elements when it is an array (`isArray` tells):
// elements that are not objects are skipped; klass, method and fileName are
// texts, lineNumber an integer when it is a number. False after throwing.
bool readStackFrames(napi_env env, Logger& logger, const char* method, napi_value trace,
                     std::vector<StackFrame>& frames, bool& isArray) {
  napi_value elements = nullptr;
  isArray = false;
  if (!napi::getProperty(env, trace, "elements", elements) ||
      !napi::ok(env, napi_is_array(env, elements, &isArray))) {
    return false;
  }
  // Success with no frames: callers must test isArray as well as the result, since a trace without
  // an array throws nothing.
  if (!isArray) return true;
  std::uint32_t length = 0;
  if (!napi::ok(env, napi_get_array_length(env, elements, &length))) return false;
  // The answer of walkLength replaces the array's own length, so the reservation and the loop
  // share one bound.
  length = args::walkLength(logger, method, length);
  frames.reserve(length);
  for (std::uint32_t i = 0; i < length; ++i) {
    napi_value element = nullptr;
    if (!napi::ok(env, napi_get_element(env, elements, i, &element))) return false;
    // Skipped elements leave no gap: [frame, 5, null, frame] gives two frames, in their original
    // order. Null has its own value type, so it is skipped too.
    if (napi::typeOf(env, element) != napi_object) continue;
    StackFrame frame;
    napi_value klass = nullptr;
    napi_value methodName = nullptr;
    napi_value fileName = nullptr;
    napi_value lineNumber = nullptr;
    // The chain stops at the first failure, and each property is converted before the next is
    // read, because a getter can run JavaScript and throw. One bad field ends the whole walk, and
    // callers then drop the frames gathered so far.
    if (!napi::getProperty(env, element, "klass", klass) || !napi::readText(env, klass, frame.className) ||
        !napi::getProperty(env, element, "method", methodName) ||
        !napi::readText(env, methodName, frame.methodName) || !napi::getProperty(env, element, "fileName", fileName) ||
        !napi::readText(env, fileName, frame.fileName) || !napi::getProperty(env, element, "lineNumber", lineNumber) ||
        !args::int32IfNumber(env, lineNumber, frame.lineNumber)) {
      return false;
    }
    frames.push_back(std::move(frame));
  }
  return true;
}

}  // namespace

napi_value ErrorMethods::addErrorToTransaction(napi_env env, napi_callback_info info) {
  return napi::guarded(env, kUnknownNative, [&]() -> napi_value {
    MethodCall<5> call;
    if (!call.read(env, info)) return nullptr;
    const void* handle = nullptr;
    std::string name;
    std::string message;
    // Stays 0 when the argument is not a number: the string "500" is accepted and reported as code
    // 0.
    std::int32_t code = 0;
    // The count comes first in the chain, so no argument is converted in a call of the wrong size.
    if (!args::check(env, call.argc >= 4 && call.argc <= 5, "argc >= 4 && argc <= 5",
                     "Error: Transaction guid, error name, error message, errorCode, and optional stack trace "
                     "expected") ||
        !args::handle(env, call.argv[0], handle) || !napi::readText(env, call.argv[1], name) ||
        !napi::readText(env, call.argv[2], message) || !args::int32IfNumber(env, call.argv[3], code)) {
      return nullptr;
    }
    AppAgent* app = call.app();
    if (call.argc == 4) {
      if (app != nullptr) app->addErrorToTransaction(handle, name, message, code, true, true);
      return napi::undefinedValue(env);
    }
    // The choice rests on the argument count, not on the value: an explicit undefined or null in
    // fifth place makes argc 5 and throws here instead of reporting without a trace.
    if (napi::typeOf(env, call.argv[4]) != napi_object) {
      napi::throwError(env, "Expected stack trace as Object for optional fifth argument");
      return nullptr;
    }
    std::vector<StackFrame> frames;
    bool isArray = false;
    // currentLogger works before initialisation too, when there is no agent to ask for one. An
    // empty elements array still counts as an array, so the error is then reported with no frames.
    if (!readStackFrames(env, call.agent->currentLogger(), "addErrorToTransaction", call.argv[4], frames, isArray)) {
      return nullptr;
    }
    // A trace without an array of elements reports nothing.
    if (isArray && app != nullptr) app->addErrorToTransaction(handle, name, message, frames, code, true);
    return napi::undefinedValue(env);
  });
}

napi_value ErrorMethods::addErrorToExitCall(napi_env env, napi_callback_info info) {
  return napi::guarded(env, kUnknownNative, [&]() -> napi_value {
    MethodCall<3> call;
    if (!call.read(env, info)) return nullptr;
    const void* handle = nullptr;
    std::string name;
    std::string message;
    if (!args::check(env, call.argc == 3, "argc == 3", "Error: ExitCall guid, error name and error message expected") ||
        !args::handle(env, call.argv[0], handle) || !napi::readText(env, call.argv[1], name) ||
        !napi::readText(env, call.argv[2], message)) {
      return nullptr;
    }
    // A null agent is no error here: the arguments have been checked by now, and the call just
    // reports nothing.
    if (AppAgent* app = call.app()) app->addErrorToExitCall(handle, name, message, true);
    return napi::undefinedValue(env);
  });
}

napi_value ErrorMethods::addHttpErrorToExitCall(napi_env env, napi_callback_info info) {
  return napi::guarded(env, kUnknownNative, [&]() -> napi_value {
    MethodCall<4> call;
    if (!call.read(env, info)) return nullptr;
    const void* handle = nullptr;
    std::string name;
    std::string message;
    std::int32_t code = 0;
    if (!args::check(env, call.argc == 4, "argc == 4",
                     "Error: ExitCall guid, error name, error message and error code expected") ||
        !args::handle(env, call.argv[0], handle) || !napi::readText(env, call.argv[1], name) ||
        !napi::readText(env, call.argv[2], message) || !args::int32IfNumber(env, call.argv[3], code)) {
      return nullptr;
    }
    if (AppAgent* app = call.app()) app->addHttpErrorToExitCall(handle, name, message, code, true);
    return napi::undefinedValue(env);
  });
}

napi_value ErrorMethods::addErrorWithStackTraceToExitCall(napi_env env, napi_callback_info info) {
  return napi::guarded(env, kUnknownNative, [&]() -> napi_value {
    MethodCall<4> call;
    if (!call.read(env, info)) return nullptr;
    const void* handle = nullptr;
    std::string message;
    if (!args::check(env, call.argc >= 3 && call.argc <= 4, "argc >= 3 && argc <= 4",
                     "Error: ExitCall guid, error message, and stack trace data expected with optional status code") ||
        !args::handle(env, call.argv[0], handle) || !napi::readText(env, call.argv[1], message)) {
      return nullptr;
    }
    // An array passes this test, being an object, but a bare list of frames normally has no
    // "elements" property, so it ends in undefined with nothing reported.
    if (napi::typeOf(env, call.argv[2]) != napi_object) {
      napi::throwError(env, "Object expected as third parameter");
      return nullptr;
    }
    std::int32_t status = 0;
    std::vector<StackFrame> frames;
    bool isArray = false;
    // The trace is read before the status, and the status is converted even when the trace holds
    // no array, so a failure in either still throws.
    if (!readStackFrames(env, call.agent->currentLogger(), "addErrorWithStackTraceToExitCall", call.argv[2], frames,
                         isArray) ||
        (call.argc == 4 && !args::int32IfNumber(env, call.argv[3], status))) {
      return nullptr;
    }
    AppAgent* app = call.app();
    if (!isArray || app == nullptr) return napi::undefinedValue(env);
    // The argument count picks the overload, so an omitted status is not passed on as 0. A fourth
    // argument that is not a number, undefined included, does go on as status 0.
    if (call.argc == 4) {
      app->addErrorWithStackTraceToExitCall(handle, message, frames, status, true);
    } else {
      app->addErrorWithStackTraceToExitCall(handle, message, frames, true);
    }
    return napi::undefinedValue(env);
  });
}

}  // namespace agent
}  // namespace zent
