// A test-only Node-API module that drives the binding's two HTTP roads with
// requests of fixed attributes, as the agent's request slots would: the host
// road (NodeHTTPDelegate, JSHttpRequest, JSPendingHTTPRequest) and the native
// road (the native http::Client reporting through ResponseCarrier). It also
// raises delegate callbacks through DelegateCaller and NodeDelegate, and
// journals what reaches the requests. Built beside the addons for the node
// --test suites.

#include <node_api.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/http/analytics_info.h"
#include "agent/http/controller_info.h"
#include "agent/http/request.h"
#include "app_agent/http/http_client.h"
#include "agent_wrapper.h"
#include "delegate_caller.h"
#include "napi_util.h"
#include "node_delegate.h"
#include "node_http_delegate.h"
#include "response_carrier.h"
#include "support/capturing_logger.h"

namespace zent {
namespace agent {
namespace {

using http::RequestDestination;
using http::ResponseStatus;

struct Completion {
  int id;
  ResponseStatus status;
  std::int32_t httpStatus;
  std::string body;
};

struct Road;

// A request of fixed attributes that journals its completions on its road.
class ProbeRequest : public http::Request {
 public:
  ProbeRequest(Road& road, int id, std::string name, std::string method, std::string path, std::string contentType,
               RequestDestination destination, std::string body, std::string raiseOnAnswer)
      : road_(road),
        id_(id),
        name_(std::move(name)),
        method_(std::move(method)),
        path_(std::move(path)),
        contentType_(std::move(contentType)),
        destination_(destination),
        body_(std::move(body)),
        raiseOnAnswer_(std::move(raiseOnAnswer)) {}

  const std::string& name() const override { return name_; }
  RequestDestination destination() const override { return destination_; }
  const std::string& method() const override { return method_; }
  const std::string& path() const override { return path_; }
  const std::string& contentType() const override { return contentType_; }
  std::uint64_t bodySize() const override { return body_.size(); }
  void writeBody(char* buffer) const override { std::copy(body_.begin(), body_.end(), buffer); }
  void handleResponse(ResponseStatus status, std::int32_t httpStatus, const char* data,
                      std::uint64_t length) override;

 private:
  Road& road_;
  const int id_;
  const std::string name_, method_, path_, contentType_;
  const RequestDestination destination_;
  const std::string body_;
  // A delegate callback raised while the answer is handled ("" for none).
  const std::string raiseOnAnswer_;
};

// The delegate's owner as a NodeAgent would be, journaling what the
// delegate asks of it. The contexts are plain numbers, never dereferenced.
class JournalingOwner : public NodeDelegate::Owner {
 public:
  explicit JournalingOwner(std::vector<std::string>& journal) : journal_(journal) {}
  std::string businessTransactionGuid(BusinessTransactionContext* context) override {
    journal_.push_back("guid " + number(context));
    return "guid-" + number(context);
  }
  void dropBusinessTransaction(BusinessTransactionContext* context) override {
    journal_.push_back("drop " + number(context));
  }

 private:
  static std::string number(BusinessTransactionContext* context) {
    return std::to_string(reinterpret_cast<std::uintptr_t>(context));
  }
  std::vector<std::string>& journal_;
};

// One host road over a JavaScript object whose "jsDelegate" is the delegate,
// with the slots of the requests it sent.
struct Road {
  Road(napi_env env, napi_value agentObject) : wrapper(env, agentObject), caller(wrapper, env, logger) {}

