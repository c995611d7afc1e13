// A test-only Node-API module that makes external values no agent issued,
// to stand for foreign handles. It links nothing of the agent, so it loads
// beside zent_quabrine. Built beside the addons for the node --test suites.

#include <node_api.h>

#include <cstdint>

namespace {

// external(number): an external value carrying the number, as a handle
// that no agent issued.
napi_value external(napi_env env, napi_callback_info info) {
  std::size_t argc = 1;
  napi_value argv[1] = {nullptr};
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  std::int64_t value = 0;
  napi_get_value_int64(env, argv[0], &value);
  napi_value result = nullptr;
  napi_create_external(env, reinterpret_cast<void*>(static_cast<std::intptr_t>(value)), nullptr, nullptr, &result);
  return result;
}

napi_value initModule(napi_env env, napi_value exports) {
  const napi_property_descriptor method = {"external", nullptr, external, nullptr, nullptr, nullptr, napi_enumerable,
                                           nullptr};
  napi_define_properties(env, exports, 1, &method);
  return exports;
}

}  // namespace

NAPI_MODULE(NODE_GYP_MODULE_NAME, initModule)
