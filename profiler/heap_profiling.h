#pragma once

#include <nan.h>

namespace zent {
namespace profiler {

// Signature: takeHeapSnapshot(chunkFn: (chunk: string) => boolean): undefined
// Always takes (and deletes) a snapshot; streams it only to a function.
NAN_METHOD(TakeHeapSnapshot);

// Signature: getV8HeapSnapshot(customNames: string[], callback: (err, json) => void): undefined
// The callback has run when the call returns. A names array longer than
// 10000 (HeapSummary::kMaxCustomNames, holes included) throws a RangeError
// and takes no snapshot; holes stand for no name.
NAN_METHOD(GetV8HeapSnapshot);

// Signature: isObjectTrackingSupported(): true
NAN_METHOD(IsObjectTrackingSupported);

// Signature: startTrackingHeapObjects(): undefined
NAN_METHOD(StartTrackingHeapObjects);

// Signature: stopTrackingHeapObjects(): undefined
NAN_METHOD(StopTrackingHeapObjects);

}  // namespace profiler
}  // namespace zent
