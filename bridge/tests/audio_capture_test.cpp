// The microphone path over the fake device layer: opening, the per-block conversion, gain,
// level and mute, the capture queue's limit, and the Opus encoder with real libopus.
#include "bounded_queue.h"
#include "fake_audio_host.h"
#include "voice/capture.h"
#include "voice/conversions.h"
#include "voice/encoder.h"

#include "common/testing/log_capture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <random>
#include <thread>

namespace embervale_mumble_bridge::voice {
namespace {

namespace asio = boost::asio;
namespace audio = platform::audio;
using testing::FakeAudioHost;
using testing::FakeDevice;
using testing::FakeHostSetup;

// Builds the shared settings that init_capture reads, varying only the microphone's mute and gain;
// the second flag and the last gain stay false and 1.0, the values the playback cases use for the
// speaker side's mute and gain.
std::shared_ptr<Locked<AudioSettings>> settings(bool mute_input, float gain_input = 1.0f) {
  return std::make_shared<Locked<AudioSettings>>(AudioSettings{mute_input, false, gain_input, 1.0f});
}

// A host with one input device called "Mic". The 0 makes it the default input, so opening with no
// name picks it, and std::nullopt leaves no default output.
FakeHostSetup one_microphone(audio::DeviceConfig config) {
  return {{FakeDevice{.name = "Mic", .input = true, .config = config}}, 0, std::nullopt};
}

// Everything in the queue once every sender has gone.
template <class T>
std::vector<T> drain(bounded_queue::Receiver<T>& receiver) {
  // A private io_context runs the receive loop until receive() yields an empty optional, so
  // io.run() returns with everything collected. Callers reset the capture stream first, since that
  // stream holds the sender the loop waits on.
  asio::io_context io;
  std::vector<T> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto item = co_await receiver.receive()) out.push_back(std::move(*item));
      },
      asio::detached);
  io.run();
  return out;
}

// Copies the block's filled samples into a vector so that EXPECT_EQ can compare it with a case's
// expected mono list.
std::vector<std::int16_t> samples_of(const SampleBlock& b) {
  return {b.view().begin(), b.view().end()};
}

