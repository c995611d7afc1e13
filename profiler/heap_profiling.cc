#include "heap_profiling.h"

#include <v8-profiler.h>

#include <algorithm>
#include <optional>
#include <string>

#include "heap_summary.h"
#include "js_callback.h"
#include "snapshot_output_stream.h"

namespace zent {
namespace profiler {
namespace {

// Whether a takeHeapSnapshot call runs (JavaScript thread only). Its chunk
// function may not change heap-object tracking, which V8 reads while it
// serialises, nor start a second snapshot, which would hold a second one in
// memory.
bool snapshotInProgress = false;

// Throws and returns true when called from within takeHeapSnapshot.
bool refusedInSnapshot(const char* function) {
  if (!snapshotInProgress) {
    return false;
  }
  std::string message = std::string(function) + ": not allowed while takeHeapSnapshot streams a snapshot";
  Nan::ThrowError(message.c_str());
  return true;
}

class SnapshotInProgress {
 public:
  SnapshotInProgress() { snapshotInProgress = true; }
  ~SnapshotInProgress() { snapshotInProgress = false; }
  SnapshotInProgress(const SnapshotInProgress&) = delete;
  SnapshotInProgress& operator=(const SnapshotInProgress&) = delete;
};

// Snapshots are owned by the heap profiler until deleted; this makes sure
// every one taken is deleted before the call returns.
class SnapshotHolder {
 public:
  explicit SnapshotHolder(v8::Isolate* isolate)
      : snapshot_(isolate->GetHeapProfiler()->TakeHeapSnapshot()) {}
  ~SnapshotHolder() {
    if (snapshot_ != nullptr) {
      const_cast<v8::HeapSnapshot*>(snapshot_)->Delete();
    }
  }
  SnapshotHolder(const SnapshotHolder&) = delete;
  SnapshotHolder& operator=(const SnapshotHolder&) = delete;

  const v8::HeapSnapshot* get() const { return snapshot_; }

 private:
  const v8::HeapSnapshot* snapshot_;
};

void appendUtf8(v8::Isolate* isolate, v8::Local<v8::String> text, std::string& out) {
  std::size_t start = out.size();
  int length = text->Utf8Length(isolate);
  out.resize(start + static_cast<std::size_t>(length));
  text->WriteUtf8(isolate, &out[start], length, nullptr,
                  v8::String::NO_NULL_TERMINATION | v8::String::REPLACE_INVALID_UTF8);
}

void summarise(v8::Isolate* isolate, const v8::HeapSnapshot* snapshot, HeapSummary& summary) {
  std::string displayName;
  int nodes = snapshot->GetNodesCount();
  for (int i = 0; i < nodes; ++i) {
    const v8::HeapGraphNode* node = snapshot->GetNode(i);
    v8::HeapGraphNode::Type type = node->GetType();
    const char* mark;
    switch (type) {
      case v8::HeapGraphNode::kString:
        mark = "\"";
        break;
      case v8::HeapGraphNode::kRegExp:
        mark = "/";
        break;
      case v8::HeapGraphNode::kObject:
        mark = "";
        break;
      default:
        continue;
    }
    // GetName makes a new string per call: one scope per node keeps the
    // handle count flat over millions of nodes.
    v8::HandleScope scope(isolate);
    displayName.assign(mark);
    appendUtf8(isolate, node->GetName(), displayName);
    displayName.append(mark);
    summary.add(displayName, node->GetShallowSize());
  }
}

// Reads the names the agent asked for (an array of at most
// kMaxCustomNames elements); a hole, or an element that cannot be made text
// (a symbol, a throwing getter), asks for nothing.
void takeCustomNames(v8::Isolate* isolate, v8::Local<v8::Value> names, HeapSummary& summary) {
  if (!names->IsArray()) {
    return;
  }
  v8::Local<v8::Array> array = names.As<v8::Array>();
  std::uint32_t length = std::min<std::uint32_t>(array->Length(), HeapSummary::kMaxCustomNames);
  std::string name;
  for (std::uint32_t i = 0; i < length; ++i) {
    v8::HandleScope scope(isolate);
    v8::TryCatch tryCatch(isolate);
    v8::Local<v8::Value> element;
    v8::Local<v8::String> text;
    if (!Nan::Get(array, i).ToLocal(&element) || element->IsUndefined() ||
        !Nan::To<v8::String>(element).ToLocal(&text)) {
      if (!tryCatch.CanContinue()) {
        tryCatch.ReThrow();
        return;
      }
      continue;
    }
    name.clear();
    appendUtf8(isolate, text, name);
    summary.takeCustom(name);
  }
}

}  // namespace

NAN_METHOD(TakeHeapSnapshot) {
  if (refusedInSnapshot("takeHeapSnapshot")) {
    return;
  }
  SnapshotInProgress inProgress;
  v8::Isolate* isolate = info.GetIsolate();
  std::optional<SnapshotOutputStream> stream;
  {
    SnapshotHolder snapshot(isolate);
    if (snapshot.get() == nullptr || info.Length() < 1 || !info[0]->IsFunction()) {
      return;
    }
    stream.emplace(isolate, info[0].As<v8::Function>());
    snapshot.get()->Serialize(&*stream, v8::HeapSnapshot::kJSON);
  }
  // What the stream held goes out with the snapshot deleted.
  stream->finish();
}

NAN_METHOD(GetV8HeapSnapshot) {
  if (info.Length() < 2 || !info[1]->IsFunction()) {
    return;
  }
  // A huge length (a sparse array) would keep this thread in the loop over
  // the names for minutes: refused before the snapshot is taken.
  if (info[0]->IsArray() && info[0].As<v8::Array>()->Length() > HeapSummary::kMaxCustomNames) {
    static const std::string kMessage =
        "getV8HeapSnapshot: more than " + std::to_string(HeapSummary::kMaxCustomNames) + " custom names";
    Nan::ThrowRangeError(kMessage.c_str());
    return;
  }
  v8::Isolate* isolate = info.GetIsolate();
  HeapSummary summary;
  {
    SnapshotHolder snapshot(isolate);
    if (snapshot.get() == nullptr) {
      return;
    }
    summarise(isolate, snapshot.get(), summary);
  }
  takeCustomNames(isolate, info[0], summary);
  std::string json = heapSummaryJson(summary.finish());
  v8::Local<v8::String> text;
  if (!Nan::New(json).ToLocal(&text)) {
    return;
  }
  v8::Local<v8::Value> argv[] = {Nan::Null(), text};
  // A throwing callback's exception goes on to our caller.
  callWithAsyncContext(AsyncCallKind::HEAP_SUMMARY, info[1].As<v8::Function>(), 2, argv);
}

NAN_METHOD(IsObjectTrackingSupported) { info.GetReturnValue().Set(true); }

NAN_METHOD(StartTrackingHeapObjects) {
  if (!refusedInSnapshot("startTrackingHeapObjects")) {
    info.GetIsolate()->GetHeapProfiler()->StartTrackingHeapObjects(true);
  }
}

NAN_METHOD(StopTrackingHeapObjects) {
  if (!refusedInSnapshot("stopTrackingHeapObjects")) {
    info.GetIsolate()->GetHeapProfiler()->StopTrackingHeapObjects();
  }
}

}  // namespace profiler
}  // namespace zent
