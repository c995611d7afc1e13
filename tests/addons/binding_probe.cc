// A test-only Node-API module over the binding's request-data accessor: each
// call reports its result together with the JavaScript error the binding
// left pending (cleared here). Built beside the addons for the node --test
// suites.

#include <node_api.h>

#include <string>
#include <vector>

#include "js_request_data_accessor.h"
#include "napi_util.h"
#include "probe_outcome.h"
#include "support/capturing_logger.h"

namespace zent {
namespace agent {
namespace {

using probe::outcome;
using probe::text;

napi_value mapObject(napi_env env, const JSRequestDataAccessor::Values& values) {
  napi_value object = nullptr;
  napi_create_object(env, &object);
  for (const auto& entry : values) napi_set_named_property(env, object, entry.first.c_str(), text(env, entry.second));
  return object;
}

// access(request, [[category, name], ...], single): the answers of one
// accessor, in query order, each through the lent form the agent operations
// get: its map call, or with `single` true its single-value call, answered
// as the map that holds what it gives ({} when it gives nothing).
napi_value access(napi_env env, napi_callback_info info) {
  std::size_t argc = 3;
  napi_value argv[3] = {nullptr, nullptr, nullptr};
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  JSRequestDataAccessor accessor(env, argv[0]);
  RequestDataAccessor lent = accessor.lend();
  std::uint32_t count = 0;
  napi_get_array_length(env, argv[1], &count);
  napi_value answers = nullptr;
  napi_create_array(env, &answers);
  std::vector<std::pair<std::string, std::string>> queries;
  for (std::uint32_t i = 0; i < count; ++i) {
    napi_value query = nullptr;
    napi_value category = nullptr;
    napi_value name = nullptr;
    napi_get_element(env, argv[1], i, &query);
    napi_get_element(env, query, 0, &category);
    napi_get_element(env, query, 1, &name);
    std::string categoryText;
    std::string nameText;
    napi::readText(env, category, categoryText);
    napi::readText(env, name, nameText);
    queries.emplace_back(categoryText, nameText);
  }
  bool single = false;
  if (argc > 2) napi_get_value_bool(env, argv[2], &single);
  std::vector<JSRequestDataAccessor::Values> results;
  for (const auto& query : queries) {
    if (!single) {
      results.push_back(lent(query.first.c_str(), query.second.c_str()));
      continue;
    }
    std::string value = "left over";
    JSRequestDataAccessor::Values answer;
    if (lent.value(query.first.c_str(), query.second.c_str(), value)) {
      answer.emplace(query.second, value);
    } else if (!value.empty()) {
      answer.emplace("(not cleared)", value);
    }
    results.push_back(std::move(answer));
  }
  // The answers are built once the reads are over (a pending error blocks
  // further Node-API calls that could run JavaScript).
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  napi_value exception = nullptr;
  if (pending) napi_get_and_clear_last_exception(env, &exception);
  for (std::uint32_t i = 0; i < results.size(); ++i) napi_set_element(env, answers, i, mapObject(env, results[i]));
  if (exception != nullptr) napi_throw(env, exception);
  return outcome(env, answers, nullptr);
}

napi_value initModule(napi_env env, napi_value exports) {
  const napi_property_descriptor methods[] = {
      {"access", nullptr, access, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
  };
  napi_define_properties(env, exports, sizeof(methods) / sizeof(methods[0]), methods);
  return exports;
}

}  // namespace
}  // namespace agent
}  // namespace zent

NAPI_MODULE(NODE_GYP_MODULE_NAME, zent::agent::initModule)
