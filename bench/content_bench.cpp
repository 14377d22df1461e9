// Speed of the client-content work against the standard tools on the same files, in one run:
//   sha256_file on one large file            vs  openssl dgst -sha256
//   check_updates over many files (warm)     vs  openssl dgst -sha256 over the same files in turn
//   apply_plan from the loopback host        vs  curl -o, file by file
//   apply_plan from a host 20 ms away        vs  curl -o file by file, and curl --parallel (6)
// Targets: the hash at least openssl's throughput; the check no slower than openssl in turn (half
// of it with 4 free cores); one large file at least curl's throughput and many small ones 1.2x,
// with peak memory that does not grow with the file size (peak_rss_mib); 2,000 small files from
// the distant host in at most 0.3x the time of curl file by file and no slower than curl with 6
// transfers at once. EMBERVALE_BENCH_MIB scales the data (default 1024: a 1 GiB file, 2,000
// files of 1 MiB, 2,000 files of 256 KiB; the distant host's 2,000 files are 16 KiB each).
#include "src/hash.h"
#include "src/updater.h"

#include "common/testing/files.h"
#include "shell/channel.h"
#include "vendor_host.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

namespace {

namespace fs = std::filesystem;
using app_lib::testing::Route;
using app_lib::testing::VendorHost;

std::size_t scale_mib() {
  const char* v = std::getenv("EMBERVALE_BENCH_MIB");
  return v != nullptr ? std::max<std::size_t>(1, std::strtoul(v, nullptr, 10)) : 1024;
}

// Pseudo-random content, so that nothing along the way can compress or deduplicate it.
void write_file(const fs::path& p, std::uint64_t bytes, std::uint32_t seed) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  std::mt19937_64 gen(seed);
  std::vector<std::uint64_t> block(1 << 15);
  for (std::uint64_t done = 0; done < bytes;) {
    for (auto& w : block) w = gen();
    const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(bytes - done, block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    done += static_cast<std::uint64_t>(n);
  }
}

double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void run(const std::string& command) {
  if (const int status = std::system(command.c_str()); status != 0) {
    throw std::runtime_error("failed (" + std::to_string(status) + "): " + command.substr(0, 80));
  }
}

// A client release on disk, served by the loopback host, with its manifest and a full plan.
struct Release {
  common::testing::TempDir source{"bench-source"};
  VendorHost host;
  std::vector<fs::path> files;
  app_lib::updater::UpdatePlan plan;
  std::uint64_t bytes = 0;

  Release(std::size_t count, std::uint64_t size, std::chrono::milliseconds latency = {}) : host(latency) {
    auto m = nlohmann::ordered_json::object();
    m["client_version"] = "1";
    m["released_at"] = "d";
    m["server_ip"] = "i";
    m["server_port"] = 1;
    m["files"] = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < count; ++i) {
      const std::string rel = "Data/Dir" + std::to_string(i % 20) + "/file" + std::to_string(i) + ".bin";
      const fs::path p = source.path() / rel;
      write_file(p, size, static_cast<std::uint32_t>(i));
      files.push_back(p);
      const std::string target = "/files/" + std::to_string(i);
      host.set(target, Route{.file = p});
      m["files"].push_back({{"path", rel},
                            {"sha256", app_lib::hash::sha256_file(p).value()},
                            {"size", size},
                            {"url", target}});
      bytes += size;
    }
    host.set("/embervale/manifest.json", Route::json(m.dump()));
    auto parsed = app_lib::manifest::read_manifest(common::json::parse(m.dump()).value()).value();
    plan = app_lib::updater::UpdatePlan{parsed, parsed.files, 0, bytes};
  }
};

// An application whose events are drained as the page would take them.
struct Events {
  std::shared_ptr<shell::AppCore> core = std::make_shared<shell::AppCore>();
  shell::AppHandle app{core};
  Events() { core->channel = std::make_shared<shell::Channel>(nullptr); }
  std::size_t drain() { return core->channel->drain().size(); }
};

void BM_Sha256File(benchmark::State& state) {
  common::testing::TempDir dir("bench-hash");
  const fs::path p = dir.path() / "big.bin";
  const std::uint64_t bytes = scale_mib() << 20;
  write_file(p, bytes, 1);
  (void)app_lib::hash::sha256_file(p);  // warm the cache
  for (auto _ : state) benchmark::DoNotOptimize(app_lib::hash::sha256_file(p));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["peer"] = 0;
}

