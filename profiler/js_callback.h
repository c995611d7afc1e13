#pragma once

#include <nan.h>

namespace zent {
namespace profiler {

// The kinds of async context the module opens around its calls into
// JavaScript. Each call gets its own resource: a new empty object, named
// "zent:native:" + kind, with trigger id -1.
enum class AsyncCallKind { GC_EPILOGUE, SKIP_NODE, EMIT_NODE, HEAP_SUMMARY };

// Creates the interned resource names once, on the JavaScript thread at load.
void initAsyncCallNames(v8::Isolate* isolate);

// Calls `fn` through node::MakeCallback with the global object of the current
// context as receiver, inside a fresh async context of the given kind; the
// context is destroyed after the call, also when `fn` throws. The result is
// empty when the call threw.
v8::MaybeLocal<v8::Value> callWithAsyncContext(AsyncCallKind kind, v8::Local<v8::Function> fn,
                                               int argc, v8::Local<v8::Value>* argv);

// Calls `fn` plainly (v8::Function::Call, global object as receiver, no async
// context).
v8::MaybeLocal<v8::Value> callPlain(v8::Local<v8::Function> fn, int argc,
                                    v8::Local<v8::Value>* argv);

// Keeps the first exception thrown by a series of synchronous callbacks so
// that the series can run to its end, then hands that exception to the
// JavaScript caller of the exported function. Calling JavaScript again while
// an exception is pending is undefined territory in V8, hence the TryCatch
// around each call rather than letting the exception ride along.
class CallbackExceptions {
 public:
  explicit CallbackExceptions(v8::Isolate* isolate) : isolate_(isolate) {}

  // Records the exception caught by `tryCatch`, if any, and clears it.
  // Returns true when there was one. A termination (worker shutting down) is
  // passed on instead; `terminating()` then tells the series to stop.
  bool take(v8::TryCatch& tryCatch);

  bool terminating() const { return terminating_; }

  // Throws the first recorded exception into the calling JavaScript.
  void rethrow();

 private:
  v8::Isolate* isolate_;
  v8::Global<v8::Value> first_;
  bool terminating_ = false;
};

}  // namespace profiler
}  // namespace zent
