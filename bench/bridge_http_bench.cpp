// Speed of the bridge's local HTTP service on loopback: the time from process start to the first
// answer, and per-request latency on one keep-alive connection (p50 and p99 as counters).
// Targets: start-up under 50 ms; p99 under 1 ms per keep-alive request.
#include "e2e_support.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Sorts the samples in place and picks each percentile by index floor(q × (n − 1)); with 200
// samples p99 is index 197 (0.99 × 199 = 197.01). No samples means no counters are set.
void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) {
    return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = micros.back();
}

// With manual time, the reported time per iteration is only the construction of e2e::Bridge;
// stopping the bridge and waiting for it is paused and left out.
void BM_StartupToFirstAnswer(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = Clock::now();
    e2e::Bridge bridge;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    state.PauseTiming();
    bridge.interrupt();
    (void)bridge.wait();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartupToFirstAnswer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// One bridge and one client serve every iteration, so all requests share the one keep-alive
// connection and each sample is a single request's round trip in microseconds.
template <class Send>
void keep_alive_latency(benchmark::State& state, Send send) {
  e2e::Bridge bridge;
  e2e::HttpClient client(bridge.port());
  std::vector<double> micros;
  // Reserving up front keeps vector growth out of the timed loop for the first 200,000 samples.
  micros.reserve(200000);
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto res = send(client);
    // The sample is recorded before the status check, so a failed request is still counted in the
    // percentiles.
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (res.result_int() != 200) state.SkipWithError("request failed");
  }
  report_percentiles(state, micros);
}

void BM_KeepAliveGetSettings(benchmark::State& state) {
  keep_alive_latency(state,
                     [](e2e::HttpClient& c) { return c.request(e2e::http::verb::get, "/audio/settings"); });
}
BENCHMARK(BM_KeepAliveGetSettings)->Unit(benchmark::kMicrosecond);

void BM_KeepAlivePostPos(benchmark::State& state) {
  keep_alive_latency(state, [](e2e::HttpClient& c) {
    return c.post_json(
        "/pos", R"({"x":100.5,"y":-20,"z":3.25,"yaw":1.2,"cell_id":"Whiterun","player_name":"Lydia"})");
  });
}
BENCHMARK(BM_KeepAlivePostPos)->Unit(benchmark::kMicrosecond);

void BM_KeepAlivePostTalking(benchmark::State& state) {
  keep_alive_latency(state,
                     [](e2e::HttpClient& c) { return c.post_json("/talking", R"({"formids":[1,2,3,4]})"); });
}
BENCHMARK(BM_KeepAlivePostTalking)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