  testing::CapturingLogger logger;
  AgentWrapper wrapper;
  DelegateCaller caller;
  // The native road's response delegate; empty on the host road.
  std::unique_ptr<CarriedResponseDelegate> responses;
  std::unique_ptr<HTTPDelegate> transport;
  const std::thread::id jsThread = std::this_thread::get_id();
  struct Slot {
    std::shared_ptr<http::Request> request;
    std::shared_ptr<http::PendingRequest> pending;
  };
  std::map<int, Slot> slots;
  std::vector<std::string> journal;
  std::vector<Completion> completions;
  // The agent's callbacks as a NodeAgent raises them, made on first use.
  JournalingOwner owner{journal};
  std::unique_ptr<NodeDelegate> nodeDelegate;
  int nextId = 1;
};

void ProbeRequest::handleResponse(ResponseStatus status, std::int32_t httpStatus, const char* data,
                                  std::uint64_t length) {
  road_.journal.push_back("complete " + std::to_string(id_));
  if (std::this_thread::get_id() != road_.jsThread) road_.journal.push_back("off the JavaScript thread");
  road_.completions.push_back({id_, status, httpStatus, std::string(data == nullptr ? "" : data, length)});
  if (!raiseOnAnswer_.empty()) {
    road_.caller.call(raiseOnAnswer_.c_str());
    road_.journal.push_back("answered " + std::to_string(id_));
  }
}

Road* roadOf(napi_env env, napi_value value) {
  void* road = nullptr;
  if (!napi::ok(env, napi_get_value_external(env, value, &road))) return nullptr;
  return static_cast<Road*>(road);
}

std::string textProperty(napi_env env, napi_value object, const char* name, const char* fallback) {
  napi_value value = nullptr;
  if (napi_get_named_property(env, object, name, &value) != napi_ok || napi::typeOf(env, value) != napi_string) {
    return fallback;
  }
  std::string text;
  napi::readText(env, value, text);
  return text;
}

napi_value fromInt(napi_env env, std::int64_t v) {
  napi_value out = nullptr;
  napi_create_int64(env, v, &out);
  return out;
}

napi_value fromBool(napi_env env, bool v) {
  napi_value out = nullptr;
  napi_get_boolean(env, v, &out);
  return out;
}

napi_value fromText(napi_env env, const std::string& text) {
  napi_value out = nullptr;
  napi_create_string_utf8(env, text.data(), text.size(), &out);
  return out;
}

// open(agentObject) -> road
napi_value open(napi_env env, napi_callback_info info) {
  std::size_t argc = 1;
  napi_value argv[1];
  if (!napi::ok(env, napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr))) return nullptr;
  auto* road = new Road(env, argv[0]);
  road->transport = std::make_unique<NodeHTTPDelegate>(road->wrapper, ControllerInfo{}, AnalyticsInfo{}, env,
                                                       road->logger);
  napi_value external = nullptr;
  // Closed explicitly by the suites; one left open is leaked on purpose (its
  // references belong to the environment, which may be going away).
  if (!napi::ok(env, napi_create_external(env, road, nullptr, nullptr, &external))) return nullptr;
  return external;
}

std::int32_t intProperty(napi_env env, napi_value object, const char* name) {
  napi_value value = nullptr;
  std::int32_t result = 0;
  if (napi_get_named_property(env, object, name, &value) == napi_ok) napi_get_value_int32(env, value, &result);
  return result;
}

// openNative(agentObject, controllerInfo, analyticsInfo) -> road: the native
// client over the environment's carrier. Never freed (close does nothing):
// the client's worker threads may report to it at any time.
napi_value openNative(napi_env env, napi_callback_info info) {
  std::size_t argc = 3;
  napi_value argv[3];
  if (!napi::ok(env, napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr))) return nullptr;
  auto* road = new Road(env, argv[0]);
  std::shared_ptr<ResponseCarrier> carrier = ResponseCarrier::of(env, road->logger);
  if (!carrier) return nullptr;
  ControllerInfo controller;
  controller.host = textProperty(env, argv[1], "host", "127.0.0.1");
  controller.port = intProperty(env, argv[1], "port");
  controller.accountName = textProperty(env, argv[1], "accountName", "");
  controller.accountKey = textProperty(env, argv[1], "accountKey", "");
  AnalyticsInfo analytics;
  analytics.host = textProperty(env, argv[2], "host", "127.0.0.1");
  analytics.port = intProperty(env, argv[2], "port");
  road->responses = std::make_unique<CarriedResponseDelegate>(carrier, road->logger);
  road->transport = std::make_unique<http::Client>(*road->responses, controller, analytics, road->logger);
  napi_value external = nullptr;
  if (!napi::ok(env, napi_create_external(env, road, nullptr, nullptr, &external))) return nullptr;
  return external;
}

// close(road): drops every slot, then the road (a native road stays).
napi_value close(napi_env env, napi_callback_info info) {
  std::size_t argc = 1;
  napi_value argv[1];
  if (!napi::ok(env, napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr))) return nullptr;
  Road* road = roadOf(env, argv[0]);
  if (road == nullptr) return nullptr;
  if (road->responses) return napi::undefinedValue(env);
  road->slots.clear();
  delete road;
  return napi::undefinedValue(env);
}