TEST(Capture, ConvertsDownmixesAndAppliesTheGain) {
  struct Case {
    const char* name;
    audio::SampleFormat format;
    std::uint16_t channels;
    std::vector<std::uint8_t> bytes;
    float gain;
    std::vector<std::int16_t> mono;
  };
  // Appends the raw bytes of each argument in host byte order, so F(0.5f) adds four bytes and I(5)
  // adds two, as a device buffer of that format would carry them.
  const auto bytes = [](auto... values) {
    std::vector<std::uint8_t> out;
    (
        [&](auto v) {
          const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
          out.insert(out.end(), p, p + sizeof v);
        }(values),
        ...);
    return out;
  };
  using F = float;
  using I = std::int16_t;
  using U = std::uint16_t;
  // F32 is scaled by 32767, truncated and clamped: 0.5 gives 16383.5, kept as 16383; -1.0 gives
  // -32767 while -2.0 clamps to -32768. Channels are averaged and truncated toward zero: (1000 +
  // 3000) / 2 = 2000, (-1 + 0) / 2 = -0.5 gives 0. A NaN counts as 0, so its stereo pair (0 + 1.0)
  // / 2 also gives 16383. An odd trailing value without its partner is dropped. A gain of 1.0005
  // leaves 10001 unchanged, but 1.002 scales 10000 to 10020. A gain of 2 clamps 20000 to 32767.
  const Case cases[] = {
      {"F32 clamps and truncates",
       audio::SampleFormat::F32,
       1,
       bytes(F(1.5f), F(-1.0f), F(-2.0f), F(0.5f), F(-0.00002f)),
       1.0f,
       {32767, -32767, -32768, 16383, 0}},
      // A device that delivers NaN gives silence for that sample.
      {"F32 NaN is silence",
       audio::SampleFormat::F32,
       1,
       bytes(F(std::nanf("")), F(0.5f), F(-std::nanf(""))),
       1.0f,
       {0, 16383, 0}},
      {"stereo F32 with a NaN channel",
       audio::SampleFormat::F32,
       2,
       bytes(F(std::nanf("")), F(1.0f)),
       1.0f,
       {16383}},
      {"I16 as it is",
       audio::SampleFormat::I16,
       1,
       bytes(I(-32768), I(5), I(32767)),
       1.0f,
       {-32768, 5, 32767}},
      {"U16 less the midpoint",
       audio::SampleFormat::U16,
       1,
       bytes(U(0), U(32768), U(65535)),
       1.0f,
       {-32768, 0, 32767}},
      {"stereo I16 averages toward zero",
       audio::SampleFormat::I16,
       2,
       bytes(I(1000), I(3000), I(-1), I(0)),
       1.0f,
       {2000, 0}},
      {"three channels of F32",
       audio::SampleFormat::F32,
       3,
       bytes(F(1.0f), F(1.0f), F(-0.5f)),
       1.0f,
       {16383}},
      {"partial last frame left out", audio::SampleFormat::I16, 2, bytes(I(10), I(20), I(30)), 1.0f, {15}},
      {"gain 1.0005 leaves the samples", audio::SampleFormat::I16, 1, bytes(I(10001)), 1.0005f, {10001}},
      {"gain 1.002 applies",
       audio::SampleFormat::I16,
       1,
       bytes(I(10000), I(-10000)),
       1.002f,
       {10020, -10020}},
      {"gain 2 clamps",
       audio::SampleFormat::I16,
       1,
       bytes(I(20000), I(-20000), I(3)),
       2.0f,
       {32767, -32768, 6}},
      {"gain 0.5 truncates toward zero", audio::SampleFormat::I16, 1, bytes(I(3), I(-3)), 0.5f, {1, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host, level and queue for each case, so no block or level from one case reaches the
    // next.
    FakeAudioHost host(one_microphone({c.channels, 44100, c.format}));
    auto level = std::make_shared<std::atomic<std::uint32_t>>(0);
    auto queue = bounded_queue::make_queue<SampleBlock>(capture_queue_capacity);
    auto opened = init_capture(host, settings(false, c.gain), level, std::move(queue.sender), std::nullopt);
    ASSERT_TRUE(opened) << opened.error().message();
    // The byte count divided by the sample width is the number of interleaved values in the
    // buffer, not frames, so the partial-frame case hands the callback three values for two
    // channels.
    const std::size_t sample_size = c.format == audio::SampleFormat::F32 ? 4 : 2;
    ASSERT_TRUE(host.deliver("Mic", c.bytes.data(), c.bytes.size() / sample_size, c.format));
    // Destroying the stream lets go of the sender held by the callback, which allows drain to
    // finish. A single delivery must yield exactly one block.
    opened->stream.reset();
    const auto blocks = drain(queue.receiver);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(samples_of(blocks[0]), c.mono);
  }
}

TEST(Capture, LevelIsMeasuredAfterTheGainAndBeforeTheMute) {
  struct Case {
    const char* name;
    std::vector<std::int16_t> block;
    float gain;
    bool muted;
    std::uint32_t level;
    std::size_t sent;
  };
  // The level runs from 0 to 1000. 16384 is half of 32768, which gives 500. With gain 2 the same
  // samples clamp to 32767, and 32767 / 32768 × 1000 truncates to 999. Muted blocks are still
  // measured but not sent. An empty block is sent, yet it leaves the previous level alone.
  const Case cases[] = {
      {"full scale", std::vector<std::int16_t>(480, -32768), 1.0f, false, 1000, 1},
      {"silence", std::vector<std::int16_t>(480, 0), 1.0f, false, 0, 1},
      {"muted full scale still measured", std::vector<std::int16_t>(480, -32768), 1.0f, true, 1000, 0},
      {"half scale", std::vector<std::int16_t>(480, 16384), 1.0f, false, 500, 1},
      {"half scale doubled", std::vector<std::int16_t>(480, 16384), 2.0f, true, 999, 0},
      {"empty block leaves the level", {}, 1.0f, false, 123, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAudioHost host(one_microphone({1, 48000, audio::SampleFormat::I16}));
    // Starting the level at 123 instead of 0 makes the empty-block case prove that the value
    // stayed put, since 0 could also mean silence was measured.
    auto level = std::make_shared<std::atomic<std::uint32_t>>(123);
    auto queue = bounded_queue::make_queue<SampleBlock>(capture_queue_capacity);
    auto opened = init_capture(host, settings(c.muted, c.gain), level, std::move(queue.sender), std::nullopt);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(host.deliver<std::int16_t>("Mic", c.block, audio::SampleFormat::I16));
    opened->stream.reset();
    EXPECT_EQ(level->load(), c.level);
    EXPECT_EQ(drain(queue.receiver).size(), c.sent);
  }
}

// The level against the RMS summed in double precision, sample by sample, over blocks of
// every size a callback carries, full scale in both directions included.
TEST(Capture, LevelIsTheRmsOfTheBlockInDoublePrecision) {
  // The fixed seed makes all 300 rounds repeatable. Rounds 0 and 1 fill the largest callback block
  // with -32768 and with 32767, where the cap and the truncation matter most.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  std::uniform_int_distribution<std::size_t> length(1, audio::max_callback_frames);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::int16_t> block(round < 2 ? audio::max_callback_frames : length(random));
    for (auto& s : block)
      s = static_cast<std::int16_t>(round == 0 ? -32768 : round == 1 ? 32767 : sample(random));
    double sum = 0.0;
    for (const auto s : block) {
      const double v = static_cast<double>(s) / 32768.0;
      sum += v * v;
    }
    // Full-scale -32768 gives an RMS of exactly 1.0, so 1000. 32767 gives 0.99997, which truncates
    // to 999. ASSERT_EQ requires level_of to match this double-precision result exactly.
    const auto expected = static_cast<std::uint32_t>(
        std::min(std::sqrt(sum / static_cast<double>(block.size())), 1.0) * 1000.0);
    ASSERT_EQ(level_of(block), expected) << "round " << round << ", " << block.size() << " samples";
  }
}

TEST(Capture, OpeningPicksTheDeviceAndLogsItsOwnFormat) {
  common::testing::ModuleLogCapture log("embervale_mumble_bridge::voice");
  const audio::DeviceConfig stereo{2, 44100, audio::SampleFormat::F32};
  // The 1 makes the nameless second device the default input, which is why opening with no name
  // reports "<unknown>".
  FakeAudioHost host({{
                          FakeDevice{.name = "Speakers", .output = true, .config = stereo},
                          FakeDevice{.name = std::nullopt, .input = true, .config = stereo},
                          FakeDevice{.name = "USB Mic", .input = true, .config = stereo},
                          FakeDevice{.name = "Line",
                                     .input = true,
                                     .config = audio::DeviceConfig{1, 48000, audio::SampleFormat::I32}},
                          FakeDevice{.name = "Broken", .input = true, .config = std::nullopt},
                          FakeDevice{.name = "Busy", .input = true, .build_error = "device busy"},
                          FakeDevice{.name = "Stuck", .input = true, .start_error = "cannot start"},
                      },
                      1});
  const auto open = [&](std::optional<std::string> name) {
    auto queue = bounded_queue::make_queue<SampleBlock>(capture_queue_capacity);
    return init_capture(host, settings(true), std::make_shared<std::atomic<std::uint32_t>>(0),
                        std::move(queue.sender), name);
  };
  struct Case {
    std::optional<std::string> name;
    std::string result;  // the device name, or the error text
  };
  // Names are matched exactly, so "usb mic" is not found. An output-only device is never found as
  // an input. I32 is refused. A device without a config fails at the default_input_config step. A
  // build error passes through as its own text, and a start failure reports "input stream play".
  const Case cases[] = {
      {"USB Mic", "USB Mic"},
      {std::nullopt, "<unknown>"},
      {"usb mic", "input device 'usb mic' not found"},
      {"Speakers", "input device 'Speakers' not found"},
      {"Line", "unsupported sample format: I32"},
      {"Broken", "default_input_config"},
      {"Busy", "device busy"},
      {"Stuck", "input stream play"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.value_or("default"));
    // Each result, and with it any open stream, is destroyed at the end of its iteration, before
    // the next open.
    auto opened = open(c.name);
    EXPECT_EQ(opened ? opened->device_name : opened.error().message(), c.result);
  }
  // The first successful open, of USB Mic, writes the first two lines. The format line gives the
  // device's own 44100 Hz stereo F32, not the stream's.
  const auto lines = log.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "info [audio] capture device: USB Mic");
  EXPECT_EQ(lines[1], "info [audio] capture format: 44100 Hz, 2 ch, F32");

  const auto streams = host.streams();
  ASSERT_FALSE(streams.empty());
  // The first stream is USB Mic's, requested at 48000 Hz although the device reports 44100 Hz. It
  // keeps the device's two channels.
  EXPECT_EQ(streams[0].config.sample_rate, 48000u);
  EXPECT_EQ(streams[0].config.channels, 2u);
  // The stream that failed to start was released; every opened one is gone with its result.
  EXPECT_TRUE(std::all_of(streams.begin(), streams.end(), [](const auto& s) { return s.destroyed; }));

  // Listing the inputs fails, and that failure comes back prefixed with "input_devices: " when a
  // device is asked for by name.
  FakeAudioHost unlisted({{FakeDevice{.name = "Mic", .input = true}}, 0, std::nullopt, "no server"});
  auto queue = bounded_queue::make_queue<SampleBlock>(1);
  auto r = init_capture(unlisted, settings(true), std::make_shared<std::atomic<std::uint32_t>>(0),
                        std::move(queue.sender), std::string("Mic"));
  EXPECT_EQ(r.error().message(), "input_devices: no server");
  // A host with no devices and no default input fails before any stream is built.
  FakeAudioHost empty({});
  auto q2 = bounded_queue::make_queue<SampleBlock>(1);
  EXPECT_EQ(init_capture(empty, settings(true), std::make_shared<std::atomic<std::uint32_t>>(0),
                         std::move(q2.sender), std::nullopt)
                .error()
                .message(),
            "no default input device");
}

TEST(Capture, AStreamErrorIsLoggedAndTheStreamGoesOn) {
  common::testing::ModuleLogCapture log("embervale_mumble_bridge::voice");
  FakeAudioHost host(one_microphone({1, 48000, audio::SampleFormat::I16}));
  auto queue = bounded_queue::make_queue<SampleBlock>(capture_queue_capacity);
  auto opened = init_capture(host, settings(false), std::make_shared<std::atomic<std::uint32_t>>(0),
                             std::move(queue.sender), std::nullopt);
  ASSERT_TRUE(opened);
  // A stream error only produces a warning. The delivery that follows still reaches a live
  // callback.
  ASSERT_TRUE(host.fail_stream("Mic", "underrun"));
  EXPECT_EQ(log.lines().back(), "warning [audio] capture stream error: underrun");
  const std::int16_t one = 1;
  EXPECT_TRUE(host.deliver<std::int16_t>("Mic", std::span(&one, 1), audio::SampleFormat::I16));
}

// The capacity is 64, going by the result. Blocks 0 to 63 are kept, block 64 and the loud block
// are dropped, and each deliver still returns true, so the callback never waits for room.
TEST(Capture, TheSixtyFifthWaitingBlockIsDroppedAndCaptureGoesOn) {
  FakeAudioHost host(one_microphone({1, 48000, audio::SampleFormat::I16}));
  auto level = std::make_shared<std::atomic<std::uint32_t>>(0);
  auto queue = bounded_queue::make_queue<SampleBlock>(capture_queue_capacity);
  auto opened = init_capture(host, settings(false), level, std::move(queue.sender), std::nullopt);
  ASSERT_TRUE(opened);
  // Nobody takes blocks; block i carries the value i.
  for (std::int16_t i = 0; i < 65; ++i) {
    const std::vector<std::int16_t> block(480, i);
    ASSERT_TRUE(host.deliver<std::int16_t>("Mic", block, audio::SampleFormat::I16));
  }
  const std::vector<std::int16_t> loud(480, -32768);
  ASSERT_TRUE(host.deliver<std::int16_t>("Mic", loud, audio::SampleFormat::I16));
  // The loud block was dropped, yet the level reads 1000, so measuring happens before the send to
  // the queue is tried.
  EXPECT_EQ(level->load(), 1000u);
  opened->stream.reset();
  const auto blocks = drain(queue.receiver);
  // Only the first 64 blocks survive, in order, and the overflow never displaces older blocks.
  ASSERT_EQ(blocks.size(), 64u);
  EXPECT_EQ(blocks.front().view()[0], 0);
  EXPECT_EQ(blocks.back().view()[0], 63);
}

// Runs the encoder over `blocks` and returns its frames, decoded.
std::vector<std::vector<opus_int16>> encode_and_decode(const std::vector<std::size_t>& block_sizes) {
  // A 440 Hz sine at amplitude 8000 and 48 kHz is generated. Since t keeps running across blocks,
  // the tone has no jump at block borders.
  auto capture = bounded_queue::make_queue<SampleBlock>(capture_queue_capacity);
  auto frames = bounded_queue::make_queue<EncodedFrame>(frame_queue_capacity);
  std::size_t t = 0;
  for (const auto n : block_sizes) {
    SampleBlock b;
    b.count = n;
    for (std::size_t i = 0; i < n; ++i, ++t) {
      b.samples[i] = static_cast<std::int16_t>(8000.0 * std::sin(2.0 * 3.14159265 * 440.0 * t / 48000.0));
    }
    // Every case fits in the capture queue. A false here would mean a block never reached the
    // encoder.
    EXPECT_TRUE(capture.sender.try_send(b));
  }
  { auto done = std::move(capture.sender); }
  asio::io_context io;
  asio::co_spawn(io, encoder_task(std::move(capture.receiver), std::move(frames.sender)), asio::detached);
  io.run();
  std::vector<std::vector<opus_int16>> decoded;
  int error = 0;
  // The decoder is mono at 48 kHz. A 2880-sample buffer is 60 ms, well over one 10 ms frame. A
  // failed decode becomes an empty vector, so the size checks catch it.
  OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
  for (const auto& f : drain(frames.receiver)) {
    std::vector<opus_int16> pcm(2880);
    const int n = opus_decode(decoder, f.data(), static_cast<opus_int32>(f.size()), pcm.data(), 2880, 0);
    pcm.resize(static_cast<std::size_t>(std::max(n, 0)));
    decoded.push_back(std::move(pcm));
  }
  opus_decoder_destroy(decoder);
  return decoded;
}

TEST(Encoder, TenMillisecondFramesOutOfAnyBlockSizes) {
  struct Case {
    const char* name;
    std::vector<std::size_t> blocks;
    std::size_t frames;
  };
  // Frames hold 480 samples, 10 ms at 48 kHz, and leftovers carry into the next block. 441 + 441 =
  // 882 makes one frame and leaves 402 waiting. Empty blocks add nothing.
  const Case cases[] = {
      {"one block of 441 waits", {441}, 0},
      {"two of 441 make one, 402 wait", {441, 441}, 1},
      {"960 makes two", {960}, 2},
      {"empty blocks change nothing", {0, 480, 0}, 1},
      {"a callback's most", {audio::max_callback_frames}, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = encode_and_decode(c.blocks);
    ASSERT_EQ(decoded.size(), c.frames);
    for (const auto& pcm : decoded) EXPECT_EQ(pcm.size(), 480u);
  }
  // The tone comes back: the second of two frames is not silence.
  const auto two = encode_and_decode({960});
  // An amplitude of 8000 is about 5657 RMS, so a limit of 1000 allows for codec loss while still
  // ruling out silence.
  double energy = 0;
  for (const auto s : two[1]) energy += static_cast<double>(s) * s;
  EXPECT_GT(std::sqrt(energy / 480.0), 1000.0);
}

TEST(Encoder, AStalledSenderHoldsTheEncoderAndTheMicrophoneDrops) {
  FakeAudioHost host(one_microphone({1, 48000, audio::SampleFormat::I16}));
  auto capture = bounded_queue::make_queue<SampleBlock>(capture_queue_capacity);
  auto frames = bounded_queue::make_queue<EncodedFrame>(frame_queue_capacity);
  // The sender is copied, not moved, so the test keeps its own sender to probe the capture queue
  // with try_send.
  auto opened = init_capture(host, settings(false), std::make_shared<std::atomic<std::uint32_t>>(0),
                             capture.sender, std::nullopt);
  ASSERT_TRUE(opened);
  asio::io_context io;
  // The work guard keeps io.run() going on the runner thread while the encoder waits on empty
  // queues.
  auto work = asio::make_work_guard(io);
  asio::co_spawn(io, encoder_task(std::move(capture.receiver), std::move(frames.sender)), asio::detached);
  std::thread runner([&] { io.run(); });

  const std::vector<std::int16_t> block(480, 1000);
  const auto deliver = [&](int blocks) {
    for (int i = 0; i < blocks; ++i)
      ASSERT_TRUE(host.deliver<std::int16_t>("Mic", block, audio::SampleFormat::I16));
  };
  // 64 blocks become the 64 frames that fill the frame queue; the 65th is encoded and held;
  // then 64 blocks wait and everything after them is dropped.
  deliver(64);
  // The pauses give the encoder thread time to fill the frame queue, then to encode the 65th block
  // and block on the full frame queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  deliver(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  deliver(100);
  // The capture queue is full, with 64 blocks waiting behind the stalled encoder.
  EXPECT_FALSE(capture.sender.try_send(SampleBlock{}));

  // One frame taken: the held frame moves in and the encoder takes the oldest waiting block.
  std::promise<void> taken;
  // The receive runs on the io thread, since the queues are driven there.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        (void)co_await frames.receiver.receive();
        taken.set_value();
      },
      asio::detached);
  taken.get_future().wait();
  // The pause lets the encoder push its held frame and take one waiting block, which frees exactly
  // one capture slot. The first try_send then fills it and the second finds the queue full.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(capture.sender.try_send(SampleBlock{}));
  EXPECT_FALSE(capture.sender.try_send(SampleBlock{}));

  // Releasing the stream, the test's sender and the work guard lets the encoder end once its input
  // is empty. io.run() can then return after the counting coroutine finishes.
  opened->stream.reset();
  { auto gone = std::move(capture.sender); }
  work.reset();
  std::promise<std::size_t> rest;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::size_t n = 0;
        while (co_await frames.receiver.receive()) ++n;
        rest.set_value(n);
      },
      asio::detached);
  // 64 queued + the held one + 64 waiting blocks, less the one taken; the two empty blocks
  // sent by hand make no frame.
  EXPECT_EQ(rest.get_future().get(), 64u + 1u + 64u - 1u);
  // io.run() on the runner returns only once the counting coroutine has ended, so this join cannot
  // hang after rest has been read.
  runner.join();
}

}  // namespace
}  // namespace embervale_mumble_bridge::voice
