// Cost of one search of a long request path by a naming rule's regular
// expression, in thread CPU time, for patterns that backtrack without end on
// a path that almost matches. Each run alternates the hard pattern with a
// plain pattern of the same shape on the same path, and reports:
// - "us_search": microseconds per search of the hard pattern (also the
//   manual time of the run);
// - "us_baseline": microseconds per search of the plain pattern;
// - "x_baseline": the first over the second.
// The argument is the path length in KiB (1, 4, 8, 16), the last byte "!"
// so that neither pattern matches. 16 KiB is over the length limit for
// outside text (agent/bounded_regex.h): both searches give up at once.
//   BM_RegexSearch/nested_plus:  ^/(a+)+$          beside ^/a+$
//   BM_RegexSearch/word_groups:  ^/api/(\w+/?)*$   beside ^/api/[\w/]*$

#include <time.h>

#include <string>

#include <benchmark/benchmark.h>

#include "Common.pb.h"
#include "app_agent/naming/string_match.h"
#include "bench_support.h"

namespace {

using namespace zent::agent;
using zent::bench::SilentLogger;

double threadCpuNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

StringMatchCondition regexCondition(const char* pattern) {
  StringMatchCondition c;
  c.set_type(StringMatchCondition::MATCHES_REGEX);
  c.add_matchstrings(pattern);
  return c;
}

// prefix, then 'a' up to one byte short of kib KiB, then "!".
std::string nearlyMatchingPath(const std::string& prefix, benchmark::IterationCount kib) {
  const std::size_t total = static_cast<std::size_t>(kib) * 1024;
  return prefix + std::string(total - prefix.size() - 1, 'a') + "!";
}

void BM_RegexSearch(benchmark::State& state, const char* hardPattern, const char* plainPattern, const char* prefix) {
  SilentLogger logger;
  const StringMatcher hard(regexCondition(hardPattern), false, &logger);
  const StringMatcher plain(regexCondition(plainPattern), false, &logger);
  const std::string path = nearlyMatchingPath(prefix, state.range(0));
  double hardNs = 0;
  double plainNs = 0;
  bool anyMatch = false;
  for (auto _ : state) {
    const double t0 = threadCpuNanos();
    const bool a = hard.matches(path);
    const double t1 = threadCpuNanos();
    const bool b = plain.matches(path);
    const double t2 = threadCpuNanos();
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    anyMatch = anyMatch || a || b;
    hardNs += t1 - t0;
    plainNs += t2 - t1;
    state.SetIterationTime((t1 - t0) / 1e9);
  }
  if (anyMatch) state.SkipWithError("a pattern matched the nearly matching path");
  const double n = static_cast<double>(state.iterations());
  if (n > 0) {
    state.counters["us_search"] = hardNs / n / 1e3;
    state.counters["us_baseline"] = plainNs / n / 1e3;
    state.counters["x_baseline"] = plainNs > 0 ? hardNs / plainNs : 0.0;
  }
}

BENCHMARK_CAPTURE(BM_RegexSearch, nested_plus, "^/(a+)+$", "^/a+$", "/")
    ->Arg(1)->Arg(4)->Arg(8)->Arg(16)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RegexSearch, word_groups, "^/api/(\\w+/?)*$", "^/api/[\\w/]*$", "/api/")
    ->Arg(1)->Arg(4)->Arg(8)->Arg(16)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
