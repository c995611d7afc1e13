// The profiling addon: registration and the table of exported functions.
//
// The module's state (loop hooks on the default loop, GC hook, CPU profiler)
// is process-wide, belongs to the main thread and lives until the process
// ends. Node.js finds the module through its exported initialiser, which it
// calls at every load on any thread, so the initialisation itself refuses
// every thread but the main one: set up from a worker, the hooks would race
// the main loop and outlive the worker's isolate. (A registration made by a
// static constructor would run only when the library is mapped: after a
// refused load that left it mapped, as a library with unique symbols stays,
// the main thread could not load the module any more.)

#include <nan.h>
#include <uv.h>

#include "analytics_recorder.h"
#include "clocks.h"
#include "cpu_profile_walk.h"
#include "event_loop_counters.h"
#include "gc_notifications.h"
#include "heap_profiling.h"
#include "js_callback.h"

namespace zent {
namespace profiler {
namespace {

void exportFunction(v8::Local<v8::Object> exports, const char* name, Nan::FunctionCallback fn) {
  v8::Local<v8::String> exportedName = Nan::New(name).ToLocalChecked();
  v8::Local<v8::FunctionTemplate> tmpl = Nan::New<v8::FunctionTemplate>(fn);
  tmpl->SetClassName(exportedName);
  Nan::Set(exports, exportedName, Nan::GetFunction(tmpl).ToLocalChecked());
}

v8::Isolate* owner = nullptr;

NAN_MODULE_INIT(init) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  if (node::GetCurrentEventLoop(isolate) != uv_default_loop() || (owner != nullptr && owner != isolate)) {
    Nan::ThrowError("zentrovalis can only be loaded on the main thread");
    return;
  }
  bool first = owner == nullptr;
  owner = isolate;
  if (first) {
    initAsyncCallNames(isolate);
    initGcNotifications(isolate, Nan::GetCurrentContext());
  }

  exportFunction(target, "time", Time);
  exportFunction(target, "cpuTime", CpuTime);
  exportFunction(target, "afterGC", AfterGC);
  exportFunction(target, "startV8Profiler", StartV8Profiler);
  exportFunction(target, "stopV8Profiler", StopV8Profiler);
  exportFunction(target, "getEventLoopInfo", GetEventLoopInfo);
  exportFunction(target, "resetEventLoopInfo", ResetEventLoopInfo);
  exportFunction(target, "getV8HeapSnapshot", GetV8HeapSnapshot);
  exportFunction(target, "isObjectTrackingSupported", IsObjectTrackingSupported);
  exportFunction(target, "initAnalytics", InitAnalytics);
  exportFunction(target, "enableAnalytics", EnableAnalytics);
  exportFunction(target, "recordTransaction", RecordTransaction);
  exportFunction(target, "reportTransactions", ReportTransactions);
  exportFunction(target, "startTrackingHeapObjects", StartTrackingHeapObjects);
  exportFunction(target, "stopTrackingHeapObjects", StopTrackingHeapObjects);
  exportFunction(target, "takeHeapSnapshot", TakeHeapSnapshot);

  if (first) {
    startEventLoopHooks();
    initCpuProfiler(isolate);
  }
}

}  // namespace
}  // namespace profiler
}  // namespace zent

NAN_MODULE_WORKER_ENABLED(zentrovalis, zent::profiler::init)
