#pragma once

#include <nan.h>

namespace zent {
namespace profiler {

// Signature: takeHeapSnapshot(chunkFn: (chunk: string) => boolean): undefined
// Always takes (and deletes) a snapshot; streams it only to a function. With
// heap-object allocation tracking on, the chunks reach the function only
// after the whole snapshot is serialised (see SnapshotOutputStream), and a
// serialisation larger than a quarter of the heap limit throws a RangeError
// instead. Called from within a chunk function, this and the two tracking
// switches below throw an Error and change nothing.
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
