// The audio paths' CPU cost: one Opus encode per 10 ms frame (alone and through the encoder
// task's queues), the spatial mix for 1, 8 and 32 talkers, and the whole per-10-ms audio work
// of a bridge hearing 16 talkers, printed as a share of one core ("core_percent").
#include "bounded_queue.h"
#include "fake_audio_host.h"
#include "voice/capture.h"
#include "voice/encoder.h"
#include "voice/mixer.h"
#include "voice/playback.h"

#include <benchmark/benchmark.h>
#include <opus/opus.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

using namespace embervale_mumble_bridge;
namespace asio = boost::asio;
namespace audio = platform::audio;

constexpr std::size_t frame = 480;

std::vector<std::int16_t> tone(std::size_t n, double hz) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<std::int16_t>(
        10000.0 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 48000.0));
  }
  return out;
}

// Each iteration's CPU time as a share of the 10 ms of audio it stands for, in percent.
void report_core_percent(benchmark::State& state) {
  state.counters["core_percent"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 0.0001,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

struct Encoder {
  Encoder() {
    int error = 0;
    handle = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
    opus_encoder_ctl(handle, OPUS_SET_BITRATE(32000));
  }
  ~Encoder() { opus_encoder_destroy(handle); }
  OpusEncoder* handle;
};

// libopus alone, as the encoder task calls it.
void opus_encode_frame(benchmark::State& state) {
  Encoder encoder;
  const auto pcm = tone(48000, 440.0);
  std::vector<unsigned char> packet(4000);
  std::size_t at = 0;
  for (auto _ : state) {
    const int n = opus_encode(encoder.handle, pcm.data() + at, frame, packet.data(), 4000);
    benchmark::DoNotOptimize(n);
    at = (at + frame) % (pcm.size() - frame);
  }
  report_core_percent(state);
}
BENCHMARK(opus_encode_frame)->Unit(benchmark::kMicrosecond);

// The encoder task: blocks in from the capture queue, frames out to the frame queue. One
// iteration is 32 blocks of 480; "frame_us" is the time per frame.
void encoder_task_per_frame(benchmark::State& state) {
  constexpr int batch = 32;
  asio::io_context io;
  auto capture = bounded_queue::make_queue<voice::SampleBlock>(voice::capture_queue_capacity);
  auto frames = bounded_queue::make_queue<voice::EncodedFrame>(voice::frame_queue_capacity);
  asio::co_spawn(io, voice::encoder_task(std::move(capture.receiver), std::move(frames.sender)),
                 asio::detached);
  voice::SampleBlock block;
  const auto pcm = tone(frame, 440.0);
  std::copy(pcm.begin(), pcm.end(), block.samples.begin());
  block.count = frame;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) (void)capture.sender.try_send(block);
    int got = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (got < batch && co_await frames.receiver.receive()) ++got;
        },
        asio::detached);
    io.restart();
    while (got < batch) io.run_one();
  }
  state.counters["frame_us"] = benchmark::Counter(static_cast<double>(state.iterations()) * batch / 1e6,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(encoder_task_per_frame)->Unit(benchmark::kMicrosecond);

// Talkers around a listener, each with a second of voice queued.
std::shared_ptr<voice::Mixer> crowd(int talkers) {
  auto listener = std::make_shared<Locked<std::optional<ListenerPose>>>(ListenerPose{0, 0, 0, 0.5f});
  auto mixer = std::make_shared<voice::Mixer>(listener);
  const auto voice = tone(voice::speaker_queue_limit, 220.0);
  for (int t = 0; t < talkers; ++t) {
    const float angle = static_cast<float>(t) * 0.7f;
    const std::array<float, 3> at{400.0f * std::cos(angle), 400.0f * std::sin(angle), 10.0f};
    mixer->add_received(static_cast<std::uint32_t>(t), voice, at, 2100.0f);
  }
  return mixer;
}

// Tops each queue up again every 100 mixes, outside the timing.
void refill_every_100(benchmark::State& state, voice::Mixer& mixer, std::size_t& mixes) {
  if (++mixes % 100 != 0) return;
  state.PauseTiming();
  mixer.with_speakers([](auto& table) {
    static const auto voice = tone(voice::speaker_queue_limit, 220.0);
    for (auto& [id, speaker] : table) speaker.samples.push(voice);
  });
  state.ResumeTiming();
}

void mix_into_output(benchmark::State& state) {
  auto mixer = crowd(static_cast<int>(state.range(0)));
  std::vector<float> left(frame);
  std::vector<float> right(frame);
  std::size_t mixes = 0;
  for (auto _ : state) {
    mixer->mix_into_output(left, right);
    benchmark::DoNotOptimize(left.data());
    refill_every_100(state, *mixer, mixes);
  }
  report_core_percent(state);
}
BENCHMARK(mix_into_output)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMicrosecond);

// Per 10 ms of a bridge with its microphone open and 16 talkers heard: one frame encoded and
// one 480-frame stereo buffer filled by the playback callback (mix, gain, I16 conversion).
void encode_and_mix_16_talkers(benchmark::State& state) {
  testing::FakeAudioHost host(
      {{testing::FakeDevice{
           .name = "Out", .output = true, .config = audio::DeviceConfig{2, 48000, audio::SampleFormat::I16}}},
       std::nullopt,
       0});
  auto mixer = crowd(16);
  auto settings = std::make_shared<Locked<AudioSettings>>(AudioSettings{false, false, 1.0f, 1.2f});
  auto playback = voice::init_playback(host, settings, mixer, std::nullopt);
  if (!playback) {
    state.SkipWithError(playback.error().message().c_str());
    return;
  }
  Encoder encoder;
  const auto pcm = tone(48000, 440.0);
  std::vector<unsigned char> packet(4000);
  std::vector<std::int16_t> device(2 * frame);
  std::size_t at = 0;
  std::size_t mixes = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(opus_encode(encoder.handle, pcm.data() + at, frame, packet.data(), 4000));
    at = (at + frame) % (pcm.size() - frame);
    host.pull_into<std::int16_t>("Out", device, audio::SampleFormat::I16);
    benchmark::DoNotOptimize(device.data());
    refill_every_100(state, *mixer, mixes);
  }
  report_core_percent(state);
}
BENCHMARK(encode_and_mix_16_talkers)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
