// Naming one exit call's backend at its start:
// - a DB key under the default rules (four property lookups, the display
//   name with its separators);
// - an HTTP key under a rule with a regular-expression match condition and a
//   REGEXCAPTURE naming expression (patterns compiled once, before timing);
// each beside BM_Baseline_BackendNaming_PropertiesText, which writes the same
// key's properties text form ("{NAME=value ...}") into a string stream.
// Results carry "x_baseline": time per iteration over that of the baseline of
// the same key in the same run.

#include <chrono>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "Config.pb.h"
#include "app_agent/backends/identifying_properties.h"
#include "app_agent/naming/backend_namer.h"
#include "bench_support.h"
#include "support/expression_nodes.h"

namespace {

using namespace zent::agent;
using namespace zent::testing::expr;
using Clock = std::chrono::steady_clock;
using zent::bench::SilentLogger;

BackendKey dbKey() {
  BackendKey key("DB", "", "", true);
  key.addIdentifyingProperty("HOST", "orders.internal");
  key.addIdentifyingProperty("PORT", "5432");
  key.addIdentifyingProperty("DATABASE", "orders");
  key.addIdentifyingProperty("VENDOR", "postgresql");
  return key;
}

BackendKey httpKey() {
  BackendKey key("HTTP", "", "", true);
  key.addIdentifyingProperty("HOST", "api.example.com");
  key.addIdentifyingProperty("PORT", "443");
  key.addIdentifyingProperty("URL", "/api/v2/orders/12345");
  key.addIdentifyingProperty("QUERY STRING", "expand=items");
  return key;
}

BackendConfigList httpRules() {
  BackendConfigList list;
  BackendConfig* rule = list.Add();
  rule->set_id("orders-api");
  rule->set_backendtype("HTTP");
  rule->set_name("Orders API");
  rule->set_isenabled(true);
  rule->set_iscorrelationenabled(true);
  *rule->add_matchconditions() = stringMatch(condition(Condition::MATCHES_REGEX, {"^/api/v[0-9]+/"}), entity("URL"));
  *rule->add_namingconfigs() = entity("HOST");
  *rule->add_namingconfigs() = regexCapture(entity("URL"), "/api/(v[0-9]+)/([a-z]+)/.*", {2});
  makeDefaultBackendConfigs(list);
  return list;
}

void writeTextOnce(const BackendKey& key) {
  std::ostringstream out;
  out << key.identifyingProperties();
  benchmark::DoNotOptimize(out.str());
}

double baselineNs(const BackendKey& key) {
  constexpr int kReps = 200'000;
  const auto start = Clock::now();
  for (int i = 0; i < kReps; ++i) writeTextOnce(key);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kReps;
}

void nameOnce(SilentLogger& logger, const BackendKey& key, const CompiledBackendRules& rules) {
  IdentifyingProperties naming;
  std::string displayName;
  bool correlation = true;
  BackendNamer(logger, key, rules).name(naming, displayName, correlation);
  benchmark::DoNotOptimize(displayName);
}

void runNaming(benchmark::State& state, const BackendKey& key, const BackendConfigList& configs) {
  SilentLogger logger;
  const CompiledBackendRules rules(configs, logger);
  const double baseline = baselineNs(key);
  const auto start = Clock::now();
  for (auto _ : state) nameOnce(logger, key, rules);
  const double elapsedNs = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  if (state.iterations() > 0) state.counters["x_baseline"] = elapsedNs / static_cast<double>(state.iterations()) / baseline;
}

void BM_Baseline_BackendNaming_PropertiesText(benchmark::State& state) {
  const BackendKey key = dbKey();
  for (auto _ : state) writeTextOnce(key);
}
BENCHMARK(BM_Baseline_BackendNaming_PropertiesText);

void BM_BackendNaming_DbDefaultRules(benchmark::State& state) {
  BackendConfigList configs;
  makeDefaultBackendConfigs(configs);
  runNaming(state, dbKey(), configs);
}
BENCHMARK(BM_BackendNaming_DbDefaultRules);

void BM_BackendNaming_HttpRegexRule(benchmark::State& state) {
  runNaming(state, httpKey(), httpRules());
}
BENCHMARK(BM_BackendNaming_HttpRegexRule);

}  // namespace
