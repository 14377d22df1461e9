// Reading request bodies: parse and record read of bodies of small values up to the 2 MiB
// limit, with the values under a key no record reads. The time must grow with the size, not
// its square. Target: a 2 MiB body in well under 100 ms.
#include "bodies.h"

#include "common/strict_json.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string body_of(std::size_t bytes) {
  std::string body = "{\"junk\":[0";
  while (body.size() + 20 < bytes) body += ",0";
  body += "],\"formids\":[5]}";
  return body;
}

void BM_ReadTalkingBody(benchmark::State& state) {
  const std::string body = body_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto value = common::json::parse(body);
    if (!value) state.SkipWithError("parse failed");
    auto talking = embervale_mumble_bridge::bodies::read_talking_body(*value);
    benchmark::DoNotOptimize(talking);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadTalkingBody)->RangeMultiplier(4)->Range(32 << 10, 2 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
