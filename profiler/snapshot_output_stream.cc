#include "snapshot_output_stream.h"

namespace zent {
namespace profiler {

SnapshotOutputStream::SnapshotOutputStream(v8::Isolate* isolate, v8::Local<v8::Function> chunkFn)
    : isolate_(isolate), chunkFn_(isolate, chunkFn), exceptions_(isolate) {}

SnapshotOutputStream::~SnapshotOutputStream() { chunkFn_.Reset(); }

v8::OutputStream::WriteResult SnapshotOutputStream::WriteAsciiChunk(char* data, int size) {
  v8::HandleScope scope(isolate_);
  // V8 escapes everything outside ASCII in the serialisation, so a chunk
  // boundary never splits a character and one-byte strings carry it as is.
  v8::Local<v8::String> chunk;
  if (!v8::String::NewFromOneByte(isolate_, reinterpret_cast<const uint8_t*>(data),
                                  v8::NewStringType::kNormal, size)
           .ToLocal(&chunk)) {
    return kAbort;
  }
  v8::Local<v8::Value> argv[] = {chunk};
  v8::TryCatch tryCatch(isolate_);
  v8::Local<v8::Value> result;
  bool more = callPlain(chunkFn_.Get(isolate_), 1, argv).ToLocal(&result) &&
              result->BooleanValue(isolate_);
  if (exceptions_.take(tryCatch)) {
    return kAbort;
  }
  return more ? kContinue : kAbort;
}

}  // namespace profiler
}  // namespace zent
