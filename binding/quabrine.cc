// The zent_quabrine module: registered with Node-API when the library is
// loaded; each environment that requires it gets the NodeAgent class.

#include <node_api.h>

#include "napi_util.h"
#include "node_agent.h"

namespace zent {
namespace agent {
namespace {

napi_value initModule(napi_env env, napi_value exports) {
  napi_value constructor = NodeAgent::defineClass(env);
  if (constructor == nullptr) return nullptr;
  const napi_property_descriptor exported = {"NodeAgent", nullptr, nullptr, nullptr, nullptr,
                                             constructor, napi_enumerable, nullptr};
  if (!napi::ok(env, napi_define_properties(env, exports, 1, &exported))) return nullptr;
  return exports;
}

napi_module moduleRecord = {
    1,  // nm_version
    0,  // nm_flags
    __FILE__,
    initModule,
    "zent_quabrine",
    nullptr,
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace
}  // namespace agent
}  // namespace zent

extern "C" __attribute__((constructor, visibility("default"))) void _register_zent_quabrine_() {
  napi_module_register(&zent::agent::moduleRecord);
}
