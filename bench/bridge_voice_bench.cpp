// Receive, decode and queue of tunnelled voice for 16 talkers. One iteration is 10 ms of audio
// from every talker, so the CPU time per iteration is the CPU time per 10 ms of audio; the
// "core_share" counter gives it as a share of one core.
#include "mumble_client/receive_path.h"
#include "mumble_client/voice_packet.h"
#include "opus_tone.h"
#include "voice/mixer.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using namespace embervale_mumble_bridge;
namespace vp = mumble_client::voice_packet;

constexpr int talkers = 16;
constexpr int frames_per_talker = 200;

// Packets as the server forwards them: header, session, sequence, Opus header, payload, trailer.
std::vector<std::vector<std::vector<std::uint8_t>>> make_packets() {
  std::vector<std::vector<std::vector<std::uint8_t>>> all(talkers);
  for (int t = 0; t < talkers; ++t) {
    testing::ToneEncoder tone(200.0 + 40.0 * t);
    for (int f = 0; f < frames_per_talker; ++f) {
      const auto opus = tone.next();
      std::vector<std::uint8_t> p{0x80};
      vp::write_varint(p, static_cast<std::uint64_t>(t + 1));
      vp::write_varint(p, static_cast<std::uint64_t>(f));
      vp::write_varint(p, opus.size());
      p.insert(p.end(), opus.begin(), opus.end());
      const float trailer[4] = {100.0f * static_cast<float>(t), -20.0f, 3.25f, 2100.0f};
      const auto* raw = reinterpret_cast<const std::uint8_t*>(trailer);
      p.insert(p.end(), raw, raw + sizeof trailer);
      all[static_cast<std::size_t>(t)].push_back(std::move(p));
    }
  }
  return all;
}

void receive_16_talkers(benchmark::State& state) {
  const auto packets = make_packets();
  auto stats = std::make_shared<BridgeStats>();
  auto mixer = std::make_shared<voice::Mixer>(std::make_shared<Locked<std::optional<ListenerPose>>>());
  mumble_client::ReceivePath path(stats, mixer);
  std::size_t frame = 0;
  for (auto _ : state) {
    for (const auto& talker : packets) path.receive(talker[frame]);
    frame = (frame + 1) % frames_per_talker;
    // Playback drains the queues at the same pace.
    mixer->with_speakers([](auto& table) {
      for (auto& [session, speaker] : table) speaker.samples.pop(480);
    });
  }
  state.counters["core_share"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 0.010,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(receive_16_talkers)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