// send(road, {name, method, path, contentType, type, body, raiseOnAnswer})
// -> {id, pending} (type "ANALYTICS" for the analytics destination, "BOGUS"
// for an unknown one, else the controller; raiseOnAnswer names a delegate
// callback that the request's completion raises).
napi_value send(napi_env env, napi_callback_info info) {
  std::size_t argc = 2;
  napi_value argv[2];
  if (!napi::ok(env, napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr))) return nullptr;
  Road* road = roadOf(env, argv[0]);
  if (road == nullptr) return nullptr;
  const std::string type = textProperty(env, argv[1], "type", "CONTROLLER");
  RequestDestination destination = RequestDestination::CONTROLLER;
  if (type == "ANALYTICS") destination = RequestDestination::ANALYTICS;
  if (type == "BOGUS") destination = static_cast<RequestDestination>(7);
  const int id = road->nextId++;
  auto request = std::make_shared<ProbeRequest>(
      *road, id, textProperty(env, argv[1], "name", "Test data"), textProperty(env, argv[1], "method", "POST"),
      textProperty(env, argv[1], "path", "/"), textProperty(env, argv[1], "contentType", "application/x-protobuf"),
      destination, textProperty(env, argv[1], "body", ""), textProperty(env, argv[1], "raiseOnAnswer", ""));
  road->slots[id].request = request;
  std::shared_ptr<http::PendingRequest> pending = road->transport->sendRequest(request);
  road->journal.push_back("sent " + std::to_string(id));
  const bool hasPending = pending != nullptr;
  auto slot = road->slots.find(id);
  if (slot != road->slots.end()) slot->second.pending = std::move(pending);
  napi_value result = nullptr;
  napi_create_object(env, &result);
  napi_set_named_property(env, result, "id", fromInt(env, id));
  napi_set_named_property(env, result, "pending", fromBool(env, hasPending));
  return result;
}

// cancel(road, id) -> whether a pending request was there to cancel
napi_value cancel(napi_env env, napi_callback_info info) {
  std::size_t argc = 2;
  napi_value argv[2];
  if (!napi::ok(env, napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr))) return nullptr;
  Road* road = roadOf(env, argv[0]);
  if (road == nullptr) return nullptr;
  std::int32_t id = 0;
  napi_get_value_int32(env, argv[1], &id);
  auto slot = road->slots.find(id);
  if (slot == road->slots.end() || !slot->second.pending) return fromBool(env, false);
  std::shared_ptr<http::PendingRequest> pending = slot->second.pending;
  pending->cancel();
  return fromBool(env, true);
}

// release(road, id): the slot lets its request and pending request go.
napi_value release(napi_env env, napi_callback_info info) {
  std::size_t argc = 2;
  napi_value argv[2];
  if (!napi::ok(env, napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr))) return nullptr;
  Road* road = roadOf(env, argv[0]);
  if (road == nullptr) return nullptr;
  std::int32_t id = 0;
  napi_get_value_int32(env, argv[1], &id);
  road->slots.erase(id);
  return napi::undefinedValue(env);
}

// raise(road, name[, argument]) -> "CALLED", "SKIPPED", "FAILED" or
// "DEFERRED" (a number argument goes as a 64-bit integer, a string as text)
napi_value raise(napi_env env, napi_callback_info info) {
  std::size_t argc = 3;
  napi_value argv[3];
  if (!napi::ok(env, napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr))) return nullptr;
  Road* road = roadOf(env, argv[0]);
  if (road == nullptr) return nullptr;
  std::string name;
  napi::readText(env, argv[1], name);
  DelegateCaller::Outcome outcome = DelegateCaller::Outcome::SKIPPED;
  const napi_valuetype type = argc > 2 ? napi::typeOf(env, argv[2]) : napi_undefined;
  if (type == napi_number) {
    std::int64_t value = 0;
    napi_get_value_int64(env, argv[2], &value);
    outcome = road->caller.call(name.c_str(), value);
  } else if (type == napi_string) {
    std::string text;
    napi::readText(env, argv[2], text);
    outcome = road->caller.call(name.c_str(), text);
  } else {
    outcome = road->caller.call(name.c_str());
  }
  static const char* const kNames[] = {"CALLED", "SKIPPED", "FAILED", "DEFERRED"};
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  if (pending) return nullptr;
  return fromText(env, kNames[static_cast<int>(outcome)]);
}

