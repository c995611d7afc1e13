/*
 * Presents a native HTTP request to JavaScript as an object with lazy getters and an onComplete
 * method. Creating one makes an instance of the environment's class and wraps a Record in it,
 * which the callbacks unwrap again from `this`. Getters reach the request through the Record's
 * weak pointer and store what they read as own properties, so a repeated read does not need the
 * request any more. onComplete checks its arguments, then the response is delivered at once or
 * held in the environment's deferred queue.
 */
#include "js_http_request.h"

#include <exception>
#include <new>
#include <string>
#include <utility>

#include "agent/http/response_payload.h"
#include "agent/log.h"
#include "environment_data.h"
#include "napi_util.h"

namespace zent {
namespace agent {

namespace {

using http::RequestDestination;
using http::ResponseStatus;

// Finaliser passed to napi_wrap: the Record belongs to its JavaScript object and is freed with it.
void deleteRecord(napi_env, void* data, void*) { delete static_cast<JSHttpRequest::Record*>(data); }

// The class constructor: with `new` it returns `this`; called as a function
// it calls the class with `new` and its first argument.
napi_value construct(napi_env env, napi_callback_info info) {
  napi_value target = nullptr;
  if (!napi::ok(env, napi_get_new_target(env, info, &target))) return nullptr;
  std::size_t argc = 1;
  napi_value argv[1] = {nullptr};
  napi_value self = nullptr;
  if (!napi::ok(env, napi_get_cb_info(env, info, &argc, argv, &self, nullptr))) return nullptr;
  if (target != nullptr) return self;
  EnvironmentData* data = EnvironmentData::of(env);
  if (data == nullptr) return nullptr;
  napi_value cls = nullptr;
  if (!napi::ok(env, napi_get_reference_value(env, data->jsHttpRequestClass, &cls))) return nullptr;
  napi_value instance = nullptr;
  // napi_get_cb_info fills absent arguments with undefined, so argv[0] is valid even for a call
  // without any. The nested constructor call has a new.target and returns `this` above, so this
  // goes one level deep.
  if (!napi::ok(env, napi_new_instance(env, cls, 1, argv, &instance))) return nullptr;
  return instance;
}

// Matches the exact upper-case words and leaves status untouched when it returns false.
bool parseStatus(napi_env env, napi_value value, ResponseStatus& status) {
  if (napi::typeOf(env, value) != napi_string) return false;
  std::string text;
  if (!napi::readText(env, value, text)) return false;
  if (text == "SUCCESS") {
    status = ResponseStatus::SUCCESS;
  } else if (text == "ERROR") {
    status = ResponseStatus::ERROR;
  } else if (text == "ABORTED") {
    status = ResponseStatus::ABORTED;
  } else {
    return false;
  }
  return true;
}

// The record is marked completed in complete(), after all checks have passed, so a call refused
// for a bad argument leaves the request open for a correct one.
napi_value onComplete(napi_env env, napi_callback_info info) {
  return napi::guarded(env, "onComplete failed", [&]() -> napi_value {
    std::size_t argc = 3;
    napi_value argv[3] = {nullptr, nullptr, nullptr};
    napi_value self = nullptr;
    if (!napi::ok(env, napi_get_cb_info(env, info, &argc, argv, &self, nullptr))) return nullptr;
    JSHttpRequest::Record* record = JSHttpRequest::record(env, self);
    if (record == nullptr) return nullptr;
    // A request is completed once: later outcomes are ignored.
    if (record->completed) return napi::undefinedValue(env);
    // napi_get_cb_info has replaced argc with the number of arguments really passed, so four are
    // refused just like two.
    if (argc != 3) {
      napi::throwAssertion(env, "argc == 3", "onComplete requires 3 arguments!");
      return nullptr;
    }
    ResponseStatus status = ResponseStatus::SUCCESS;
    if (!parseStatus(env, argv[0], status)) {
      napi::throwError(env, "Invalid response type!");
      return nullptr;
    }
    std::uint32_t statusCode = 0;
    if (!napi::ok(env, napi_get_value_uint32(env, argv[1], &statusCode))) return nullptr;
    // Accepts 0 and 100 to 999. A negative number wraps in the conversion to uint32, so -1 arrives
    // as 4294967295 and is refused here.
    if (!((statusCode == 0) || ((statusCode > 99) && (statusCode < 1000)))) {
      napi::throwAssertion(env, "(statusCode == 0) || ((statusCode > 99) && (statusCode < 1000))",
                           "Invalid http status code!");
      return nullptr;
    }
    bool isBuffer = false;
    if (!napi::ok(env, napi_is_buffer(env, argv[2], &isBuffer))) return nullptr;
    if (!isBuffer) {
      napi::throwAssertion(env, "isBuffer == true", "Invalid buffer!");
      return nullptr;
    }
    void* data = nullptr;
    std::size_t length = 0;
    if (!napi::ok(env, napi_get_buffer_info(env, argv[2], &data, &length))) return nullptr;
    // data still points into the Buffer's own memory; complete() copies it if the delivery has to
    // wait.
    JSHttpRequest::complete(env, *record, status, static_cast<std::int32_t>(statusCode),
                            static_cast<const char*>(data), length);
    return napi::undefinedValue(env);
  });
}

// The cached value of a getter: the own property when it holds the expected
// type; else null (nothing thrown when it is merely absent).
napi_value cached(napi_env env, napi_value self, const char* name, napi_valuetype expected, bool& failed) {
  // A null result has two meanings, told apart by failed: true when a Node-API call failed, false
  // when the value is absent or of another type and the caller has to produce it.
  failed = false;
  bool has = false;
  napi_value key = nullptr;
  if (!napi::ok(env, napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &key)) ||
      !napi::ok(env, napi_has_own_property(env, self, key, &has))) {
    failed = true;
    return nullptr;
  }
  if (!has) return nullptr;
  napi_value value = nullptr;
  if (!napi::ok(env, napi_get_named_property(env, self, name, &value))) {
    failed = true;
    return nullptr;
  }
  return napi::typeOf(env, value) == expected ? value : nullptr;
}

// napi_default makes the property read-only, non-enumerable and non-configurable, so a script
// cannot replace the cached value and it stays out of Object.keys.
bool cache(napi_env env, napi_value self, const char* name, napi_value value) {
  napi_property_descriptor descriptor = {name, nullptr, nullptr, nullptr, nullptr, value, napi_default, nullptr};
  return napi::ok(env, napi_define_properties(env, self, 1, &descriptor));
}

// The request behind `self`; null after throwing (its record is missing, or
// its slot let it go).
std::shared_ptr<http::Request> requestOf(napi_env env, napi_value self) {
  JSHttpRequest::Record* record = JSHttpRequest::record(env, self);
  if (record == nullptr) return nullptr;
  // The locked pointer keeps the request alive while the getter reads from it.
  std::shared_ptr<http::Request> request = record->request.lock();
  if (!request) napi::throwError(env, "The request no longer exists");
  return request;
}

const char* destinationText(RequestDestination destination) {
  switch (destination) {
    case RequestDestination::CONTROLLER:
      return "CONTROLLER";
    case RequestDestination::ANALYTICS:
      return "ANALYTICS";
  }
  // Covers a value outside the two cases. getType builds a std::string from the result, so it must
  // not be a null pointer.
  return "NONE";
}

// A text getter: cached string, else the request's value, cached and
// returned.
template <typename Read>
napi_value textGetter(napi_env env, napi_callback_info info, const char* cacheName, Read read) {
  return napi::guarded(env, "getter failed", [&]() -> napi_value {
    napi_value self = nullptr;
    if (!napi::ok(env, napi_get_cb_info(env, info, nullptr, nullptr, &self, nullptr))) return nullptr;
    bool failed = false;
    // This tests the handle, not the JavaScript value, so a cached empty string counts as a hit.
    if (napi_value value = cached(env, self, cacheName, napi_string, failed)) return value;
    if (failed) return nullptr;
    std::shared_ptr<http::Request> request = requestOf(env, self);
    if (!request) return nullptr;
    const std::string text = read(*request);
    napi_value value = nullptr;
    if (!napi::ok(env, napi_create_string_utf8(env, text.data(), text.size(), &value))) return nullptr;
    if (!cache(env, self, cacheName, value)) return nullptr;
    return value;
  });
}

napi_value getMethod(napi_env env, napi_callback_info info) {
  return textGetter(env, info, "_zent_method", [](const http::Request& r) { return r.method(); });
}
napi_value getPath(napi_env env, napi_callback_info info) {
  return textGetter(env, info, "_zent_path", [](const http::Request& r) { return r.path(); });
}
napi_value getType(napi_env env, napi_callback_info info) {
  return textGetter(env, info, "_zent_type",
                    [](const http::Request& r) { return std::string(destinationText(r.destination())); });
}
napi_value getContentType(napi_env env, napi_callback_info info) {
  return textGetter(env, info, "_zent_contentType", [](const http::Request& r) { return r.contentType(); });
}

// Deletes one heap-held shared_ptr; the body itself lives on while another owner remains.
void releaseBody(napi_env, void*, void* share) { delete static_cast<std::shared_ptr<const std::string>*>(share); }

// A Buffer over the body itself, which its share keeps alive until the Buffer
// is collected or its environment torn down (the finaliser only drops the
// share, so it may run at any time). `buffer` stays null when the body is
// empty or the runtime refuses external buffers: the caller copies then.
// False after throwing.
//
// The Buffer is writable like any other: the only reader is the agent's own
// delegate, and a request sent again gets a new JSHttpRequest over the same
// body.
bool lendBody(napi_env env, std::shared_ptr<const std::string> body, napi_value& buffer) {
  if (body->empty()) return true;
  // With an exception pending, the creation call below would return before taking over the share,
  // so this leaves before one is allocated.
  bool pending = false;
  if (!napi::ok(env, napi_is_exception_pending(env, &pending)) || pending) return false;
  // The finaliser receives a single raw pointer, so the shared_ptr itself is put on the heap. If
  // that allocation fails, buffer stays null and the caller copies the body instead.
  auto* share = new (std::nothrow) std::shared_ptr<const std::string>(std::move(body));
  if (share == nullptr) return true;
  // body has been moved from, so the text is reached through the share.
  const std::string& text = **share;
  const napi_status status = napi_create_external_buffer(env, text.size(), const_cast<char*>(text.data()),
                                                         releaseBody, share, &buffer);
  if (status == napi_no_external_buffers_allowed) {
    // Refused before the finaliser was taken on.
    delete share;
    buffer = nullptr;
    return true;
  }
  // On any other failure the runtime has already run the finaliser or owns
  // it: the share is not touched here.
  return napi::ok(env, status);
}

// Lends the shared body when it can and copies otherwise. A 5-byte shared body comes back as a
// Buffer over those same bytes; an empty one leaves buffer null, and a Buffer of size 0 is made,
// cached and returned without calling writeBody. A request without a shared body takes the copying
// path too.
napi_value getPostData(napi_env env, napi_callback_info info) {
  return napi::guarded(env, "postData failed", [&]() -> napi_value {
    napi_value self = nullptr;
    if (!napi::ok(env, napi_get_cb_info(env, info, nullptr, nullptr, &self, nullptr))) return nullptr;
    bool failed = false;
    // A Buffer's typeof is "object", hence the expected type.
    if (napi_value value = cached(env, self, "_zent_postDate", napi_object, failed)) return value;
    if (failed) return nullptr;
    std::shared_ptr<http::Request> request = requestOf(env, self);
    if (!request) return nullptr;
    napi_value buffer = nullptr;
    if (std::shared_ptr<const std::string> body = request->sharedBody()) {
      if (!lendBody(env, std::move(body), buffer)) return nullptr;
    }
    if (buffer != nullptr) {
      if (!cache(env, self, "_zent_postDate", buffer)) return nullptr;
      return buffer;
    }
    const std::uint64_t size = request->bodySize();
    void* data = nullptr;
    if (!napi::ok(env, napi_create_buffer(env, static_cast<std::size_t>(size), &data, &buffer))) return nullptr;
    // The property refers to this same Buffer, so the bytes written afterwards show through it.
    // Its memory starts uninitialised, and the content rests on writeBody filling all of size.
    if (!cache(env, self, "_zent_postDate", buffer)) return nullptr;
    if (size > 0) request->writeBody(static_cast<char*>(data));
    return buffer;
  });
}

// The environment's class, defined on first use.
napi_value classOf(napi_env env) {
  EnvironmentData* data = EnvironmentData::of(env);
  if (data == nullptr) return nullptr;
  napi_value cls = nullptr;
  if (data->jsHttpRequestClass != nullptr) {
    if (!napi::ok(env, napi_get_reference_value(env, data->jsHttpRequestClass, &cls))) return nullptr;
    return cls;
  }
  // These become accessors on the prototype, apart from the own properties that hold cached
  // values. The getters have no setter, so assigning to them changes nothing.
  const napi_property_descriptor properties[] = {
      {"onComplete", nullptr, onComplete, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"postData", nullptr, nullptr, getPostData, nullptr, nullptr, napi_enumerable, nullptr},
      {"method", nullptr, nullptr, getMethod, nullptr, nullptr, napi_enumerable, nullptr},
      {"path", nullptr, nullptr, getPath, nullptr, nullptr, napi_enumerable, nullptr},
      {"type", nullptr, nullptr, getType, nullptr, nullptr, napi_enumerable, nullptr},
      {"contentType", nullptr, nullptr, getContentType, nullptr, nullptr, napi_enumerable, nullptr},
  };
  if (!napi::ok(env, napi_define_class(env, "JSHttpRequest", NAPI_AUTO_LENGTH, construct, nullptr,
                                       sizeof(properties) / sizeof(properties[0]), properties, &cls))) {
    return nullptr;
  }
  // Count 1 makes the reference strong: the class survives even when no instance is left, and the
  // lookup above keeps finding it.
  if (!napi::ok(env, napi_create_reference(env, cls, 1, &data->jsHttpRequestClass))) return nullptr;
  return cls;
}

}  // namespace

napi_value JSHttpRequest::create(napi_env env, const std::shared_ptr<http::Request>& request, Logger& logger) {
  napi_value cls = classOf(env);
  if (cls == nullptr) return nullptr;
  napi_value instance = nullptr;
  if (!napi::ok(env, napi_new_instance(env, cls, 0, nullptr, &instance))) return nullptr;
  // The Record is owned here until napi_wrap succeeds. From then on deleteRecord frees it, so the
  // manual delete belongs to the failed wrap alone.
  auto* record = new (std::nothrow) Record(request, logger);
  if (record == nullptr) {
    napi::throwError(env, "out of memory");
    return nullptr;
  }
  if (!napi::ok(env, napi_wrap(env, instance, record, deleteRecord, nullptr, nullptr))) {
    delete record;
    return nullptr;
  }
  return instance;
}

// napi_unwrap fails on an object that create() did not wrap, such as one a script made with `new`,
// and the result is then null.
JSHttpRequest::Record* JSHttpRequest::record(napi_env env, napi_value instance) {
  void* record = nullptr;
  if (!napi::ok(env, napi_unwrap(env, instance, &record))) return nullptr;
  return static_cast<Record*>(record);
}

void JSHttpRequest::complete(napi_env env, Record& record, http::ResponseStatus status, std::int32_t httpStatus,
                             const char* data, std::size_t length) {
  // Set before delivery, so an onComplete arriving while the response is handled or waits in the
  // queue is ignored. The flag is not tested here; that is up to the caller.
  record.completed = true;
  Logger& logger = *record.logger;
  EnvironmentData* environment = EnvironmentData::of(env);
  if (environment == nullptr) return;
  if (environment->deferred.active()) {
    ZENT_LOG(logger, kChannelAgent, LogLevel::TRACE, "Deferring the completion of a request until its send returns");
    // The held call may run after the Record and the Buffer are collected, so it takes its own
    // copy of the weak request pointer and of the bytes. Null data becomes an empty body, because
    // std::string must not be built from a null pointer. The logger is held by reference and must
    // outlive the queue.
    environment->deferred.defer([env, request = record.request, status, httpStatus,
                                 body = std::string(data == nullptr ? "" : data, data == nullptr ? 0 : length),
                                 &logger] {
      napi::runContained(env, logger, "a deferred completion",
                  [&] { http::deliverResponse(request, status, httpStatus, body.data(), body.size(), logger); });
    });
    return;
  }
  // While this scope is open, depth goes from 0 to 1, so a completion made inside deliverResponse
  // finds the queue active and waits. Leaving the scope runs it after this response is done. The
  // held branch opens no scope because the queue stays active while it drains.
  DeferredCalls::Scope answer(environment->deferred, logger);
  http::deliverResponse(record.request, status, httpStatus, data, length, logger);
}

}  // namespace agent
}  // namespace zent
