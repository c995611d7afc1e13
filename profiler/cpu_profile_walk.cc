#include "cpu_profile_walk.h"

#include <v8-profiler.h>

#include <cstdint>
#include <deque>

#include "js_callback.h"

namespace zent {
namespace profiler {
namespace {

const char* const kProfileTitle = "zentrovalis-cpu-profile";

v8::CpuProfiler* cpuProfiler = nullptr;

v8::Local<v8::String> profileTitle() { return Nan::New(kProfileTitle).ToLocalChecked(); }

// Runs when the environment is torn down, also while a profile is
// collecting: disposing of the profiler with its sampling thread still running
// kills the process, so the running profile is stopped (which joins that
// thread) and deleted first.
void disposeCpuProfiler(void* data) {
  if (cpuProfiler == nullptr) {
    return;
  }
  v8::Isolate* isolate = static_cast<v8::Isolate*>(data);
  {
    // The environment's teardown seals its handle scope.
    v8::HandleScope scope(isolate);
    v8::CpuProfile* running = cpuProfiler->StopProfiling(profileTitle());
    if (running != nullptr) {
      running->Delete();
    }
  }
  cpuProfiler->Dispose();
  cpuProfiler = nullptr;
}

// One walk of a profile's tree. The queue holds the kept nodes whose emit
// call is still due; the nodes belong to the profile, which outlives the walk.
class ProfileWalk {
 public:
  ProfileWalk(v8::Isolate* isolate, v8::Local<v8::Function> skip, v8::Local<v8::Function> emit)
      : isolate_(isolate), skip_(skip), emit_(emit), exceptions_(isolate) {}

  void run(const v8::CpuProfileNode* root) {
    if (root == nullptr) {
      return;
    }
    queue_.push_back(root);
    while (!queue_.empty() && !exceptions_.terminating()) {
      const v8::CpuProfileNode* node = queue_.front();
      queue_.pop_front();
      std::uint32_t kept = 0;
      int children = node->GetChildrenCount();
      for (int i = 0; i < children; ++i) {
        kept += visit(node->GetChild(i));
      }
      emit(node, kept);
    }
    exceptions_.rethrow();
  }

 private:
  // Kept nodes count 1 and wait in the queue; a pruned node counts the kept
  // nodes among its descendants, found depth first. The recursion is as deep
  // as the longest chain of pruned nodes, which V8's stack sampling bounds.
  std::uint32_t visit(const v8::CpuProfileNode* node) {
    if (exceptions_.terminating()) {
      return 0;
    }
    if (!shouldSkip(node)) {
      queue_.push_back(node);
      return 1;
    }
    std::uint32_t kept = 0;
    int children = node->GetChildrenCount();
    for (int i = 0; i < children; ++i) {
      kept += visit(node->GetChild(i));
    }
    return kept;
  }

  bool shouldSkip(const v8::CpuProfileNode* node) {
    v8::HandleScope scope(isolate_);
    v8::Local<v8::Value> argv[5];
    describe(node, Nan::New<v8::Integer>(node->GetChildrenCount()), argv);
    v8::TryCatch tryCatch(isolate_);
    v8::Local<v8::Value> result;
    bool skip = callWithAsyncContext(AsyncCallKind::SKIP_NODE, skip_, 5, argv).ToLocal(&result) &&
                result->BooleanValue(isolate_);
    // A throwing skip keeps the node.
    if (exceptions_.take(tryCatch)) {
      return false;
    }
    return skip;
  }

  void emit(const v8::CpuProfileNode* node, std::uint32_t kept) {
    v8::HandleScope scope(isolate_);
    v8::Local<v8::Value> argv[5];
    describe(node, Nan::New<v8::Uint32>(kept), argv);
    v8::TryCatch tryCatch(isolate_);
    callWithAsyncContext(AsyncCallKind::EMIT_NODE, emit_, 5, argv);
    exceptions_.take(tryCatch);
  }

  void describe(const v8::CpuProfileNode* node, v8::Local<v8::Value> first,
                v8::Local<v8::Value>* argv) {
    argv[0] = first;
    argv[1] = Nan::New<v8::Number>(node->GetHitCount());
    argv[2] = node->GetFunctionName();
    argv[3] = node->GetScriptResourceName();
    argv[4] = Nan::New<v8::Integer>(node->GetLineNumber());
  }

  v8::Isolate* isolate_;
  v8::Local<v8::Function> skip_;
  v8::Local<v8::Function> emit_;
  CallbackExceptions exceptions_;
  std::deque<const v8::CpuProfileNode*> queue_;
};

}  // namespace

void initCpuProfiler(v8::Isolate* isolate) {
  if (cpuProfiler == nullptr) {
    cpuProfiler = v8::CpuProfiler::New(isolate);
    node::AddEnvironmentCleanupHook(isolate, disposeCpuProfiler, isolate);
  }
}

NAN_METHOD(StartV8Profiler) {
  if (cpuProfiler == nullptr) {
    return;
  }
  cpuProfiler->StartProfiling(profileTitle(), false);
}

NAN_METHOD(StopV8Profiler) {
  if (cpuProfiler == nullptr) {
    return;
  }
  v8::CpuProfile* profile = cpuProfiler->StopProfiling(profileTitle());
  if (profile == nullptr) {
    return;
  }
  if (info.Length() >= 2 && info[0]->IsFunction() && info[1]->IsFunction()) {
    ProfileWalk walk(info.GetIsolate(), info[0].As<v8::Function>(), info[1].As<v8::Function>());
    walk.run(profile->GetTopDownRoot());
  }
  profile->Delete();
}

}  // namespace profiler
}  // namespace zent