// dropped(road, n): the purge gave up the context numbered n; NodeDelegate
// reports it to JavaScript. The delegate's exception stays pending (thrown).
napi_value dropped(napi_env env, napi_callback_info info) {
  std::size_t argc = 2;
  napi_value argv[2];
  if (!napi::ok(env, napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr))) return nullptr;
  Road* road = roadOf(env, argv[0]);
  if (road == nullptr) return nullptr;
  std::int64_t number = 0;
  if (!napi::ok(env, napi_get_value_int64(env, argv[1], &number))) return nullptr;
  if (!road->nodeDelegate) {
    road->nodeDelegate = std::make_unique<NodeDelegate>(road->owner, road->wrapper, env, road->logger, nullptr);
  }
  road->nodeDelegate->businessTransactionDropped(
      reinterpret_cast<BusinessTransactionContext*>(static_cast<std::uintptr_t>(number)));
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  return pending ? nullptr : napi::undefinedValue(env);
}

// journal(road) -> ["sent 1", "complete 1", ...]
napi_value journal(napi_env env, napi_callback_info info) {
  std::size_t argc = 1;
  napi_value argv[1];
  if (!napi::ok(env, napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr))) return nullptr;
  Road* road = roadOf(env, argv[0]);
  if (road == nullptr) return nullptr;
  napi_value list = nullptr;
  napi_create_array(env, &list);
  for (std::size_t i = 0; i < road->journal.size(); ++i) {
    napi_set_element(env, list, static_cast<std::uint32_t>(i), fromText(env, road->journal[i]));
  }
  return list;
}

// completions(road) -> [{id, status, httpStatus, body}]
napi_value completions(napi_env env, napi_callback_info info) {
  std::size_t argc = 1;
  napi_value argv[1];
  if (!napi::ok(env, napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr))) return nullptr;
  Road* road = roadOf(env, argv[0]);
  if (road == nullptr) return nullptr;
  napi_value list = nullptr;
  napi_create_array(env, &list);
  for (std::size_t i = 0; i < road->completions.size(); ++i) {
    const Completion& c = road->completions[i];
    napi_value item = nullptr;
    napi_create_object(env, &item);
    napi_set_named_property(env, item, "id", fromInt(env, c.id));
    napi_set_named_property(env, item, "status", fromInt(env, static_cast<std::int64_t>(c.status)));
    napi_set_named_property(env, item, "httpStatus", fromInt(env, c.httpStatus));
    napi_set_named_property(env, item, "body", fromText(env, c.body));
    napi_set_element(env, list, static_cast<std::uint32_t>(i), item);
  }
  return list;
}

// logLines(road) -> [{channel, level, text}]
napi_value logLines(napi_env env, napi_callback_info info) {
  std::size_t argc = 1;
  napi_value argv[1];
  if (!napi::ok(env, napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr))) return nullptr;
  Road* road = roadOf(env, argv[0]);
  if (road == nullptr) return nullptr;
  const auto lines = road->logger.lines();
  napi_value list = nullptr;
  napi_create_array(env, &list);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    napi_value item = nullptr;
    napi_create_object(env, &item);
    napi_set_named_property(env, item, "channel", fromText(env, lines[i].channel));
    napi_set_named_property(env, item, "level", fromInt(env, static_cast<std::int64_t>(lines[i].level)));
    napi_set_named_property(env, item, "text", fromText(env, lines[i].text));
    napi_set_element(env, list, static_cast<std::uint32_t>(i), item);
  }
  return list;
}

napi_value init(napi_env env, napi_value exports) {
  const napi_property_descriptor functions[] = {
      {"open", nullptr, open, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"openNative", nullptr, openNative, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"close", nullptr, close, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"send", nullptr, send, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"cancel", nullptr, cancel, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"release", nullptr, release, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"raise", nullptr, raise, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"dropped", nullptr, dropped, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"journal", nullptr, journal, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"completions", nullptr, completions, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"logLines", nullptr, logLines, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
  };
  if (!napi::ok(env, napi_define_properties(env, exports, sizeof(functions) / sizeof(functions[0]), functions))) {
    return nullptr;
  }
  return exports;
}

}  // namespace
}  // namespace agent
}  // namespace zent

NAPI_MODULE(NODE_GYP_MODULE_NAME, zent::agent::init)
