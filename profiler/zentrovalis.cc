// The profiling addon: registration and the table of exported functions.
//
// The module is not context-aware: Node.js loads it once, on the main thread,
// and refuses it in worker threads. Its state (loop hooks, GC hook, CPU
// profiler) is process-wide and lives until the process ends.

#include <nan.h>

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

NAN_MODULE_INIT(init) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  initAsyncCallNames(isolate);
  initGcNotifications(isolate, Nan::GetCurrentContext());

  exportFunction(target, "time", Time);
  exportFunction(target, "cpuTime", CpuTime);
  exportFunction(target, "afterGC", AfterGC);
  exportFunction(target, "startV8Profiler", StartV8Profiler);
  exportFunction(target, "stopV8Profiler", StopV8Profiler);
  exportFunction(target, "getEventLoopInfo", GetEventLoopInfo);
  exportFunction(target, "resetEventLoopInfo", ResetEventLoopInfo);
  exportFunction(target, "getV8HeapSnapshot", GetV8HeapSnapshot);
  exportFunction(target, "isObjectTrackingSupported", IsObjectTrackingSupported);
  exportFunction(target, "startTrackingHeapObjects", StartTrackingHeapObjects);
  exportFunction(target, "stopTrackingHeapObjects", StopTrackingHeapObjects);
  exportFunction(target, "takeHeapSnapshot", TakeHeapSnapshot);

  startEventLoopHooks();
  initCpuProfiler(isolate);
}

}  // namespace
}  // namespace profiler
}  // namespace zent

NODE_MODULE(zentrovalis, zent::profiler::init)
