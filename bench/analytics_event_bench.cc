// Cost of writing one typical analytics event text (a finished transaction
// with two exit calls, collected HTTP data and user data) from its records.
// Beside it, BM_Baseline_AnalyticsEvent_FastWriter writes the same, already
// built JSON value with JsonCpp's compact writer; "x_baseline" is the event's
// time per iteration over the baseline's. BM_AnalyticsEvent_BuildTypical
// returns a new text; BM_AnalyticsEvent_WriteTypicalReused appends to a reused
// buffer; BM_AnalyticsEvent_JsonCppStyled is the JSON value and JsonCpp's
// styled writer, which the direct writer matches byte for byte.

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>
#include <json/value.h>
#include <json/writer.h>

#include "analytics/analytics_event.h"
#include "support/analytics_event_jsoncpp.h"
#include "support/analytics_samples.h"

namespace {

using Clock = std::chrono::steady_clock;
using zent::agent::buildAnalyticsEvent;
using zent::agent::writeAnalyticsEvent;
using zent::test::buildAnalyticsEventValue;
using zent::test::buildAnalyticsEventWithJsonCpp;

// The compact writer is deprecated in newer JsonCpp releases; it is the
// baseline here, not part of the product.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::string writeFast(const Json::Value& value) {
  Json::FastWriter writer;
  return writer.write(value);
}
#pragma GCC diagnostic pop

double baselineFastWriterNs() {
  static const double ns = [] {
    Json::Value event;
    buildAnalyticsEventValue(zent::test::fullAnalyticsEvent().source(), event);
    constexpr int kReps = 50'000;
    const auto start = Clock::now();
    for (int i = 0; i < kReps; ++i) {
      benchmark::DoNotOptimize(writeFast(event));
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kReps;
  }();
  return ns;
}

void BM_Baseline_AnalyticsEvent_FastWriter(benchmark::State& state) {
  Json::Value event;
  buildAnalyticsEventValue(zent::test::fullAnalyticsEvent().source(), event);
  for (auto _ : state) {
    benchmark::DoNotOptimize(writeFast(event));
  }
}
BENCHMARK(BM_Baseline_AnalyticsEvent_FastWriter);

void BM_AnalyticsEvent_BuildTypical(benchmark::State& state) {
  const zent::test::AnalyticsEventParts parts = zent::test::fullAnalyticsEvent();
  const auto start = Clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(buildAnalyticsEvent(parts.source()));
  }
  const double elapsedNs = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  if (state.iterations() > 0) {
    state.counters["x_baseline"] = elapsedNs / static_cast<double>(state.iterations()) / baselineFastWriterNs();
  }
}
BENCHMARK(BM_AnalyticsEvent_BuildTypical);

void BM_AnalyticsEvent_WriteTypicalReused(benchmark::State& state) {
  const zent::test::AnalyticsEventParts parts = zent::test::fullAnalyticsEvent();
  std::string text;
  const auto start = Clock::now();
  for (auto _ : state) {
    text.clear();
    writeAnalyticsEvent(parts.source(), text);
    benchmark::DoNotOptimize(text.data());
  }
  const double elapsedNs = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  if (state.iterations() > 0) {
    state.counters["x_baseline"] = elapsedNs / static_cast<double>(state.iterations()) / baselineFastWriterNs();
  }
}
BENCHMARK(BM_AnalyticsEvent_WriteTypicalReused);

void BM_AnalyticsEvent_JsonCppStyled(benchmark::State& state) {
  const zent::test::AnalyticsEventParts parts = zent::test::fullAnalyticsEvent();
  const auto start = Clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(buildAnalyticsEventWithJsonCpp(parts.source()));
  }
  const double elapsedNs = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  if (state.iterations() > 0) {
    state.counters["x_baseline"] = elapsedNs / static_cast<double>(state.iterations()) / baselineFastWriterNs();
  }
}
BENCHMARK(BM_AnalyticsEvent_JsonCppStyled);

}  // namespace
