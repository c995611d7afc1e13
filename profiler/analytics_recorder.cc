#include "analytics_recorder.h"

#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "analytics/analytics_event_queue.h"
#include "analytics/analytics_records.h"
#include "js_callback.h"

namespace zent {
namespace profiler {
namespace {

using agent::AnalyticsEventQueue;
using agent::AnalyticsEventSource;
using agent::AnalyticsExitCallRecord;
using agent::AnalyticsHttpData;
using agent::AnalyticsIdentityRecord;
using agent::AnalyticsNameValues;
using agent::AnalyticsTransactionRecord;
using agent::AnalyticsUserData;
using agent::AnalyticsUserDataValue;

// The most list elements one transaction object holds, its seven lists
// together, holes included.
constexpr std::uint32_t kMaxListElements = 10000;

// The property names the recorder reads, interned once.
enum class Key {
  APPLICATION_ID, APPLICATION_NAME, TIER_ID, TIER_NAME, NODE_ID, NODE_NAME,
  REQUEST_EXPERIENCE, CLIENT_REQUEST_GUID, TRANSACTION_NAME, REQUEST_GUID, EVENT_TIMESTAMP,
  ENTRY_POINT, TRANSACTION_TIME, TRANSACTION_ID,
  EXIT_CALLS, EXIT_CALL_TYPE, AVG_RESPONSE_TIME_MILLIS, NUMBER_OF_CALLS, NUMBER_OF_ERRORS,
  TO_ENTITY_ID, TO_ENTITY_TYPE,
  HTTP_DATA, SESSION_OBJECTS, URI_PATH_SEGMENTS, PARAMETERS, HEADERS, COOKIES, SESSION_ID, PRINCIPAL, URL,
  USER_DATA, NAME, VALUE,
  COUNT
};

const char* const kKeyNames[] = {
    "applicationId", "applicationName", "tierId", "tierName", "nodeId", "nodeName",
    "requestExperience", "clientRequestGUID", "transactionName", "requestGUID", "eventTimestamp",
    "entryPoint", "transactionTime", "transactionId",
    "exitCalls", "exitCallType", "avgResponseTimeMillis", "numberOfCalls", "numberOfErrors",
    "toEntityId", "toEntityType",
    "httpData", "sessionObjects", "uriPathSegments", "parameters", "headers", "cookies", "sessionId", "principal", "url",
    "userData", "name", "value",
};
static_assert(sizeof(kKeyNames) / sizeof(kKeyNames[0]) == static_cast<std::size_t>(Key::COUNT),
              "one name per key");

v8::Eternal<v8::String> keys[static_cast<int>(Key::COUNT)];

void initKeys(v8::Isolate* isolate) {
  if (!keys[0].IsEmpty()) {
    return;
  }
  v8::HandleScope scope(isolate);
  for (int i = 0; i < static_cast<int>(Key::COUNT); ++i) {
    keys[i].Set(isolate, v8::String::NewFromUtf8(isolate, kKeyNames[i], v8::NewStringType::kInternalized)
                             .ToLocalChecked());  // short literals: cannot fail
  }
}

// The recorder of the current `initAnalytics`. Calls hold a share of it for
// their whole length, so that a report function or a property getter that
// calls `initAnalytics` cannot free it under them; whatever such a call puts
// back goes to the manager it came from.
class AnalyticsManager {
 public:
  AnalyticsManager(v8::Isolate* isolate, AnalyticsIdentityRecord identity, v8::Local<v8::Value> report)
      : report_(isolate, report), identity_(std::move(identity)) {}

  AnalyticsEventQueue& queue() { return queue_; }
  const AnalyticsIdentityRecord& identity() const { return identity_; }
  v8::Local<v8::Value> report(v8::Isolate* isolate) const { return report_.Get(isolate); }

 private:
  AnalyticsEventQueue queue_;  // never native-SDK
  v8::Global<v8::Value> report_;
  AnalyticsIdentityRecord identity_;
};

// Never destroyed with the process's statics: the manager holds a V8 handle,
// which must go while the isolate lives (the environment cleanup hook).
std::shared_ptr<AnalyticsManager>& currentManager() {
  static auto* current = new std::shared_ptr<AnalyticsManager>();
  return *current;
}

bool cleanupHookAdded = false;

void onEnvironmentCleanup(void*) { currentManager().reset(); }

// Reads a JavaScript object into records. Every read returns false when
// JavaScript threw (a getter, a toString or valueOf) or a budget ran out; the
// exception is then pending and the caller returns at once.
//
// The budgets are per reader, that is per object read: the elements of all
// its lists together (holes included: a sparse array of a huge length would
// keep the thread in the loop for minutes) and the bytes of all its texts (a
// text read once per element that refers to it costs its length each time).
class ObjectReader {
 public:
  ObjectReader(v8::Isolate* isolate, std::uint32_t maxElements, std::size_t maxTextBytes)
      : isolate_(isolate),
        context_(isolate->GetCurrentContext()),
        elementsLeft_(maxElements),
        maxElements_(maxElements),
        textBytesLeft_(maxTextBytes),
        maxTextBytes_(maxTextBytes) {}

