// The bridge's own voice path through the real murmurd on loopback, timed with stamps: from
// the capture callback to the voice packet arriving at a peer, and from a peer's packet leaving
// to the playback callback that plays it. Both bridges run in this process on the fake device
// layer, whose callbacks this program drives at the pace of a device (one 10 ms buffer every
// 10 ms). Both figures include murmurd's relay, so they bound the bridge's share from above.
// Prints percentiles; the goal is at most 25 ms each at the 99th.
#include "fake_audio_host.h"
#include "mumble_client/audio_paths.h"
#include "mumble_client/messages.h"
#include "mumble_client/voice_packet.h"
#include "opus_tone.h"
#include "voice_peers.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace bridge = embervale_mumble_bridge;
namespace vp = bridge::mumble_client::voice_packet;
namespace pa = platform::audio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int packets = 500;
constexpr std::size_t frames_per_buffer = 480;

std::shared_ptr<bridge::testing::FakeAudioHost> fake_host() {
  return std::make_shared<bridge::testing::FakeAudioHost>(bridge::testing::FakeHostSetup{
      .devices = {{.name = "mic", .input = true, .config = pa::DeviceConfig{1, 48000, pa::SampleFormat::I16}},
                  {.name = "spk",
                   .output = true,
                   .config = pa::DeviceConfig{2, 48000, pa::SampleFormat::F32}}},
      .default_input = 0,
      .default_output = 1});
}

void print(const char* what, std::vector<double> ms) {
  if (ms.empty()) {
    fmt::print("{}: nothing measured\n", what);
    return;
  }
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))];
  };
  fmt::print("{}: {} samples, p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms (goal p99 at most 25 ms)\n", what,
             ms.size(), at(0.5), at(0.99), ms.back());
}

// Capture callback to the packet at a peer: one 480-sample block per 10 ms into the talker's
// microphone; block i becomes the packet with sequence number i.
std::vector<double> capture_to_packet(std::uint16_t port) {
  auto host = fake_host();
  auto shares = embervale_mumble_bridge::make_voice_shares();
  shares.audio_settings->with([](bridge::AudioSettings& s) { s.mute_input = false; });
  voice_peers::RunningSupervisor talker(port, "talker", shares,
                                        std::make_shared<bridge::mumble_client::DeviceAudioPaths>(host));
  voice_peers::TestClient probe(port, "probe");
  if (!voice_peers::eventually([&] { return shares.stats->capture_ok.load(); }, 15s)) return {};

  std::vector<std::int16_t> block(frames_per_buffer);
  std::vector<Clock::time_point> captured(packets);
  auto next = Clock::now();
  for (int i = 0; i < packets; ++i) {
    for (std::size_t j = 0; j < block.size(); ++j) {
      block[j] = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * 440 * double(i * 480 + j) / 48000));
    }
    std::this_thread::sleep_until(next);
    captured[static_cast<std::size_t>(i)] = Clock::now();
    host->deliver<std::int16_t>("mic", block, pa::SampleFormat::I16);
    next += 10ms;
  }
  std::this_thread::sleep_for(500ms);

  std::vector<double> ms;
  const auto frames = probe.frames().all();
  const auto arrivals = probe.frames().arrivals();
  for (std::size_t k = 0; k < frames.size(); ++k) {
    if (frames[k].type != 1) continue;
    const auto in = vp::parse_incoming(frames[k].payload);
    if (!in || in->sequence >= captured.size()) continue;
    ms.push_back(std::chrono::duration<double, std::milli>(arrivals[k] - captured[in->sequence]).count());
  }
  return ms;
}

// A peer's packet to the playback callback that plays it: one packet every 103 ms from a
// thread of its own, so that the speaker's queue is empty before each and the packets fall at
// every phase of the playback period; the output is pulled every 10 ms like a device.
std::vector<double> packet_to_playback(std::uint16_t port) {
  auto host = fake_host();
  auto shares = embervale_mumble_bridge::make_voice_shares();
  voice_peers::RunningSupervisor listener(port, "listener", shares,
                                          std::make_shared<bridge::mumble_client::DeviceAudioPaths>(host));
  voice_peers::TestClient talker(port, "talker");
  if (!voice_peers::eventually([&] { return shares.stats->playback_ok.load(); }, 15s)) return {};
  std::this_thread::sleep_for(500ms);

  std::mutex mutex;
  std::optional<Clock::time_point> sent;
  std::atomic<bool> sending = true;
  std::thread sender([&] {
    bridge::testing::ToneEncoder tone;
    const auto start = Clock::now();
    for (int i = 0; i < packets; ++i) {
      std::this_thread::sleep_until(start + i * 103ms);
      auto frame = bridge::mumble_client::messages::tunnel_frame(
          vp::build_outgoing(static_cast<std::uint64_t>(i), tone.next(), std::nullopt));
      std::lock_guard lock(mutex);
      talker.send(frame);
      sent = Clock::now();
    }
    std::this_thread::sleep_for(200ms);
    sending = false;
  });

  std::vector<double> ms;
  auto next = Clock::now();
  while (sending) {
    next += 10ms;
    std::this_thread::sleep_until(next);
    const auto out = host->pull<float>("spk", frames_per_buffer, pa::SampleFormat::F32);
    const auto pulled = Clock::now();
    if (!out || !std::any_of(out->begin(), out->end(), [](float v) { return std::abs(v) > 1e-4f; })) continue;
    std::lock_guard lock(mutex);
    if (!sent) continue;
    ms.push_back(std::chrono::duration<double, std::milli>(pulled - *sent).count());
    sent.reset();
  }
  sender.join();
  return ms;
}

}  // namespace

int main() {
  voice_peers::Murmur murmur;
  murmur.start();
  print("capture callback to voice packet at a peer", capture_to_packet(murmur.port()));
  print("peer's voice packet to the playback callback that plays it", packet_to_playback(murmur.port()));
  return 0;
}
