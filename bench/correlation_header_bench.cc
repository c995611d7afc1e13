// Cost of reading a continuing request's correlation header (parsed on the
// JavaScript thread for every such request) and of a regular-expression
// string match. Each result carries "x_baseline": its time per iteration over
// that of its named baseline, which runs beside it:
// - BM_CorrelationHeader_ParseAndRead builds a typical continuing header (a
//   dozen pairs, two hops, outgoing thread ids) and reads what the registry
//   reads; BM_Baseline_HeaderPlainSplit splits the same text at "*" and "="
//   into an unordered map.
// - BM_StringMatcher_CompiledRegex evaluates a matcher built once;
//   BM_Baseline_RegexCompiledPerCall evaluates the same condition through the
//   per-call form, which compiles the pattern each time.

#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>

#include <benchmark/benchmark.h>

#include "Common.pb.h"
#include "app_agent/naming/string_match.h"
#include "app_agent/transactions/correlation_header.h"
#include "bench_support.h"

namespace {

using namespace zent::agent;
using Clock = std::chrono::steady_clock;
using zent::bench::SilentLogger;

const std::string kAccount = "1f0e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
const std::string kHeader =
    "appId=5*ctrlguid=0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0*acctguid=" + kAccount +
    "*ts=1765940000000*btid=1207*snapenable=false*devmodeenabled=false*guid=8e3c1f4a-2b7d-4c9e-a1f0-3d5b7c9e1a2b"
    "*exitguid=1|3*cidfrom=11,12*etypeorder=HTTP,HTTP*cidto=12,13*tcop=1:140,2:141";

std::unordered_map<std::string, std::string> plainSplit(std::string_view text) {
  std::unordered_map<std::string, std::string> pairs;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('*', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos) pairs[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    start = end + 1;
  }
  return pairs;
}

template <typename F>
double nsPerCall(F&& f) {
  constexpr int kReps = 200'000;
  const auto start = Clock::now();
  for (int i = 0; i < kReps; ++i) f();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kReps;
}

double baselineSplitNs() {
  static const double ns = nsPerCall([] {
    auto pairs = plainSplit(kHeader);
    benchmark::DoNotOptimize(pairs);
  });
  return ns;
}

StringMatchCondition regexCondition() {
  StringMatchCondition condition;
  condition.set_type(StringMatchCondition::MATCHES_REGEX);
  condition.add_matchstrings("^/api/v[0-9]+/(orders|carts)/\\d+$");
  return condition;
}
const std::string kPath = "/api/v2/orders/123456";

double baselineRegexNs() {
  static const double ns = [] {
    const auto condition = regexCondition();
    return nsPerCall([&] { benchmark::DoNotOptimize(matchStringCondition(kPath, condition, false)); });
  }();
  return ns;
}

void reportRatio(benchmark::State& state, double elapsedNs, double baselineNs) {
  if (state.iterations() > 0 && baselineNs > 0) {
    state.counters["x_baseline"] = elapsedNs / static_cast<double>(state.iterations()) / baselineNs;
  }
}

void BM_Baseline_HeaderPlainSplit(benchmark::State& state) {
  for (auto _ : state) {
    auto pairs = plainSplit(kHeader);
    benchmark::DoNotOptimize(pairs);
  }
}
BENCHMARK(BM_Baseline_HeaderPlainSplit);

void BM_CorrelationHeader_ParseAndRead(benchmark::State& state) {
  SilentLogger logger;
  const double baseline = baselineSplitNs();
  const auto start = Clock::now();
  for (auto _ : state) {
    CorrelationHeader header(kHeader, 7, logger);
    bool read = header.isNoTxDetect();
    read ^= header.isValid();
    benchmark::DoNotOptimize(header.getAppId());
    benchmark::DoNotOptimize(header.getBtId());
    benchmark::DoNotOptimize(header.getBtName().size());
    benchmark::DoNotOptimize(header.getBtType().size());
    benchmark::DoNotOptimize(header.getGuid().size());
    read ^= header.isSameAccount(kAccount);
    read ^= header.isSnapshotEnabled();
    read ^= header.isDevModeEnabled();
    read ^= header.isDoNotResolve();
    read ^= header.hasThreadCorrelation();
    benchmark::DoNotOptimize(header.getUnresolvedExitId());
    benchmark::DoNotOptimize(header.getExitChain().size());
    benchmark::DoNotOptimize(read);
  }
  reportRatio(state, std::chrono::duration<double, std::nano>(Clock::now() - start).count(), baseline);
}
BENCHMARK(BM_CorrelationHeader_ParseAndRead);

void BM_Baseline_RegexCompiledPerCall(benchmark::State& state) {
  const auto condition = regexCondition();
  for (auto _ : state) benchmark::DoNotOptimize(matchStringCondition(kPath, condition, false));
}
BENCHMARK(BM_Baseline_RegexCompiledPerCall);

void BM_StringMatcher_CompiledRegex(benchmark::State& state) {
  SilentLogger logger;
  const double baseline = baselineRegexNs();
  const StringMatcher matcher(regexCondition(), false, &logger);
  const auto start = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(matcher.matches(kPath));
  reportRatio(state, std::chrono::duration<double, std::nano>(Clock::now() - start).count(), baseline);
}
BENCHMARK(BM_StringMatcher_CompiledRegex);

}  // namespace
