#include "snapshot_output_stream.h"

#include <new>
#include <string_view>

namespace zent {
namespace profiler {

SnapshotOutputStream::SnapshotOutputStream(v8::Isolate* isolate, v8::Local<v8::Function> chunkFn)
    : isolate_(isolate), chunkFn_(isolate, chunkFn), exceptions_(isolate) {}

SnapshotOutputStream::~SnapshotOutputStream() { chunkFn_.Reset(); }

bool SnapshotOutputStream::hasAllocationTracker(const char* data, int size) {
  // The header comes first and is far shorter than a chunk. Where the count
  // cannot be read the tracker is taken to be there: holding is the safe way.
  constexpr std::string_view kCount = "\"trace_function_count\":";
  std::string_view text(data, static_cast<std::size_t>(size));
  std::size_t at = text.find(kCount);
  if (at == std::string_view::npos) {
    return true;
  }
  std::string_view value = text.substr(at + kCount.size(), 2);
  return !(value.size() == 2 && value[0] == '0' && (value[1] < '0' || value[1] > '9'));
}

v8::OutputStream::WriteResult SnapshotOutputStream::WriteAsciiChunk(char* data, int size) {
  if (mode_ == Mode::UNDECIDED) {
    mode_ = hasAllocationTracker(data, size) ? Mode::HOLD : Mode::STREAM;
    if (mode_ == Mode::HOLD) {
      v8::HeapStatistics statistics;
      isolate_->GetHeapStatistics(&statistics);
      maxHeldBytes_ = statistics.heap_size_limit() / 4;
    }
  }
  return mode_ == Mode::HOLD ? hold(data, size) : deliver(data, size);
}

// Runs within V8's serialisation: no V8 call, no JavaScript.
v8::OutputStream::WriteResult SnapshotOutputStream::hold(const char* data, int size) {
  std::size_t bytes = static_cast<std::size_t>(size);
  if (bytes > maxHeldBytes_ - heldBytes_) {
    holdFailure_ = "takeHeapSnapshot: with heap-object tracking on, the snapshot is larger than " +
                   std::to_string(maxHeldBytes_) + " bytes (a quarter of the heap limit)";
  } else {
    try {
      held_.emplace_back(data, bytes);
      heldBytes_ += bytes;
      return kContinue;
    } catch (const std::bad_alloc&) {
      holdFailure_ = "takeHeapSnapshot: out of memory while holding the snapshot";
    }
  }
  held_.clear();
  heldBytes_ = 0;
  return kAbort;
}

v8::OutputStream::WriteResult SnapshotOutputStream::deliver(const char* data, int size) {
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

void SnapshotOutputStream::finish() {
  if (!holdFailure_.empty()) {
    Nan::ThrowRangeError(holdFailure_.c_str());
    return;
  }
  // Each chunk is let go once handed over. V8 ends every stream it did not
  // abort; a stream not ended is never handed over in part.
  while (ended_ && !held_.empty()) {
    std::string chunk = std::move(held_.front());
    held_.pop_front();
    if (deliver(chunk.data(), static_cast<int>(chunk.size())) != kContinue) {
      break;
    }
  }
  held_.clear();
  exceptions_.rethrow();
}

}  // namespace profiler
}  // namespace zent
