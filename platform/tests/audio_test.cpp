// The PulseAudio back end of the audio layer against a private daemon whose null sinks differ in
// rate and channels.
#include "platform/audio.h"

#include "common/testing/files.h"
#include "platform/testing/pulse_fixture.h"
#include "tone.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <optional>
#include <thread>

namespace audio = platform::audio;
namespace fs = std::filesystem;
using platform::testing::frequency;
using platform::testing::NullSink;
using platform::testing::PulseFixture;
using namespace std::chrono_literals;

namespace {

using Devices = std::vector<std::shared_ptr<audio::Device>>;

// An error becomes the single entry "error: <text>", so an EXPECT_EQ against a list of names
// prints why the listing failed. name().value() throws if a device's name cannot be read.
std::vector<std::string> names_of(const audio::Result<Devices>& devices) {
  std::vector<std::string> out;
  if (!devices) return {"error: " + devices.error().text()};
  for (const auto& device : *devices) out.push_back(device->name().value());
  return out;
}

// Returns nullptr both when listing failed and when no device has that name, so callers ASSERT on
// the pointer before using it.
std::shared_ptr<audio::Device> named(const audio::Result<Devices>& devices, std::string_view name) {
  if (!devices) return nullptr;
  for (const auto& device : *devices) {
    if (device->name().value() == name) return device;
  }
  return nullptr;
}

std::string name_or_null(const std::shared_ptr<audio::Device>& device) {
  return device ? device->name().value() : "null";
}

// nullopt on success, otherwise the error's text, so EXPECT_EQ(failure, std::nullopt) shows the
// text when it fails.
template <class T>
std::optional<std::string> failure_of(const audio::Result<T>& result) {
  if (result) return std::nullopt;
  return result.error().text();
}

// The predicate is checked before the deadline, so one that already holds returns at once.
// Otherwise it is polled every 10 ms until it holds (true) or the timeout passes (false).
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::vector<float> to_float(const std::vector<std::int16_t>& samples) {
  std::vector<float> out;
  for (std::int16_t s : samples) out.push_back(static_cast<float>(s) / 32768.0f);
  return out;
}

// Counts callbacks and checks their blocks from the layer's thread.
struct BlockStats {
  // These fields are atomic because callbacks update them on the layer's thread while the test
  // thread reads them.
  std::atomic<std::size_t> calls{0};
  std::atomic<std::size_t> largest{0};
  std::atomic<bool> wrong_format{false};
  std::atomic<std::size_t> errors{0};
  // This is a plain string, read only after `errors` is seen above zero, which the increment after
  // the assignment makes safe to rely on.
  std::string error_text;  // written by the error callback before `errors` rises

  // `samples` is frames per block, since callers divide by their channel count. It is compared
  // against audio::max_callback_frames.
  void saw(std::size_t samples, audio::SampleFormat format, audio::SampleFormat expected) {
    if (format != expected) wrong_format = true;
    if (samples > largest) largest = samples;
    ++calls;
  }
  audio::ErrorCallback on_error() {
    return [this](const std::string& text) {
      error_text = text;
      ++errors;
    };
  }
};

// A 440 Hz sine at half of full scale on every channel.
audio::OutputCallback sine_writer(std::uint16_t channels, double rate, audio::SampleFormat format,
                                  BlockStats& stats) {
  // step is 2π·440/rate, about 0.0576 rad at 48000 Hz. Phase advances once per frame, so every
  // channel of a frame gets the same value, and fmod keeps it within one period.
  return [channels, step = 2 * std::numbers::pi * 440 / rate, phase = 0.0, format,
          &stats](const audio::OutputBuffer& buffer) mutable {
    stats.saw(buffer.samples / channels, buffer.format, format);
    for (std::size_t i = 0; i < buffer.samples; ++i) {
      const double v = 0.5 * std::sin(phase);
      if (format == audio::SampleFormat::F32) {
        static_cast<float*>(buffer.data)[i] = static_cast<float>(v);
      } else {
        // Any format other than F32 is written as int16: 0.5 × 32767 gives a peak of about 16383.
        static_cast<std::int16_t*>(buffer.data)[i] = static_cast<std::int16_t>(v * 32767);
      }
      if ((i + 1) % channels == 0) phase = std::fmod(phase + step, 2 * std::numbers::pi);
    }
  };
}

class PulseAudioTest : public ::testing::Test {
 protected:
  // The two sinks differ in both rate and channels. use_in_process makes every libpulse connection
  // of the layer reach this daemon rather than any other.
  PulseAudioTest() : m_server({{"spk", 44100, 2}, {"mono", 48000, 1}}) { m_server.use_in_process(); }

