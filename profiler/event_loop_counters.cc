/*
 * Measures how late the default libuv loop runs and gives the totals to JavaScript. Once the hooks
 * are started, the prepare callback stores its lag and the check callback later in the same turn
 * folds its own lag into one static set of counters. The exported functions read or clear that set
 * while the hooks keep running.
 */
#include "event_loop_counters.h"

#include <uv.h>

namespace zent {
namespace profiler {
namespace {

EventLoopCounters counters;
uv_prepare_t prepareHandle;
uv_check_t checkHandle;
bool hooksStarted = false;

std::uint32_t currentLag(uv_loop_t* loop) {
  // uv_hrtime counts nanoseconds and uv_now milliseconds: 5400900000 ns becomes 5400, which
  // against a loop time of 5388 gives a lag of 12.
  std::uint64_t nowMs = uv_hrtime() / 1000000u;
  std::uint64_t loopMs = uv_now(loop);
  return nowMs > loopMs ? static_cast<std::uint32_t>(nowMs - loopMs) : 0u;
}

void onPrepare(uv_prepare_t* handle) { counters.onPrepare(currentLag(handle->loop)); }

void onCheck(uv_check_t* handle) { counters.onCheck(currentLag(handle->loop)); }

}  // namespace

void EventLoopCounters::onCheck(std::uint32_t lag) {
  if (lag < counters_[1] || counters_[1] == 0) {
    counters_[1] = lag;
  }
  if (lag > counters_[2]) {
    counters_[2] = lag;
  }
  // The test keeps the unsigned subtraction from wrapping; a check lag of 12 after a prepare lag
  // of 3 adds 9.
  if (lag > prepareLag_) {
    counters_[4] += lag - prepareLag_;
  }
  counters_[3] += lag;
  counters_[0] += 1;
}

void EventLoopCounters::reset() {
  for (auto& c : counters_) {
    c = 0;
  }
}

void startEventLoopHooks() {
  if (hooksStarted) {
    return;
  }
  hooksStarted = true;
  uv_loop_t* loop = uv_default_loop();
  uv_prepare_init(loop, &prepareHandle);
  uv_prepare_start(&prepareHandle, onPrepare);
  uv_unref(reinterpret_cast<uv_handle_t*>(&prepareHandle));
  uv_check_init(loop, &checkHandle);
  uv_check_start(&checkHandle, onCheck);
  uv_unref(reinterpret_cast<uv_handle_t*>(&checkHandle));
}

NAN_METHOD(GetEventLoopInfo) {
  v8::Local<v8::Object> result = Nan::New<v8::Object>();
  for (int i = 0; i < EventLoopCounters::kCount; ++i) {
    Nan::Set(result, static_cast<std::uint32_t>(i), Nan::New<v8::Uint32>(counters[i]));
  }
  info.GetReturnValue().Set(result);
}

NAN_METHOD(ResetEventLoopInfo) { counters.reset(); }

}  // namespace profiler
}  // namespace zent
