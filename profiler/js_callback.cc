/*
 * Makes the module's calls into JavaScript, with or without an async context, and carries
 * exceptions across a series of such calls. The resource names have to be created before the first
 * call that opens a context, since that call looks its name up by kind.
 */
#include "js_callback.h"

namespace zent {
namespace profiler {
namespace {

// Indexed by the numeric value of AsyncCallKind, so the order has to match the enumerators:
// SKIP_NODE is 1 and picks the second name.
const char* const kAsyncCallNames[] = {
    "zent:native:GCEpilogueAsync",
    "zent:native:skip_node",
    "zent:native:emit_node",
    "zent:native:GetV8HeapSnapshot",
};
constexpr int kAsyncCallKinds = sizeof(kAsyncCallNames) / sizeof(kAsyncCallNames[0]);

// Eternal handles: the names live as long as the isolate, and the walk of a
// large CPU profile opens thousands of contexts.
v8::Eternal<v8::String> asyncCallNames[kAsyncCallKinds];

}  // namespace

void initAsyncCallNames(v8::Isolate* isolate) {
  for (int i = 0; i < kAsyncCallKinds; ++i) {
    // An Eternal can be set only once, so a filled slot is left alone when this runs again.
    if (asyncCallNames[i].IsEmpty()) {
      v8::HandleScope scope(isolate);
      asyncCallNames[i].Set(isolate, Nan::New(kAsyncCallNames[i]).ToLocalChecked());
    }
  }
}

v8::MaybeLocal<v8::Value> callWithAsyncContext(AsyncCallKind kind, v8::Local<v8::Function> fn,
                                               int argc, v8::Local<v8::Value>* argv) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::Local<v8::String> name = asyncCallNames[static_cast<int>(kind)].Get(isolate);
  // The resource's destructor emits the destroy event, whatever the call did.
  Nan::AsyncResource resource(name, Nan::New<v8::Object>());
  return resource.runInAsyncScope(isolate->GetCurrentContext()->Global(), fn, argc, argv);
}

v8::MaybeLocal<v8::Value> callPlain(v8::Local<v8::Function> fn, int argc,
                                    v8::Local<v8::Value>* argv) {
  v8::Local<v8::Context> context = v8::Isolate::GetCurrent()->GetCurrentContext();
  return fn->Call(context, context->Global(), argc, argv);
}

bool CallbackExceptions::take(v8::TryCatch& tryCatch) {
  if (!tryCatch.HasCaught()) {
    return false;
  }
  // A termination is not an ordinary exception to be kept for later, so it goes on to the
  // enclosing handler at once.
  if (!tryCatch.CanContinue() || tryCatch.HasTerminated()) {
    terminating_ = true;
    tryCatch.ReThrow();
    return true;
  }
  // Later exceptions are dropped here, but still cleared below so that the next call starts with
  // none pending.
  if (first_.IsEmpty()) {
    first_.Reset(isolate_, tryCatch.Exception());
  }
  tryCatch.Reset();
  return true;
}

void CallbackExceptions::rethrow() {
  if (!first_.IsEmpty() && !terminating_) {
    isolate_->ThrowException(first_.Get(isolate_));
    first_.Reset();
  }
}

}  // namespace profiler
}  // namespace zent