  bool get(v8::Local<v8::Object> object, Key key, v8::Local<v8::Value>& value) {
    return object->Get(context_, keys[static_cast<int>(key)].Get(isolate_)).ToLocal(&value);
  }

  // JavaScript string conversion, as UTF-8 (lone surrogates become U+FFFD).
  bool text(v8::Local<v8::Value> value, std::string& out) {
    v8::Local<v8::String> string;
    if (value->IsString()) {
      string = value.As<v8::String>();
    } else if (!value->ToString(context_).ToLocal(&string)) {
      return false;
    }
    // A string of n UTF-16 units takes at least n bytes as UTF-8: the cheap
    // test first, before the length in UTF-8 is counted.
    std::size_t units = static_cast<std::size_t>(string->Length());
    std::size_t bytes = 0;
    if (units > textBytesLeft_ ||
        (bytes = static_cast<std::size_t>(string->Utf8Length(isolate_))) > textBytesLeft_) {
      throwOverBudget("bytes of text", maxTextBytes_);
      return false;
    }
    textBytesLeft_ -= bytes;
    out.resize(bytes);
    string->WriteUtf8(isolate_, out.data(), static_cast<int>(out.size()), nullptr,
                      v8::String::NO_NULL_TERMINATION | v8::String::REPLACE_INVALID_UTF8);
    return true;
  }

  bool text(v8::Local<v8::Object> object, Key key, std::string& out) {
    v8::Local<v8::Value> value;
    return get(object, key, value) && text(value, out);
  }

  // ToUint32: NaN, undefined and other non-numbers give 0.
  bool uint32(v8::Local<v8::Object> object, Key key, std::uint32_t& out) {
    v8::Local<v8::Value> value;
    return get(object, key, value) && value->Uint32Value(context_).To(&out);
  }

  bool truthy(v8::Local<v8::Object> object, Key key, bool& out) {
    v8::Local<v8::Value> value;
    if (!get(object, key, value)) {
      return false;
    }
    out = value->BooleanValue(isolate_);
    return true;
  }

  // Calls `each(element)` for the elements of the array under `key`, in
  // index order; anything but an array counts as an empty one.
  template <typename Each>
  bool forEachElement(v8::Local<v8::Object> object, Key key, Each each) {
    v8::Local<v8::Value> value;
    if (!get(object, key, value)) {
      return false;
    }
    if (!value->IsArray()) {
      return true;
    }
    v8::Local<v8::Array> array = value.As<v8::Array>();
    std::uint32_t length = array->Length();
    if (length > elementsLeft_) {
      throwOverBudget("list elements", maxElements_);
      return false;
    }
    elementsLeft_ -= length;
    for (std::uint32_t i = 0; i < length; ++i) {
      v8::HandleScope scope(isolate_);
      v8::Local<v8::Value> element;
      if (!array->Get(context_, i).ToLocal(&element) || !each(element)) {
        return false;
      }
    }
    return true;
  }

  // A list of {name, value} objects into a map; undefined and null elements
  // are skipped and a later name replaces the earlier value.
  bool nameValues(v8::Local<v8::Object> object, Key key, AnalyticsNameValues& out) {
    return forEachElement(object, key, [&](v8::Local<v8::Value> element) {
      v8::Local<v8::Object> pair;
      std::string name;
      std::string value;
      if (element->IsNullOrUndefined()) {
        return true;
      }
      if (!element->ToObject(context_).ToLocal(&pair) || !text(pair, Key::NAME, name) ||
          !text(pair, Key::VALUE, value)) {
        return false;
      }
      out.insert_or_assign(std::move(name), std::move(value));
      return true;
    });
  }

