// Requests per second and added latency of one small protobuf POST through the
// native client, against the loopback controller stand-in, side by side with a
// plain use of the HTTP library (baseline "PlainLibraryPost", run first). Both
// create a fresh library client per request, as the native client does.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "agent/log.h"
#include "bench_support.h"
#include "app_agent/http/http_client.h"
#include "support/fixed_request.h"
#include "support/loopback_controller.h"

#include <cpprest/http_client.h>

namespace {

using zent::agent::http::ResponseStatus;

// Keeps only a count of the responses whose status is not SUCCESS and drops their content. The
// count is atomic, so a response handled on another thread can raise it while the benchmark thread
// later reads it.
class NullDelegate : public zent::agent::http::ResponseDelegate {
 public:
  void onResponse(const std::shared_ptr<zent::agent::http::ResponsePayload>& payload) override {
    if (payload->status != ResponseStatus::SUCCESS) failures++;
  }
  std::atomic<int> failures{0};
};

// Both benchmarks send these same 96 bytes to the same path, so a difference between them does not
// come from the payload.
const std::string kBody(96, '\x2a');
const std::string kPath = "/controller/instance/7/metrics_PB_2";

// Members are destroyed in reverse order, so the client, declared last, goes first, while the
// delegate, logger and server it was made with still exist. A new member that the client uses
// belongs above it.
struct Fixture {
  Fixture() {
    server.setDefaultReply(zent::testing::ScriptedReply::ok(std::string(48, '\x08')));
    info.host = "127.0.0.1";
    info.port = server.port();
    info.accountName = "bench";
    info.accountKey = "bench-key";
    analytics.host = "127.0.0.1";
    analytics.port = server.port();
    // Made first, so the library's worker pool has the agent's size for both.
    client = std::make_unique<zent::agent::http::Client>(delegate, info, analytics, logger);
  }
  zent::testing::LoopbackServer server{"controller"};
  zent::agent::ControllerInfo info;
  zent::agent::AnalyticsInfo analytics;
  zent::bench::SilentLogger logger;
  NullDelegate delegate;
  std::unique_ptr<zent::agent::http::Client> client;
};

// Built on the first call and then shared by both benchmarks, so they talk to the same server on
// the same port. Each benchmark calls this before it starts its clock, which keeps the setup out
// of the timing.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Mean nanoseconds per plain request, left here for BM_NativeClientPost. The benchmark library may
// call a function several times with growing iteration counts, so the last call's value stands. It
// stays 0 if the baseline was filtered out.
double gBaselineNanos = 0;

void BM_PlainLibraryPost(benchmark::State& state) {
  Fixture& f = fixture();
  web::uri base("http://127.0.0.1:" + std::to_string(f.info.port));
  web::http::client::http_client_config config;
  config.set_credentials(web::credentials("corvanthine-agent@bench", "bench-key"));
  std::int64_t failures = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    web::http::client::http_client client(base, config);
    web::http::http_request request(web::http::methods::POST);
    request.set_request_uri(web::uri(kPath));
    request.headers().add("Accept", "application/x-protobuf");
    // A fresh copy is needed on each pass, because the request takes the vector over by move.
    std::vector<unsigned char> body(kBody.begin(), kBody.end());
    request.set_body(std::move(body));
    request.headers().set_content_type("application/x-protobuf");
    auto response = client.request(request).get();
    // The task from request() can finish once the headers are in. Waiting for the body as well
    // makes the time cover the whole reply.
    auto bytes = response.extract_vector().get();
    if (response.status_code() != 200) failures++;
    benchmark::DoNotOptimize(bytes.data());
  }
  auto elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  gBaselineNanos = elapsed / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["failures"] = static_cast<double>(failures);
}
// Real time is used because this thread mostly waits for the reply, so its CPU time would
// understate the cost and inflate the request rate.
BENCHMARK(BM_PlainLibraryPost)->UseRealTime()->MinTime(1.0);

void BM_NativeClientPost(benchmark::State& state) {
  Fixture& f = fixture();
  zent::testing::FixedRequest::Attributes attributes;
  attributes.name = "Metric data";
  attributes.path = kPath;
  attributes.body = kBody;
  auto request = std::make_shared<zent::testing::FixedRequest>(std::move(attributes));
  // The delegate outlives a single call of this function, so without the reset, failures from an
  // earlier, shorter run would be added to this one.
  f.delegate.failures = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Each request is waited for before the next is sent, so one is in flight at a time and the
    // mean time is a latency. The request object is built once and sent again on each pass.
    auto pending = f.client->sendRequest(request);
    pending->wait();
  }
  auto elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  const double own = elapsed / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["failures"] = f.delegate.failures.load();
  // With 250,000 ns here against 200,000 ns for the baseline, the ratio is 1.25 and the added
  // latency 50 us. Both counters are left out when no baseline was measured.
  if (gBaselineNanos > 0) {
    state.counters["vs_PlainLibraryPost"] = own / gBaselineNanos;
    state.counters["added_latency_us"] = (own - gBaselineNanos) / 1000.0;
  }
}
BENCHMARK(BM_NativeClientPost)->UseRealTime()->MinTime(1.0);

}  // namespace
