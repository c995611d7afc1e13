#pragma once

#include <nan.h>

namespace zent {
namespace profiler {

// Remembers the context whose global object receives the GC notifications
// and stops them when the environment goes away (a collection finishing
// during teardown must not call into a freed environment).
void initGcNotifications(v8::Isolate* isolate, v8::Local<v8::Context> context);

// Names the collection and flags the way the JavaScript agent expects.
const char* gcTypeName(v8::GCType type);
const char* gcFlagsName(v8::GCCallbackFlags flags);

// Signature: afterGC(fn: (type, flags, usedHeapSize) => void): undefined
// The first valid call registers the epilogue hook; later calls only replace
// the function, so every collection is reported once, to the latest function.
NAN_METHOD(AfterGC);

}  // namespace profiler
}  // namespace zent