  // User data: the value's kind is the first that fits of signed 32-bit,
  // unsigned 32-bit, other number, boolean; anything else is its text.
  bool userData(v8::Local<v8::Object> object, AnalyticsUserData& out) {
    return forEachElement(object, Key::USER_DATA, [&](v8::Local<v8::Value> element) {
      v8::Local<v8::Object> entry;
      std::string name;
      v8::Local<v8::Value> value;
      if (element->IsNullOrUndefined()) {
        return true;
      }
      if (!element->ToObject(context_).ToLocal(&entry) || !text(entry, Key::NAME, name) ||
          !get(entry, Key::VALUE, value)) {
        return false;
      }
      AnalyticsUserDataValue typed;
      if (value->IsInt32()) {
        typed = AnalyticsUserDataValue::signedInt(value.As<v8::Int32>()->Value());
      } else if (value->IsUint32()) {
        typed = AnalyticsUserDataValue::unsignedInt(value.As<v8::Uint32>()->Value());
      } else if (value->IsNumber()) {
        typed = AnalyticsUserDataValue::real(value.As<v8::Number>()->Value());
      } else if (value->IsBoolean()) {
        typed = AnalyticsUserDataValue::boolean(value->IsTrue());
      } else {
        std::string textValue;
        if (!text(value, textValue)) {
          return false;
        }
        typed = AnalyticsUserDataValue::text(std::move(textValue));
      }
      out.insert_or_assign(std::move(name), std::move(typed));
      return true;
    });
  }

  bool exitCalls(v8::Local<v8::Object> object, std::vector<AnalyticsExitCallRecord>& out) {
    return forEachElement(object, Key::EXIT_CALLS, [&](v8::Local<v8::Value> element) {
      if (!element->IsObject()) {
        return true;
      }
      v8::Local<v8::Object> call = element.As<v8::Object>();
      AnalyticsExitCallRecord record;
      record.customExitCallDefinitionId = "0";
      if (!text(call, Key::EXIT_CALL_TYPE, record.exitCallType) ||
          !uint32(call, Key::AVG_RESPONSE_TIME_MILLIS, record.avgResponseTimeMillis) ||
          !uint32(call, Key::NUMBER_OF_CALLS, record.numberOfCalls) ||
          !uint32(call, Key::NUMBER_OF_ERRORS, record.numberOfErrors) ||
          !text(call, Key::TO_ENTITY_ID, record.entityId) || !text(call, Key::TO_ENTITY_TYPE, record.entityType)) {
        return false;
      }
      out.push_back(std::move(record));
      return true;
    });
  }

  bool httpData(v8::Local<v8::Object> object, AnalyticsHttpData& out) {
    v8::Local<v8::Value> value;
    if (!get(object, Key::HTTP_DATA, value)) {
      return false;
    }
    v8::Local<v8::Object> http;
    if (value->IsNullOrUndefined()) {
      http = v8::Object::New(isolate_);
    } else if (!value->ToObject(context_).ToLocal(&http)) {
      return false;
    }
    return nameValues(http, Key::SESSION_OBJECTS, out.sessionObjects) &&
           nameValues(http, Key::URI_PATH_SEGMENTS, out.uriPathSegments) &&
           nameValues(http, Key::PARAMETERS, out.parameters) && nameValues(http, Key::HEADERS, out.headers) &&
           nameValues(http, Key::COOKIES, out.cookies) && text(http, Key::SESSION_ID, out.sessionId) &&
           text(http, Key::PRINCIPAL, out.principal) && text(http, Key::URL, out.url);
  }

  v8::Local<v8::Context> context() const { return context_; }

 private:
  static void throwOverBudget(const char* what, std::size_t budget) {
    std::string message = "recordTransaction: the transaction holds more than " + std::to_string(budget) + " " + what;
    Nan::ThrowRangeError(message.c_str());
  }

