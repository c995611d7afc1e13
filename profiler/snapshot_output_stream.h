#pragma once

#include <nan.h>
#include <v8-profiler.h>

#include "js_callback.h"

namespace zent {
namespace profiler {

// Hands V8's JSON serialisation of a heap snapshot to a JavaScript function,
// one string per chunk. Lives on the stack of one takeHeapSnapshot call;
// the chunk function must return a truthy value to get the next chunk.
class SnapshotOutputStream : public v8::OutputStream {
 public:
  static constexpr int kChunkSize = 16384;

  SnapshotOutputStream(v8::Isolate* isolate, v8::Local<v8::Function> chunkFn);
  ~SnapshotOutputStream() override;

  void EndOfStream() override {}
  int GetChunkSize() override { return kChunkSize; }
  WriteResult WriteAsciiChunk(char* data, int size) override;

  // Throws the chunk function's exception, if it threw, into the caller.
  void rethrow() { exceptions_.rethrow(); }

 private:
  v8::Isolate* isolate_;
  v8::Global<v8::Function> chunkFn_;
  CallbackExceptions exceptions_;
};

}  // namespace profiler
}  // namespace zent
