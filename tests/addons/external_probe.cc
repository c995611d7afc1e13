// A test-only Node-API module that makes external values no agent issued,
// to stand for foreign handles, and reads the native heap in use. It links
// nothing of the agent, so it loads beside zent_quabrine. Built beside the
// addons for the node --test suites.

#include <malloc.h>
#include <node_api.h>

#include <cstddef>
#include <cstdint>

// AddressSanitizer's count, when its runtime is loaded.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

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

// nativeHeapInUse(): the bytes the process's allocator has handed out and
// not taken back. Under AddressSanitizer its own count, since freed memory
// waits in its quarantine; else the C library's.
napi_value nativeHeapInUse(napi_env env, napi_callback_info) {
  double bytes = 0;
  if (&__sanitizer_get_current_allocated_bytes != nullptr) {
    bytes = static_cast<double>(__sanitizer_get_current_allocated_bytes());
  } else {
    const struct mallinfo2 info = mallinfo2();
    bytes = static_cast<double>(info.uordblks) + static_cast<double>(info.hblkhd);
  }
  napi_value result = nullptr;
  napi_create_double(env, bytes, &result);
  return result;
}

napi_value initModule(napi_env env, napi_value exports) {
  const napi_property_descriptor methods[] = {
      {"external", nullptr, external, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"nativeHeapInUse", nullptr, nativeHeapInUse, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
  };
  napi_define_properties(env, exports, 2, methods);
  return exports;
}

}  // namespace

NAPI_MODULE(NODE_GYP_MODULE_NAME, initModule)