  v8::Isolate* isolate_;
  v8::Local<v8::Context> context_;
  std::uint32_t elementsLeft_;
  const std::uint32_t maxElements_;
  std::size_t textBytesLeft_;
  const std::size_t maxTextBytes_;
};

// One transaction object as records (its error list is always empty).
struct TransactionRecords {
  AnalyticsTransactionRecord transaction;
  std::vector<AnalyticsExitCallRecord> exitCalls;
  AnalyticsHttpData httpData;
  AnalyticsUserData userData;
};

bool readTransaction(ObjectReader& reader, v8::Local<v8::Object> object, TransactionRecords& records) {
  AnalyticsTransactionRecord& transaction = records.transaction;
  std::uint32_t transactionId = 0;
  bool ok = reader.text(object, Key::REQUEST_EXPERIENCE, transaction.requestExperience) &&
            reader.text(object, Key::CLIENT_REQUEST_GUID, transaction.clientRequestGUID) &&
            reader.text(object, Key::TRANSACTION_NAME, transaction.transactionName) &&
            reader.text(object, Key::REQUEST_GUID, transaction.requestGUID) &&
            reader.text(object, Key::EVENT_TIMESTAMP, transaction.timestamp) &&
            reader.truthy(object, Key::ENTRY_POINT, transaction.entryPoint) &&
            reader.uint32(object, Key::TRANSACTION_TIME, transaction.transactionTime) &&
            reader.uint32(object, Key::TRANSACTION_ID, transactionId) &&
            reader.exitCalls(object, records.exitCalls) && reader.httpData(object, records.httpData) &&
            reader.userData(object, records.userData);
  transaction.transactionId = transactionId;
  return ok;
}

bool readIdentity(ObjectReader& reader, v8::Local<v8::Object> object, AnalyticsIdentityRecord& identity) {
  return reader.text(object, Key::APPLICATION_ID, identity.applicationId) &&
         reader.text(object, Key::APPLICATION_NAME, identity.application) &&
         reader.text(object, Key::TIER_ID, identity.tierId) && reader.text(object, Key::TIER_NAME, identity.tier) &&
         reader.text(object, Key::NODE_ID, identity.nodeId) && reader.text(object, Key::NODE_NAME, identity.node);
}

// No C++ exception leaves an exported function: one that escapes the body
// (memory exhausted) becomes a JavaScript error.
template <typename Body>
void guarded(Body body) {
  try {
    body();
  } catch (const std::exception& e) {
    Nan::ThrowError(e.what());
  } catch (...) {
    Nan::ThrowError("unexpected native failure in the analytics recorder");
  }
}

}  // namespace

NAN_METHOD(InitAnalytics) {
  guarded([&] {
    v8::Isolate* isolate = info.GetIsolate();
    if (info[0]->IsNullOrUndefined()) {
      return;
    }
    initKeys(isolate);
    if (!cleanupHookAdded) {
      node::AddEnvironmentCleanupHook(isolate, onEnvironmentCleanup, nullptr);
      cleanupHookAdded = true;
    }
    // The identity holds no lists; its texts are the agent's own settings.
    ObjectReader reader(isolate, 0, std::numeric_limits<std::size_t>::max());
    v8::Local<v8::Object> object;
    AnalyticsIdentityRecord identity;
    if (!info[0]->ToObject(reader.context()).ToLocal(&object) || !readIdentity(reader, object, identity)) {
      return;
    }
    currentManager() = std::make_shared<AnalyticsManager>(isolate, std::move(identity), info[1]);
  });
}

NAN_METHOD(EnableAnalytics) {
  const std::shared_ptr<AnalyticsManager>& manager = currentManager();
  if (manager) {
    manager->queue().setEnabled(info[0]->IsTrue());
  }
}

NAN_METHOD(RecordTransaction) {
  guarded([&] {
    std::shared_ptr<AnalyticsManager> manager = currentManager();
    // A disabled recorder queues nothing, so it reads nothing either: no
    // getter runs and no list is walked.
    if (!manager || !manager->queue().enabled() || info[0]->IsNullOrUndefined()) {
      return;
    }
    // Texts beyond the queue's whole bound make an event the queue would not
    // keep.
    ObjectReader reader(info.GetIsolate(), kMaxListElements, manager->queue().maxPendingBytes());
    v8::Local<v8::Object> object;
    TransactionRecords records;
    if (!info[0]->ToObject(reader.context()).ToLocal(&object) || !readTransaction(reader, object, records)) {
      return;
    }
    static const std::vector<agent::AnalyticsErrorRecord> noErrors;
    manager->queue().queueEvent(AnalyticsEventSource{records.transaction, noErrors, records.exitCalls,
                                                     manager->identity(), records.httpData, records.userData});
  });
}

NAN_METHOD(ReportTransactions) {
  guarded([&] {
    std::shared_ptr<AnalyticsManager> manager = currentManager();
    if (!manager || manager->queue().empty()) {
      return;
    }
    v8::Isolate* isolate = info.GetIsolate();
    v8::Local<v8::Value> report = manager->report(isolate);
    if (!report->IsFunction()) {
      Nan::ThrowTypeError("reportTransactions: the report function given to initAnalytics is not a function");
      return;
    }
    std::deque<std::string> events = manager->queue().takePending();
    v8::Local<v8::String> batch;
    {
      std::string text;
      AnalyticsEventQueue::joinBatch(events, text);
      if (!Nan::New(text).ToLocal(&batch)) {
        manager->queue().putBack(std::move(events));
        Nan::ThrowRangeError("reportTransactions: the analytics batch is too long for a JavaScript string");
        return;
      }
    }
    v8::TryCatch tryCatch(isolate);
    v8::Local<v8::Value> argv[] = {batch};
    if (callPlain(report.As<v8::Function>(), 1, argv).IsEmpty()) {
      manager->queue().putBack(std::move(events));
      tryCatch.ReThrow();
    }
  });
}

}  // namespace profiler
}  // namespace zent
