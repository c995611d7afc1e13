#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

#include "agent/guid.h"
#include "agent/logger.h"
#include "bench_support.h"
#include "agent/node_properties_manager.h"
#include "platform/secure_random.h"

// Costs of the agent-state pieces on hot paths: drawing a transaction GUID and
// reading a node property through its handle. Each has a baseline beside it;
// the ratio is what matters.

namespace {

using QuietLogger = zent::bench::SilentLogger;

// Baseline: a relaxed load of a plain atomic 64-bit value.
void BM_PlainAtomicRead(benchmark::State& state) {
  std::atomic<std::int64_t> value{50};
  const std::atomic<std::int64_t>* p = &value;
  benchmark::DoNotOptimize(p);
  for (auto _ : state) {
    std::int64_t v = p->load(std::memory_order_relaxed);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_PlainAtomicRead);

void BM_NodePropertyHandleRead(benchmark::State& state) {
  QuietLogger logger;
  zent::agent::NodePropertiesManager manager(logger);
  zent::agent::NodePropertyHandle handle = manager.registerProperty(zent::agent::kMaxBusinessTransactions);
  benchmark::DoNotOptimize(handle);
  for (auto _ : state) {
    std::int64_t v = handle.value();
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_NodePropertyHandleRead);

// Baseline for a GUID: one 16-byte draw of the operating system's random
// source (getrandom) per GUID, without formatting. generateGuid draws the
// source in blocks, so it should come in well below this.
void BM_RandomBytes16(benchmark::State& state) {
  unsigned char bytes[16];
  for (auto _ : state) {
    benchmark::DoNotOptimize(zent::platform::secureRandomBytes(bytes, sizeof bytes));
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_RandomBytes16);

void BM_GenerateGuid(benchmark::State& state) {
  for (auto _ : state) {
    std::string guid = zent::agent::generateGuid();
    benchmark::DoNotOptimize(guid.data());
  }
}
BENCHMARK(BM_GenerateGuid);
BENCHMARK(BM_GenerateGuid)->Threads(4);

}  // namespace
