// Cost of cleaning a SQL statement and of filtering a header value.
// - BM_SqlStatement_Clean cleans a few typical statements; its "x_baseline"
//   is its time per iteration over that of BM_Baseline_SqlLowerCopy, which
//   only makes a lower-cased copy of the same statements.
// - BM_DataFilterSet_FilterHeader filters header values under a few
//   "http-headers" filters compiled once; its "x_baseline" compares it with
//   BM_Baseline_FilterHeader_CompilePerCall, which runs the same tests with
//   each pattern lower-cased and compiled at every call.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/regex.hpp>

#include "app_agent/data_filter_set.h"
#include "app_agent/exit_calls/sql_statement.h"
#include "bench_support.h"

namespace {

using namespace zent::agent;
using Clock = std::chrono::steady_clock;

// Built on the first call and returned by reference, so later calls cost little more than a check
// and an index. The copying baseline and the cleaning benchmark both rotate through this list,
// which keeps their ratio a comparison over identical text. Adding or removing an entry changes
// both sides together.
const std::vector<std::string>& statements() {
  static const std::vector<std::string> s = {
      "SELECT u.id, u.name, o.total FROM users u JOIN orders o ON o.user_id = u.id WHERE u.email = "
      "'someone@example.com' AND o.total > 100.50 ORDER BY o.created DESC LIMIT 20",
      "INSERT INTO events (id, kind, payload, created) VALUES (42, 'login', '{\"ok\":true}', 1700000000)",
      "UPDATE accounts SET balance = balance - 25, updated = NOW() WHERE id = 1234 AND active = TRUE",
      "{call audit_log(7, 'checkout', 'card ending 4242')}",
  };
  return s;
}

std::string lowerCopy(const std::string& text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char above 127 can become.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Holds the same patterns, in the same order, as kHeaderPatterns. Change the two together, or the
// compiled filters and the per-call baseline will no longer run the same tests.
const char kHeaderFilters[] = R"({"dataFilters":[
    {"appliesTo":"http-headers","matchPattern":"authorization"},
    {"appliesTo":"http-headers","matchPattern":"cookie"},
    {"appliesTo":"http-headers","matchPattern":"^x-api-key$"},
    {"appliesTo":"http-headers","matchPattern":"token"}]})";
const std::vector<std::string> kHeaderPatterns = {"authorization", "cookie", "^x-api-key$", "token"};
// Mixed case on purpose of the test: the lower-case patterns match "X-Api-Key" and "Authorization"
// only once case is ignored. The other three names match nothing and so go through the whole
// pattern list.
const std::vector<std::string> kHeaderNames = {"Accept", "Content-Type", "X-Api-Key", "User-Agent", "Authorization"};

// The per-call way: name and pattern lower-cased, the pattern compiled for
// every test.
std::string filterHeaderCompilingPerCall(const std::string& name, const std::string& value) {
  const std::string lowerName = lowerCopy(name);
  for (const std::string& pattern : kHeaderPatterns) {
    // regex_search accepts a match anywhere in the name, so "token" needs no anchors while
    // "^x-api-key$" must cover the whole name. The first match ends the loop: "Authorization"
    // compiles one pattern, "X-Api-Key" three and "Accept" all four.
    if (boost::regex_search(lowerName, boost::regex(lowerCopy(pattern), boost::regex::perl))) return "****";
  }
  return value;
}

// Passes the repetition index to the callable so that it can rotate its input. 200,000 divides
// evenly by both the four statements and the five header names, so each input carries equal weight
// in the mean: 50,000 or 40,000 calls.
template <typename Fn>
double nsPerCall(Fn&& fn) {
  constexpr int kReps = 200000;
  const auto start = Clock::now();
  for (int i = 0; i < kReps; ++i) fn(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kReps;
}

double baselineSqlLowerCopyNs() {
  // The function-local static measures once per process and keeps the figure, since the library
  // may enter a benchmark function several times while it settles on an iteration count.
  static const double ns = nsPerCall([](int i) {
    benchmark::DoNotOptimize(lowerCopy(statements()[i % statements().size()]));
  });
  return ns;
}

double baselineFilterHeaderNs() {
  static const double ns = nsPerCall([](int i) {
    benchmark::DoNotOptimize(filterHeaderCompilingPerCall(kHeaderNames[i % kHeaderNames.size()], "v"));
  });
  return ns;
}

void reportRatio(benchmark::State& state, double elapsedNs, double baselineNs) {
  // Guards the division when no iteration ran. For example, 2,000,000 ns over 1,000 iterations is
  // 2,000 ns each, and against a 500 ns baseline the counter reads 4.
  if (state.iterations() > 0) {
    state.counters["x_baseline"] = elapsedNs / static_cast<double>(state.iterations()) / baselineNs;
  }
}

void BM_Baseline_SqlLowerCopy(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(lowerCopy(statements()[i++ % statements().size()]));
}
BENCHMARK(BM_Baseline_SqlLowerCopy);

void BM_SqlStatement_Clean(benchmark::State& state) {
  // Fetched before the clock starts, because the first request runs 200,000 copies that would
  // otherwise count as cleaning time.
  const double baseline = baselineSqlLowerCopyNs();
  std::size_t i = 0;
  const auto start = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(parseSqlStatement(statements()[i++ % statements().size()]));
  reportRatio(state, std::chrono::duration<double, std::nano>(Clock::now() - start).count(), baseline);
}
BENCHMARK(BM_SqlStatement_Clean);

void BM_Baseline_FilterHeader_CompilePerCall(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(filterHeaderCompilingPerCall(kHeaderNames[i++ % kHeaderNames.size()], "v"));
  }
}
BENCHMARK(BM_Baseline_FilterHeader_CompilePerCall);

void BM_DataFilterSet_FilterHeader(benchmark::State& state) {
  zent::bench::SilentLogger logger;
  DataFilterSet filters(logger);
  // Loading the filters here leaves only the filtering of names inside the timed loop.
  filters.reset(kHeaderFilters);
  const double baseline = baselineFilterHeaderNs();
  std::size_t i = 0;
  const auto start = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(filters.filterHeader(kHeaderNames[i++ % kHeaderNames.size()], "v"));
  reportRatio(state, std::chrono::duration<double, std::nano>(Clock::now() - start).count(), baseline);
}
BENCHMARK(BM_DataFilterSet_FilterHeader);

}  // namespace
