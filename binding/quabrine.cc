// The zent_quabrine module: each environment that requires it gets the
// NodeAgent class.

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

}  // namespace
}  // namespace agent
}  // namespace zent

// The exported module-init entry: Node.js calls it in every environment that
// loads the library, the first or a later one (a registration made by a
// static constructor would run only when the library is first mapped, and
// an environment that loads it after the earlier ones ended would find no
// module).
NAPI_MODULE(NODE_GYP_MODULE_NAME, zent::agent::initModule)
