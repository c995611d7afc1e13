#pragma once

#include <nan.h>

namespace zent {
namespace profiler {

// Creates the process's CPU profiler for the isolate (kept until the
// environment is torn down, when it is disposed of).
void initCpuProfiler(v8::Isolate* isolate);

// Signature: startV8Profiler(): undefined
NAN_METHOD(StartV8Profiler);

// Signature: stopV8Profiler(skip, emit): undefined
//   skip(childrenCount, hitCount, functionName, resourceName, line): truthy prunes
//   emit(keptCount, hitCount, functionName, resourceName, line)
// Stops the profile and, when both are functions, walks its top-down tree
// breadth first: a pruned node is transparent (its children take its place),
// and each kept node is emitted with the number of kept nodes standing in as
// its children, so that the caller can rebuild the pruned tree from the emit
// calls alone. The profile is discarded in every case.
NAN_METHOD(StopV8Profiler);

}  // namespace profiler
}  // namespace zent