  PulseFixture m_server;
  std::shared_ptr<audio::Host> m_host = audio::system_host();
};

TEST_F(PulseAudioTest, ListsTheServersDevicesInOrderWithTheDefaultsAndTheirOwnConfigs) {
  // The defaults are set opposite to load order, so the default checks cannot pass merely by
  // picking the first device.
  m_server.set_default_sink("mono");
  m_server.set_default_source("spk.monitor");

  const auto outputs = m_host->output_devices();
  const auto inputs = m_host->input_devices();
  // The expected order is the order the fixture loaded the sinks, and each sink's monitor follows
  // in the same order among inputs.
  EXPECT_EQ(names_of(outputs), (std::vector<std::string>{"spk", "mono"}));
  EXPECT_EQ(names_of(inputs), (std::vector<std::string>{"spk.monitor", "mono.monitor"}));
  EXPECT_EQ(name_or_null(m_host->default_output_device()), "mono");
  EXPECT_EQ(name_or_null(m_host->default_input_device()), "spk.monitor");

  struct Case {
    std::shared_ptr<audio::Device> device;
    bool input;
    std::uint16_t channels;
    std::uint32_t rate;
  };
  // A monitor reports its sink's own rate and channels, and every default config is F32.
  const Case cases[] = {{named(outputs, "spk"), false, 2, 44100},
                        {named(outputs, "mono"), false, 1, 48000},
                        {named(inputs, "spk.monitor"), true, 2, 44100},
                        {named(inputs, "mono.monitor"), true, 1, 48000}};
  for (const Case& c : cases) {
    ASSERT_TRUE(c.device);
    SCOPED_TRACE(c.device->name().value());
    EXPECT_EQ(c.device->can_capture(), c.input);
    EXPECT_EQ(c.device->can_play(), !c.input);
    const auto own = c.input ? c.device->default_input_config() : c.device->default_output_config();
    ASSERT_TRUE(own) << own.error().text();
    EXPECT_EQ(own->channels, c.channels);
    EXPECT_EQ(own->sample_rate, c.rate);
    EXPECT_EQ(own->format, audio::SampleFormat::F32);
    // The opposite direction must fail, with text saying the device is not an output or not an
    // input.
    const auto other = c.input ? c.device->default_output_config() : c.device->default_input_config();
    ASSERT_FALSE(other);
    EXPECT_NE(other.error().text().find(c.input ? "not an output" : "not an input"), std::string::npos);
  }
}

TEST_F(PulseAudioTest, StreamsTakeF32AndI16OnExistingDevicesAndRefuseTheRestWithAText) {
  const auto spk = named(m_host->output_devices(), "spk");
  const auto monitor = named(m_host->input_devices(), "spk.monitor");
  ASSERT_TRUE(spk && monitor);
  struct Case {
    audio::SampleFormat format;
    audio::StreamConfig config;
    std::string device;
    std::string error;  // empty: built
  };
  // 6 channels at 22050 Hz on a 2-channel 44.1 kHz device is accepted. U16, I32 and F64 must fail
  // with their own name in the text, 0 channels with the full text, and a device unknown to the
  // server with "No such entity".
  const Case cases[] = {
      {audio::SampleFormat::F32, {2, 48000}, "", ""},
      {audio::SampleFormat::I16, {1, 48000}, "", ""},
      {audio::SampleFormat::F32, {6, 22050}, "", ""},
      {audio::SampleFormat::U16, {2, 48000}, "", "U16"},
      {audio::SampleFormat::I32, {2, 48000}, "", "I32"},
      {audio::SampleFormat::F64, {2, 48000}, "", "F64"},
      {audio::SampleFormat::F32, {0, 48000}, "", "Invalid argument: 0 channels at 48000 Hz"},
      {audio::SampleFormat::F32, {2, 48000}, "nowhere", "No such entity"},
  };
  // A Device the host never listed, named "nowhere", which no device on the server matches.
  // Building on it must report the missing device.
  struct Missing final : audio::Device {
    audio::Result<std::string> name() const override { return {boost::system::in_place_value, "nowhere"}; }
    bool can_capture() const override { return true; }
    bool can_play() const override { return true; }
    audio::Result<audio::DeviceConfig> default_input_config() const override {
      return audio::AudioError("-");
    }
    audio::Result<audio::DeviceConfig> default_output_config() const override {
      return audio::AudioError("-");
    }
  } missing;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(audio::format_name(c.format)) + " " + std::to_string(c.config.channels) +
                 " ch " + c.device);
    // An empty `device` selects the real monitor and sink, otherwise both directions use
    // `missing`.
    const audio::Device& in = c.device.empty() ? *monitor : missing;
    const audio::Device& out = c.device.empty() ? *spk : missing;
    auto input = m_host->build_input_stream(
        in, c.config, c.format, [](const audio::InputBuffer&) {}, nullptr);
    auto output = m_host->build_output_stream(
        out, c.config, c.format, [](const audio::OutputBuffer&) {}, nullptr);
    // The input and output streams must both meet the same expectation.
    for (const auto& failure : {failure_of(input), failure_of(output)}) {
      if (c.error.empty()) {
        EXPECT_EQ(failure, std::nullopt);
      } else {
        ASSERT_TRUE(failure);
        EXPECT_NE(failure->find(c.error), std::string::npos) << *failure;
      }
    }
  }
}

