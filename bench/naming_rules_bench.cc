// Cost of naming a request by the controller's naming rules, which runs on
// the JavaScript thread for every transaction named locally. Each result
// carries "x_baseline": its time per iteration over that of its named
// baseline, which runs beside it:
// - BM_NamingRules_TypicalSet evaluates a typical rule set (an exclude rule,
//   three include rules with uri and header conditions, one of them a regular
//   expression, then automatic discovery by the full URI and a header) for a
//   request no custom rule matches, so every rule is tried;
// - BM_Baseline_NamingPlainCompares makes the same accessor calls and
//   compares the same texts with plain string operations;
// - BM_NamingRules_PathOnlySet evaluates a rule set that reads only the path
//   and the method (an exclude rule, an include rule by a regular expression
//   split by method, one by a suffix, then discovery by the first two
//   segments) for a request named by discovery, and
//   BM_NamingResultCache_PathOnlySet names the same request through the
//   naming result cache, which remembers the result after the first call;
//   both against the same baseline as above, so their ratio is the cache's
//   gain.

#include <chrono>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "Config.pb.h"
#include "app_agent/data_filter_set.h"
#include "app_agent/naming/naming_result_cache.h"
#include "app_agent/naming/naming_rules.h"
#include "bench_support.h"
#include "support/map_request_accessor.h"
#include "support/naming_rule_builders.h"

