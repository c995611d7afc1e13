#pragma once

#include <nan.h>
#include <v8-profiler.h>

#include <cstddef>
#include <deque>
#include <string>

#include "js_callback.h"

namespace zent {
namespace profiler {

// Hands V8's JSON serialisation of a heap snapshot to a JavaScript function,
// one string per chunk. Lives on the stack of one takeHeapSnapshot call;
// the chunk function must return a truthy value to get the next chunk.
//
// With heap-object allocation tracking off, each chunk goes to the function
// as V8 writes it. With it on, V8 writes the allocation-trace sections from
// the live tracker, which JavaScript changes by allocating from a new call
// site or by stopping tracking: no JavaScript may run until V8 is done, so
// the stream holds every chunk in native memory and hands them over in
// finish(), once the snapshot is deleted. The snapshot's header, in the first
// chunk, tells which: its "trace_function_count" is 0 exactly when there is
// no allocation tracker.
//
// What is held is bounded by a quarter of the isolate's heap limit (the
// serialisation is about twice the used heap; V8's snapshot itself takes
// several times more): beyond the bound V8 is stopped and the call fails.
class SnapshotOutputStream : public v8::OutputStream {
 public:
  static constexpr int kChunkSize = 16384;

  SnapshotOutputStream(v8::Isolate* isolate, v8::Local<v8::Function> chunkFn);
  ~SnapshotOutputStream() override;

  void EndOfStream() override { ended_ = true; }
  int GetChunkSize() override { return kChunkSize; }
  WriteResult WriteAsciiChunk(char* data, int size) override;

  // After the serialisation: hands the held chunks, if any, to the chunk
  // function, then throws into the caller the chunk function's exception, or
  // a RangeError when the serialisation outgrew what may be held.
  void finish();

 private:
  enum class Mode { UNDECIDED, STREAM, HOLD };

  static bool hasAllocationTracker(const char* data, int size);
  WriteResult deliver(const char* data, int size);
  WriteResult hold(const char* data, int size);

  v8::Isolate* isolate_;
  v8::Global<v8::Function> chunkFn_;
  CallbackExceptions exceptions_;
  Mode mode_ = Mode::UNDECIDED;
  std::deque<std::string> held_;
  std::size_t heldBytes_ = 0;
  std::size_t maxHeldBytes_ = 0;
  // Why holding failed; empty while it has not.
  std::string holdFailure_;
  bool ended_ = false;
};

}  // namespace profiler
}  // namespace zent