TEST_F(PulseAudioTest, AnInputStreamAt48kHzOnA44kHzDeviceCapturesAPlayedTone) {
  const auto monitor = named(m_host->input_devices(), "spk.monitor");
  ASSERT_TRUE(monitor);
  ASSERT_EQ(monitor->default_input_config()->sample_rate, 44100u);

  // Filled on the layer's thread, read once the stream is gone.
  std::vector<float> captured(48000 * 2 * 4);
  std::atomic<std::size_t> filled{0};
  BlockStats stats;
  auto stream = m_host->build_input_stream(
      *monitor, {2, 48000}, audio::SampleFormat::F32,
      [&](const audio::InputBuffer& buffer) {
        stats.saw(buffer.samples / 2, buffer.format, audio::SampleFormat::F32);
        const std::size_t at = filled;
        // n is clamped to the remaining space, so callbacks after the buffer fills copy nothing.
        const std::size_t n = std::min(buffer.samples, captured.size() - at);
        std::copy_n(static_cast<const float*>(buffer.data), n,
                    captured.begin() + static_cast<std::ptrdiff_t>(at));
        // filled is stored only after the copy, so the test thread reads only samples already
        // written.
        filled = at + n;
      },
      stats.on_error());
  ASSERT_TRUE(stream) << stream.error().text();
  // The 6 s tone covers up to 2 s before the first data plus the 2 s captured.
  m_server.play_tone("spk", 440, 6);
  ASSERT_TRUE((*stream)->start());
  // 2 s of 48 kHz stereo is 192000 samples.
  ASSERT_TRUE(eventually([&] { return filled >= 48000 * 2 * 2; }));
  // Destroying the stream ends the callbacks, so `captured` and `filled` are read without a writer
  // after this.
  stream->reset();

  EXPECT_GT(stats.calls, 10u);
  EXPECT_LE(stats.largest, audio::max_callback_frames);
  EXPECT_FALSE(stats.wrong_format);
  EXPECT_EQ(stats.errors, 0u);
  // The last second: the tone has been playing for a while.
  const std::vector<float> last(captured.begin() + static_cast<std::ptrdiff_t>(filled - 48000 * 2),
                                captured.begin() + static_cast<std::ptrdiff_t>(filled.load()));
  std::vector<std::int16_t> as_i16;
  for (float v : last) as_i16.push_back(static_cast<std::int16_t>(v * 32767));
  // A half-scale sine has an rms of 0.5/√2, about 0.354.
  for (double rms : platform::testing::rms_per_channel(as_i16)) EXPECT_NEAR(rms, 0.354, 0.03);
  EXPECT_NEAR(frequency(last, 2, 48000), 440, 10);
  // PulseAudio resampled; the device kept its rate.
  EXPECT_EQ(named(m_host->input_devices(), "spk.monitor")->default_input_config()->sample_rate, 44100u);
}

