#pragma once

#include <nan.h>

#include <cstdint>

namespace zent {
namespace profiler {

// Wall-clock microseconds since 1970-01-01 UTC, truncated.
std::uint64_t wallClockMicros();

// CPU time of the whole process (user plus kernel, all threads) in
// microseconds; false when the operating system cannot tell.
bool processCpuMicros(std::uint64_t& micros);

// Signature: time(): number
NAN_METHOD(Time);

// Signature: cpuTime(): number | undefined
NAN_METHOD(CpuTime);

}  // namespace profiler
}  // namespace zent