namespace {

using namespace zent::agent;
using namespace zent::testing::naming;
using Clock = std::chrono::steady_clock;
using zent::bench::SilentLogger;
using zent::testing::MapRequestAccessor;

const char kWeb[] = "NODEJS_WEB";

MapRequestAccessor typicalRequest() {
  MapRequestAccessor r;
  r.path("/shop/cart/42").method("GET").header("host", "shop.example:8080").header("x-tenant", "acme");
  r.header("accept", "text/html").header("user-agent", "bench").parameters("page=2&sort=asc").cookies("sid=abc");
  r.stopRecordingAsked();
  return r;
}

pbc::RuleArr typicalRules() {
  auto checkout = uriCondition(equals("/checkout"));
  const auto tenant = equals("x-tenant");
  const auto acme = equals("acme");
  addItem(checkout.mutable_httpmatch()->mutable_headers(), &tenant, &acme);
  auto discovered = fullUri();
  *discovered.mutable_namingconfiguration() = byHeader("x-tenant");
  return ruleArr({
      customRule("NoAdmin", kWeb, pbc::TxCustomRule::EXCLUDE,
                 {uriCondition(text(StringMatchCondition::STARTS_WITH, "/admin"))}),
      customRule("Checkout", kWeb, pbc::TxCustomRule::INCLUDE, {checkout}),
      customRule("Orders", kWeb, pbc::TxCustomRule::INCLUDE,
                 {uriCondition(text(StringMatchCondition::MATCHES_REGEX, "^/api/v[0-9]+/orders/\\d+$"))},
                 {splitAction(byMethod())}),
      customRule("Health", kWeb, pbc::TxCustomRule::INCLUDE,
                 {uriCondition(text(StringMatchCondition::ENDS_WITH, "/health"))}),
      discoveryRule({discovery(kWeb, discovered)}),
  });
}

pbc::RuleArr pathOnlyRules() {
  pbc::HttpAutoDiscovery firstTwo;
  *firstTwo.mutable_parturisegments() = segments(Segments::FIRST, 2);
  return ruleArr({
      customRule("NoAdmin", kWeb, pbc::TxCustomRule::EXCLUDE,
                 {uriCondition(text(StringMatchCondition::STARTS_WITH, "/admin"))}),
      customRule("Orders", kWeb, pbc::TxCustomRule::INCLUDE,
                 {uriCondition(text(StringMatchCondition::MATCHES_REGEX, "^/api/v[0-9]+/orders/\\d+$"))},
                 {splitAction(byMethod())}),
      customRule("Health", kWeb, pbc::TxCustomRule::INCLUDE,
                 {uriCondition(text(StringMatchCondition::ENDS_WITH, "/health"))}),
      discoveryRule({discovery(kWeb, firstTwo)}),
  });
}

std::string value(const RequestDataAccessor& accessor, const char* category, const char* key) {
  auto values = accessor(category, key);
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

// The same accessor calls as the evaluation, with plain compares.
std::string plainName(const RequestDataAccessor& accessor) {
  if (value(accessor, "REQUEST", "PATH").compare(0, 6, "/admin") == 0) return std::string();
  if (value(accessor, "REQUEST", "PATH") == "/checkout") return "Checkout";
  const std::string orders = value(accessor, "REQUEST", "PATH");
  if (orders.compare(0, 5, "/api/") == 0 && orders.find("/orders/") != std::string::npos) return "Orders";
  const std::string health = value(accessor, "REQUEST", "PATH");
  if (health.size() >= 7 && health.compare(health.size() - 7, 7, "/health") == 0) return "Health";
  const std::string path = value(accessor, "REQUEST", "PATH");
  const std::string tenant = value(accessor, "HEADER", "x-tenant");
  return path + "." + tenant;
}

template <typename F>
double nsPerCall(F&& f) {
  constexpr int kReps = 100'000;
  const auto start = Clock::now();
  for (int i = 0; i < kReps; ++i) f();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kReps;
}

double baselineNs() {
  static const double ns = [] {
    const auto request = typicalRequest();
    const auto accessor = request.accessor();
    return nsPerCall([&] {
      auto name = plainName(accessor);
      benchmark::DoNotOptimize(name);
    });
  }();
  return ns;
}

void BM_Baseline_NamingPlainCompares(benchmark::State& state) {
  const auto request = typicalRequest();
  const auto accessor = request.accessor();
  for (auto _ : state) {
    auto name = plainName(accessor);
    benchmark::DoNotOptimize(name);
  }
}
BENCHMARK(BM_Baseline_NamingPlainCompares);

void setBaselineRatio(benchmark::State& state, Clock::time_point start) {
  const double baseline = baselineNs();
  const double elapsedNs = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  if (state.iterations() > 0 && baseline > 0) {
    state.counters["x_baseline"] = elapsedNs / static_cast<double>(state.iterations()) / baseline;
  }
}

// The whole evaluation of `ruleSet` for the typical request.
void evaluateRuleSet(benchmark::State& state, const pbc::RuleArr& ruleSet) {
  SilentLogger logger;
  const DataFilterSet filters(logger);
  const NamingRules rules(std::make_shared<const pbc::RuleArr>(ruleSet), &logger);
  const auto request = typicalRequest();
  const auto accessor = request.accessor();
  const std::string entryPointType = kWeb;
  baselineNs();
  const auto start = Clock::now();
  for (auto _ : state) {
    bool excluded = false;
    auto name = evaluateNamingRules(logger, filters, accessor, &rules, entryPointType, excluded);
    benchmark::DoNotOptimize(name);
    benchmark::DoNotOptimize(excluded);
  }
  setBaselineRatio(state, start);
}

void BM_NamingRules_TypicalSet(benchmark::State& state) { evaluateRuleSet(state, typicalRules()); }
BENCHMARK(BM_NamingRules_TypicalSet);

void BM_NamingRules_PathOnlySet(benchmark::State& state) { evaluateRuleSet(state, pathOnlyRules()); }
BENCHMARK(BM_NamingRules_PathOnlySet);

void BM_NamingResultCache_PathOnlySet(benchmark::State& state) {
  SilentLogger logger;
  const DataFilterSet filters(logger);
  const auto rules = std::make_shared<const NamingRules>(std::make_shared<const pbc::RuleArr>(pathOnlyRules()), &logger);
  const auto owner = std::make_shared<int>(0);
  NamingResultCache cache;
  const auto request = typicalRequest();
  const auto accessor = request.accessor();
  const std::string entryPointType = kWeb;
  baselineNs();
  const auto start = Clock::now();
  for (auto _ : state) {
    bool excluded = false;
    auto name = cache.name(logger, filters, accessor, owner, rules, entryPointType, excluded);
    benchmark::DoNotOptimize(name);
    benchmark::DoNotOptimize(excluded);
  }
  setBaselineRatio(state, start);
  if (cache.hits() + 1 < static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("not remembered");
}
BENCHMARK(BM_NamingResultCache_PathOnlySet);

}  // namespace