TEST_F(PulseAudioTest, AToneWrittenByAnOutputStreamIsHeardOnTheSinksMonitor) {
  struct Case {
    std::string sink;
    std::uint16_t channels;
    audio::SampleFormat format;
  };
  for (const Case& c :
       {Case{"spk", 2, audio::SampleFormat::F32}, Case{"mono", 1, audio::SampleFormat::I16}}) {
    SCOPED_TRACE(c.sink);
    const auto sink = named(m_host->output_devices(), c.sink);
    ASSERT_TRUE(sink);
    BlockStats stats;
    auto stream =
        m_host->build_output_stream(*sink, {c.channels, 48000}, c.format,
                                    sine_writer(c.channels, 48000, c.format, stats), stats.on_error());
    ASSERT_TRUE(stream) << stream.error().text();
    EXPECT_EQ(stats.calls, 0u) << "a built stream is stopped";
    ASSERT_TRUE((*stream)->start());
    // The stream runs 200 ms before recording so the sink already carries the tone.
    std::this_thread::sleep_for(200ms);
    const auto recorded = m_server.record(c.sink + ".monitor", 1.0);
    stream->reset();

    // record gives stereo at 48 kHz, so 48000 samples is half a second. The mono monitor is
    // duplicated onto both channels.
    ASSERT_GT(recorded.size(), 48000u);
    for (double rms : platform::testing::rms_per_channel(recorded)) EXPECT_NEAR(rms, 0.354, 0.03);
    // Under load the sink can be left without data for a moment; a frequency counted from zero
    // crossings would move, the tone's margin at 440 Hz does not.
    EXPECT_GT(platform::testing::tone_margin(to_float(recorded), 2, 48000, 440), 20);
    EXPECT_LE(stats.largest, audio::max_callback_frames);
    EXPECT_FALSE(stats.wrong_format);
    EXPECT_EQ(stats.errors, 0u);
  }
}

TEST_F(PulseAudioTest, NoCallbackRunsOnceARunningStreamsDestructorHasReturned) {
  const auto spk = named(m_host->output_devices(), "spk");
  const auto monitor = named(m_host->input_devices(), "spk.monitor");
  ASSERT_TRUE(spk && monitor);
  // Three rounds, each with fresh streams, and both streams count into one `calls`.
  for (int round = 0; round < 3; ++round) {
    std::atomic<std::size_t> calls{0};
    auto input = m_host->build_input_stream(
        *monitor, {2, 48000}, audio::SampleFormat::F32, [&](const audio::InputBuffer&) { ++calls; }, nullptr);
    auto output = m_host->build_output_stream(
        *spk, {2, 48000}, audio::SampleFormat::F32,
        [&](const audio::OutputBuffer& b) {
          std::fill_n(static_cast<float*>(b.data), b.samples, 0.0f);
          ++calls;
        },
        nullptr);
    ASSERT_TRUE(input && output);
    ASSERT_TRUE((*input)->start());
    ASSERT_TRUE((*output)->start());
    ASSERT_TRUE(eventually([&] { return calls > 20; }));
    input->reset();
    output->reset();
    // After both resets the count must stay frozen for 100 ms, or a callback ran after a
    // destructor returned.
    const std::size_t after = calls;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls, after);
  }
}

