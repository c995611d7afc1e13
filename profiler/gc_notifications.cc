#include "gc_notifications.h"

#include <uv.h>

#include <cstdint>

#include "js_callback.h"

namespace zent {
namespace profiler {
namespace {

// One finished collection on its way out of the GC: allocated in the epilogue
// hook, carried through the libuv pool (whose work function does nothing) to
// a later loop turn, and freed by the completion callback.
struct GCEpilogueItem {
  uv_work_t request;
  std::int32_t type = 0;
  std::int32_t flags = 0;
  std::uint64_t usedHeapSize = 0;
};

v8::Isolate* gcIsolate = nullptr;
v8::Global<v8::Context> gcContext;
v8::Global<v8::Function> gcFunction;
bool hookRegistered = false;
bool environmentGone = false;

void doNothing(uv_work_t*) {}

void deliver(uv_work_t* request, int /*status*/) {
  GCEpilogueItem* item = static_cast<GCEpilogueItem*>(request->data);
  if (!environmentGone && !gcFunction.IsEmpty()) {
    v8::Isolate* isolate = gcIsolate;
    v8::HandleScope scope(isolate);
    // libuv calls us with no context entered.
    v8::Context::Scope contextScope(gcContext.Get(isolate));
    v8::Local<v8::Value> argv[] = {
        Nan::New(gcTypeName(static_cast<v8::GCType>(item->type))).ToLocalChecked(),
        Nan::New(gcFlagsName(static_cast<v8::GCCallbackFlags>(item->flags))).ToLocalChecked(),
        // A double: heaps above 2 GiB must not wrap.
        Nan::New<v8::Number>(static_cast<double>(item->usedHeapSize)),
    };
    // An exception from the function takes Node.js's course for uncaught
    // exceptions in callbacks; the item is freed all the same.
    callWithAsyncContext(AsyncCallKind::GC_EPILOGUE, gcFunction.Get(isolate), 3, argv);
  }
  delete item;
}

// Runs inside the collection: no JavaScript, no V8 heap allocation.
void onGcEpilogue(v8::Isolate* isolate, v8::GCType type, v8::GCCallbackFlags flags) {
  GCEpilogueItem* item = new GCEpilogueItem();
  item->request.data = item;
  item->type = static_cast<std::int32_t>(type);
  item->flags = static_cast<std::int32_t>(flags);
  v8::HeapStatistics stats;
  isolate->GetHeapStatistics(&stats);
  item->usedHeapSize = stats.used_heap_size();
  if (uv_queue_work(uv_default_loop(), &item->request, doNothing, deliver) != 0) {
    delete item;
  }
}

void onEnvironmentCleanup(void*) {
  environmentGone = true;
  // Collections during the rest of the teardown queue nothing any more.
  if (hookRegistered) {
    hookRegistered = false;
    gcIsolate->RemoveGCEpilogueCallback(onGcEpilogue);
  }
  gcFunction.Reset();
  gcContext.Reset();
}

}  // namespace

void initGcNotifications(v8::Isolate* isolate, v8::Local<v8::Context> context) {
  gcIsolate = isolate;
  gcContext.Reset(isolate, context);
  environmentGone = false;
  node::AddEnvironmentCleanupHook(isolate, onEnvironmentCleanup, nullptr);
}

const char* gcTypeName(v8::GCType type) {
  switch (type) {
    case v8::kGCTypeScavenge:
      return "kGCTypeScavenge";
    case v8::kGCTypeMarkSweepCompact:
      return "kGCTypeMarkSweepCompact";
    case v8::kGCTypeAll:
      return "kGCTypeAll";
    default:
      return "Other";
  }
}

const char* gcFlagsName(v8::GCCallbackFlags flags) {
  return flags == v8::kNoGCCallbackFlags ? "kNoGCCallbackFlags" : "Other";
}

NAN_METHOD(AfterGC) {
  if (info.Length() < 1 || !info[0]->IsFunction()) {
    return;
  }
  gcFunction.Reset(info.GetIsolate(), info[0].As<v8::Function>());
  if (!hookRegistered) {
    hookRegistered = true;
    info.GetIsolate()->AddGCEpilogueCallback(onGcEpilogue, v8::kGCTypeAll);
  }
}

}  // namespace profiler
}  // namespace zent
