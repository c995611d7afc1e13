// A test-only Node-API module over the binding's snapshot conversions: each
// call reports the message's bytes together with the JavaScript error the
// binding left pending (cleared here) and the lines it logged. It carries
// its own copy of the protobuf descriptors, so it is not loaded beside
// zent_quabrine. Built beside the addons for the node --test suites.

#include <node_api.h>

#include <string>
#include <vector>

#include "TransactionMonitor.pb.h"
#include "napi_util.h"
#include "snapshot_conversion.h"
#include "probe_outcome.h"
#include "support/capturing_logger.h"

namespace zent {
namespace agent {
namespace {

using probe::outcome;
using probe::text;

template <typename Message>
napi_value serialized(napi_env env, const Message* message) {
  if (message == nullptr) return nullptr;
  const std::string bytes = message->SerializeAsString();
  napi_value buffer = nullptr;
  void* data = nullptr;
  napi_create_buffer_copy(env, bytes.size(), bytes.data(), &data, &buffer);
  return buffer;
}

// convertProcessSnapshot(object) / convertTransactionSnapshot(object): the
// message's bytes, or null.
napi_value processSnapshot(napi_env env, napi_callback_info info) {
  std::size_t argc = 1;
  napi_value argv[1] = {nullptr};
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  testing::CapturingLogger logger;
  auto message = convertProcessSnapshot(env, argv[0], logger);
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  napi_value exception = nullptr;
  if (pending) napi_get_and_clear_last_exception(env, &exception);
  napi_value bytes = serialized(env, message.get());
  if (exception != nullptr) napi_throw(env, exception);
  return outcome(env, bytes, &logger);
}

napi_value transactionSnapshot(napi_env env, napi_callback_info info) {
  std::size_t argc = 1;
  napi_value argv[1] = {nullptr};
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  testing::CapturingLogger logger;
  auto message = convertTransactionSnapshot(env, argv[0], logger);
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  napi_value exception = nullptr;
  if (pending) napi_get_and_clear_last_exception(env, &exception);
  napi_value bytes = serialized(env, message.get());
  if (exception != nullptr) napi_throw(env, exception);
  return outcome(env, bytes, &logger);
}

napi_value initModule(napi_env env, napi_value exports) {
  const napi_property_descriptor methods[] = {
      {"convertProcessSnapshot", nullptr, processSnapshot, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"convertTransactionSnapshot", nullptr, transactionSnapshot, nullptr, nullptr, nullptr, napi_enumerable,
       nullptr},
  };
  napi_define_properties(env, exports, sizeof(methods) / sizeof(methods[0]), methods);
  return exports;
}

}  // namespace
}  // namespace agent
}  // namespace zent

NAPI_MODULE(NODE_GYP_MODULE_NAME, zent::agent::initModule)