TEST_F(PulseAudioTest, CallsFromSeveralThreadsShareOneConnection) {
  // A fresh host: the first calls race to connect.
  const auto host = audio::system_host();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // 4 threads × 20 iterations each, with any wrong list or missing default counted as a failure.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (names_of(host->output_devices()) != std::vector<std::string>{"spk", "mono"}) ++failures;
        if (!host->default_input_device()) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
}

// Without a server nothing answers and nothing is started; once one runs, the same host finds
// it, reports a running stream's loss once when it goes, and finds the next one.
TEST(PulseAudioServerTest, WithoutAServerCallsFailAndTheSameHostRecoversWhenOneStarts) {
  // The runtime folder and home are empty and PULSE_SERVER is unset, so this process has no server
  // to reach.
  common::testing::TempDir dir("embervale-no-pulse");
  fs::create_directories(dir.path() / "runtime");
  fs::create_directories(dir.path() / "home");
  ::setenv("XDG_RUNTIME_DIR", (dir.path() / "runtime").c_str(), 1);
  ::setenv("HOME", (dir.path() / "home").c_str(), 1);
  ::unsetenv("PULSE_SERVER");
  ::unsetenv("DISPLAY");
  const auto host = audio::system_host();

  const auto inputs = host->input_devices();
  const auto outputs = host->output_devices();
  ASSERT_FALSE(inputs);
  ASSERT_FALSE(outputs);
  // The exact text is checked, not just a substring.
  EXPECT_EQ(inputs.error().text(), "Connection refused");
  EXPECT_EQ(host->default_input_device(), nullptr);
  EXPECT_EQ(host->default_output_device(), nullptr);
  // libpulse makes the runtime folder when it looks for a socket; a spawned daemon would add these.
  EXPECT_FALSE(fs::exists(dir.path() / "runtime" / "pulse" / "native")) << "a daemon was spawned";
  EXPECT_FALSE(fs::exists(dir.path() / "runtime" / "pulse" / "pid")) << "a daemon was spawned";

  // The daemon is held in a unique_ptr so the test can kill it while the stream runs.
  auto server = std::make_unique<PulseFixture>(std::vector<NullSink>{{"first"}});
  server->use_in_process();
  EXPECT_EQ(names_of(host->output_devices()), std::vector<std::string>{"first"});
  EXPECT_EQ(name_or_null(host->default_output_device()), "first");

  BlockStats stats;
  auto stream = host->build_input_stream(
      *named(host->input_devices(), "first.monitor"), {2, 48000}, audio::SampleFormat::F32,
      [&](const audio::InputBuffer& b) { stats.saw(b.samples / 2, b.format, audio::SampleFormat::F32); },
      stats.on_error());
  ASSERT_TRUE(stream) << stream.error().text();
  ASSERT_TRUE((*stream)->start());
  ASSERT_TRUE(eventually([&] { return stats.calls > 0; }));
  // The daemon goes away under a running stream, which must be reported through the error
  // callback.
  server.reset();
  ASSERT_TRUE(eventually([&] { return stats.errors > 0; }));
  // The extra 100 ms lets a second report show up if one would come. Exactly one is expected.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(stats.errors, 1u);
  EXPECT_FALSE(stats.error_text.empty());
  EXPECT_FALSE(host->output_devices());
  EXPECT_EQ(host->default_output_device(), nullptr);

  // A new daemon with a different sink. The same host must find it without being rebuilt.
  PulseFixture next({{"second"}});
  next.use_in_process();
  EXPECT_EQ(names_of(host->output_devices()), std::vector<std::string>{"second"});
  EXPECT_EQ(name_or_null(host->default_input_device()), "second.monitor");
}

}  // namespace