void BM_OpensslDgst(benchmark::State& state) {
  common::testing::TempDir dir("bench-hash");
  const fs::path p = dir.path() / "big.bin";
  const std::uint64_t bytes = scale_mib() << 20;
  write_file(p, bytes, 1);
  run("openssl dgst -sha256 " + p.string() + " > /dev/null");
  for (auto _ : state) run("openssl dgst -sha256 " + p.string() + " > /dev/null");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["peer"] = 1;
}

// 2,000 files of scale/1024 * 1 MiB: the installation is the release's own folder, all current.
Release& check_release() {
  static Release release(2000, std::max<std::uint64_t>(scale_mib() << 10, 4096));
  return release;
}

void BM_CheckUpdates(benchmark::State& state) {
  auto& r = check_release();
  Events events;
  for (auto _ : state) {
    auto plan = app_lib::updater::check_updates(events.app, r.source.path(), r.host.base_url());
    if (!plan || plan->up_to_date != r.files.size()) state.SkipWithError("check failed");
    events.drain();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.bytes));
  state.counters["peer"] = 0;
}

void BM_OpensslDgstEachFile(benchmark::State& state) {
  auto& r = check_release();
  std::string command = "openssl dgst -sha256";
  for (const auto& f : r.files) command += " " + f.string();
  command += " > /dev/null";
  for (auto _ : state) run(command);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.bytes));
  state.counters["peer"] = 1;
}

void apply(benchmark::State& state, Release& r) {
  Events events;
  std::size_t event_bytes = 0;
  for (auto _ : state) {
    auto install = std::make_unique<common::testing::TempDir>("bench-install");
    auto done = app_lib::updater::apply_plan(events.app, install->path(), r.plan, r.host.base_url());
    if (!done) state.SkipWithError(done.error().display().c_str());
    event_bytes += events.drain();
    state.PauseTiming();
    install.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.bytes));
  state.counters["peer"] = 0;
  state.counters["peak_rss_mib"] = peak_rss_mib();
  state.counters["event_kib"] =
      static_cast<double>(event_bytes) / 1024.0 / static_cast<double>(state.iterations());
}

// One curl run for all files (so it reuses its connections), listed in a config file: a command
// line that long would exceed the kernel's limit for one argument.
void curl_all(benchmark::State& state, Release& r, const std::string& options) {
  for (auto _ : state) {
    auto install = std::make_unique<common::testing::TempDir>("bench-install");
    const fs::path config = install->path() / "curl.config";
    {
      std::ofstream out(config);
      for (std::size_t i = 0; i < r.files.size(); ++i) {
        out << "url = \"" << r.host.url("/files/" + std::to_string(i)) << "\"\noutput = \""
            << (install->path() / ("f" + std::to_string(i))).string() << "\"\n";
      }
    }
    const std::string command = "curl -s --no-progress-meter " + options + " -K " + config.string();
    run(command);
    state.PauseTiming();
    install.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.bytes));
  state.counters["peer"] = 1;
}

Release& one_big() {
  static Release release(1, scale_mib() << 20);
  return release;
}
Release& many_small() {
  static Release release(2000, std::max<std::uint64_t>(scale_mib() << 8, 4096));
  return release;
}

Release& distant_small() {
  static Release release(2000, 16 * 1024, std::chrono::milliseconds(20));
  return release;
}

void BM_ApplyOneLargeFile(benchmark::State& state) {
  apply(state, one_big());
}
void BM_CurlOneLargeFile(benchmark::State& state) {
  curl_all(state, one_big(), "");
}
void BM_ApplyManySmallFiles(benchmark::State& state) {
  apply(state, many_small());
}
void BM_CurlManySmallFiles(benchmark::State& state) {
  curl_all(state, many_small(), "");
}
void BM_ApplyDistantSmallFiles(benchmark::State& state) {
  apply(state, distant_small());
}
void BM_CurlDistantSmallFiles(benchmark::State& state) {
  curl_all(state, distant_small(), "");
}
void BM_CurlParallelDistantSmallFiles(benchmark::State& state) {
  curl_all(state, distant_small(), "--parallel --parallel-max 6");
}

}  // namespace

BENCHMARK(BM_Sha256File)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OpensslDgst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CheckUpdates)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OpensslDgstEachFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ApplyOneLargeFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_CurlOneLargeFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ApplyManySmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_CurlManySmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ApplyDistantSmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CurlDistantSmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CurlParallelDistantSmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();
