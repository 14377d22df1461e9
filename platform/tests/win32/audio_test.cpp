// WASAPI through wine's PulseAudio driver, against the private daemon that scripts/wine-test
// starts (PULSE_SERVER): each case loads null sinks of its own with pactl, run as a Unix program
// (wine starts those, but does not pass their exit codes back: their output says what they did).
#include "platform/audio.h"
#include "platform/file.h"

#include "../tone.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>
#include <random>
#include <thread>

namespace audio = platform::audio;
using namespace std::chrono_literals;

namespace {

using Devices = std::vector<std::shared_ptr<audio::Device>>;

template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds timeout) {
  for (auto deadline = std::chrono::steady_clock::now() + timeout; !done();) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// What the Unix shell command `command` wrote on its standard output. Started with a plain
// CreateProcessW: wine gives a Unix program started with a handle list no usable handle.
std::string unix_shell(const std::string& command) {
  const std::string out = "/tmp/embervale-wine-audio-" + std::to_string(std::random_device{}());
  const std::string script = "(" + command + ") >" + out + ".part 2>&1; mv " + out + ".part " + out;
  std::wstring line = L"Z:\\bin\\sh -c \"" + std::wstring(script.begin(), script.end()) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &started)) {
    return "<not started: error " + std::to_string(GetLastError()) + ">";
  }
  WaitForSingleObject(started.hProcess, 10000);
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  std::wstring windows = L"Z:";
  for (char c : out) windows += c == '/' ? L'\\' : static_cast<wchar_t>(c);
  std::string text = "<no output>";
  eventually(
      [&] {
        auto read = platform::file::read_whole(windows);
        if (read) text = *read;
        return read.has_value();
      },
      10s);
  std::error_code ignored;
  std::filesystem::remove(windows, ignored);
  return text;
}

std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// A null sink of the case's own, named by its description, unloaded at the end.
class Sink {
 public:
  explicit Sink(const std::string& description, std::uint32_t rate = 44100)
      : m_name(description + std::to_string(std::random_device{}())) {
    m_module = trimmed(unix_shell("pactl load-module module-null-sink sink_name=" + m_name + " rate=" +
                                  std::to_string(rate) + " sink_properties=device.description=" + m_name));
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() { unload(); }

  [[nodiscard]] const std::string& name() const { return m_name; }
  [[nodiscard]] bool loaded() const {
    return !m_module.empty() && std::all_of(m_module.begin(), m_module.end(), ::isdigit);
  }
  [[nodiscard]] const std::string& module() const { return m_module; }
  void unload() {
    if (loaded()) unix_shell("pactl unload-module " + m_module);
    m_module.clear();
  }

 private:
  std::string m_name;
  std::string m_module;
};

// The run's sound server stopped (SIGSTOP) for a scope: it keeps its sockets and answers nothing,
// as a hung audio service would, until it goes on (SIGCONT). The cases of this program run one at
// a time, so that no other case meets it stopped.
class StoppedSoundServer {
 public:
  StoppedSoundServer() : m_pid(trimmed(unix_shell("pgrep -f \"socket=${PULSE_SERVER#unix:}\""))) {
    m_stopped = trimmed(unix_shell("kill -STOP " + m_pid + " && echo stopped")) == "stopped";
  }
  StoppedSoundServer(const StoppedSoundServer&) = delete;
  StoppedSoundServer& operator=(const StoppedSoundServer&) = delete;
  ~StoppedSoundServer() { resume(); }

  [[nodiscard]] bool stopped() const { return m_stopped; }
  [[nodiscard]] const std::string& pid() const { return m_pid; }
  void resume() {
    if (m_stopped) unix_shell("kill -CONT " + m_pid);
    m_stopped = false;
  }

 private:
  std::string m_pid;
  bool m_stopped = false;
};

std::shared_ptr<audio::Device> named(const audio::Result<Devices>& devices, const std::string& name) {
  if (!devices) return nullptr;
  for (const auto& device : *devices) {
    if (auto text = device->name(); text && *text == name) return device;
  }
  return nullptr;
}

std::string names_of(const audio::Result<Devices>& devices) {
  if (!devices) return "error: " + devices.error().text();
  std::string out;
  for (const auto& device : *devices) {
    auto text = device->name();
    out += "\"" + (text ? *text : "error: " + text.error().text()) + "\" ";
  }
  return out;
}

// A 440 Hz sine at half of full scale on both channels of a 48 kHz F32 stream.
audio::OutputCallback sine(std::atomic<std::size_t>& calls) {
  return [&calls, phase = 0.0](const audio::OutputBuffer& buffer) mutable {
    auto* out = static_cast<float*>(buffer.data);
    for (std::size_t i = 0; i + 1 < buffer.samples; i += 2) {
      out[i] = out[i + 1] = static_cast<float>(0.5 * std::sin(phase));
      phase = std::fmod(phase + 2 * std::numbers::pi * 440 / 48000, 2 * std::numbers::pi);
    }
    ++calls;
  };
}

TEST(Wasapi, DevicesAreListedByFriendlyNameWithTheDefaultsAndTheirMixFormats) {
  Sink speaker("EmbervaleSpeaker");
  ASSERT_TRUE(speaker.loaded()) << speaker.module();
  auto host = audio::system_host();

  const auto outputs = host->output_devices();
  const auto sink = named(outputs, speaker.name());
  ASSERT_TRUE(sink) << names_of(outputs);
  EXPECT_TRUE(sink->can_play());
  EXPECT_FALSE(sink->can_capture());
  const auto inputs = host->input_devices();
  const auto monitor = named(inputs, "Monitor of " + speaker.name());
  ASSERT_TRUE(monitor) << names_of(inputs);
  EXPECT_TRUE(monitor->can_capture());

  auto config = sink->default_output_config();
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->channels, 2);
  EXPECT_EQ(config->sample_rate, 44100u) << "the device's own rate, from its mix format";
  EXPECT_EQ(config->format, audio::SampleFormat::F32);
  auto input_config = monitor->default_input_config();
  ASSERT_TRUE(input_config) << input_config.error().text();
  EXPECT_EQ(input_config->sample_rate, 44100u);

  // Wine's default endpoints follow the server's defaults under a name of their own.
  for (const auto& [fallback, listed] :
       {std::pair{host->default_output_device(), outputs}, std::pair{host->default_input_device(), inputs}}) {
    ASSERT_TRUE(fallback);
    auto name = fallback->name();
    ASSERT_TRUE(name) << name.error().text();
    EXPECT_TRUE(named(listed, *name)) << *name << " is not among " << names_of(listed);
  }
}

TEST(Wasapi, AToneWrittenToASinkIsCapturedFromItsMonitor) {
  Sink speaker("EmbervaleTone");
  ASSERT_TRUE(speaker.loaded()) << speaker.module();
  auto host = audio::system_host();
  const auto sink = named(host->output_devices(), speaker.name());
  const auto monitor = named(host->input_devices(), "Monitor of " + speaker.name());
  ASSERT_TRUE(sink && monitor);

  std::atomic<std::size_t> played{0};
  std::atomic<std::size_t> errors{0};
  auto output = host->build_output_stream(*sink, {2, 48000}, audio::SampleFormat::F32, sine(played),
                                          [&](const std::string&) { ++errors; });
  ASSERT_TRUE(output) << output.error().text();

  std::mutex lock;
  std::vector<float> heard;
  auto input = host->build_input_stream(
      *monitor, {2, 48000}, audio::SampleFormat::F32,
      [&](const audio::InputBuffer& buffer) {
        const auto* samples = static_cast<const float*>(buffer.data);
        std::lock_guard guard(lock);
        // Only what follows the first sound counts: capture may start with silence.
        for (std::size_t i = 0; i < buffer.samples; ++i) {
          if (!heard.empty() || std::fabs(samples[i]) > 0.05f) heard.push_back(samples[i]);
        }
      },
      [&](const std::string&) { ++errors; });
  ASSERT_TRUE(input) << input.error().text();
  ASSERT_TRUE((*output)->start());
  ASSERT_TRUE((*input)->start());

  const bool enough = eventually(
      [&] {
        std::lock_guard guard(lock);
        return heard.size() >= 2 * 48000;  // a second
      },
      10s);
  input->reset();
  output->reset();
  ASSERT_TRUE(enough) << "heard " << heard.size() << " samples, played " << played << " blocks";
  // Under load wine's render thread can fall behind and leave gaps, which would move a
  // frequency counted from zero crossings: the tone must stand out at 440 Hz instead.
  EXPECT_GT(platform::testing::tone_margin(heard, 2, 48000, 440), 20);
  double sum = 0;
  for (float v : heard) sum += v * v;
  EXPECT_GT(std::sqrt(sum / heard.size()), 0.2) << "half of full scale gives 0.354";
  EXPECT_EQ(errors, 0u);
}

TEST(Wasapi, ADeviceRemovedMidStreamEndsItWithTheClearText) {
  Sink speaker("EmbervaleRemoved");
  ASSERT_TRUE(speaker.loaded()) << speaker.module();
  auto host = audio::system_host();
  const auto sink = named(host->output_devices(), speaker.name());
  ASSERT_TRUE(sink);

  std::atomic<std::size_t> played{0};
  std::mutex lock;
  std::vector<std::string> errors;
  auto output = host->build_output_stream(*sink, {2, 48000}, audio::SampleFormat::F32, sine(played),
                                          [&](const std::string& text) {
                                            std::lock_guard guard(lock);
                                            errors.push_back(text);
                                          });
  ASSERT_TRUE(output) << output.error().text();
  ASSERT_TRUE((*output)->start());
  ASSERT_TRUE(eventually([&] { return played > 0; }, 5s));

  speaker.unload();
  const bool ended = eventually(
      [&] {
        std::lock_guard guard(lock);
        return !errors.empty();
      },
      10s);
  ASSERT_TRUE(ended) << "the stream went on after its device went away";
  std::lock_guard guard(lock);
  EXPECT_EQ(errors, std::vector<std::string>{"audio stream: the audio device was removed or disabled"});
}

// A built 48 kHz stereo F32 stream of the sine into `sink`; null, with the failure reported,
// when it cannot be built.
std::unique_ptr<audio::Stream> sine_into(audio::Host& host, const Sink& sink,
                                         std::atomic<std::size_t>& played) {
  const auto outputs = host.output_devices();
  const auto device = named(outputs, sink.name());
  if (!device) {
    ADD_FAILURE() << sink.name() << " is not among " << names_of(outputs);
    return nullptr;
  }
  auto stream = host.build_output_stream(*device, {2, 48000}, audio::SampleFormat::F32, sine(played),
                                         [](const std::string&) {});
  if (!stream) {
    ADD_FAILURE() << stream.error().text();
    return nullptr;
  }
  return std::move(*stream);
}

// A start that the audio service never answers gives up after the set-up's bound; the stream
// then goes at once, calls nothing more, and the layer gives up at once until the service answers.
TEST(Wasapi, AStartTheAudioServiceDoesNotAnswerGivesUpWithinTheSetUpBound) {
  Sink speaker("EmbervaleHungStart");
  ASSERT_TRUE(speaker.loaded()) << speaker.module();
  auto host = audio::system_host();
  std::atomic<std::size_t> played{0};
  auto output = sine_into(*host, speaker, played);
  ASSERT_TRUE(output);

  std::size_t played_before_release = 0;
  {
    StoppedSoundServer server;
    ASSERT_TRUE(server.stopped()) << "sound server " << server.pid();
    const auto asked = std::chrono::steady_clock::now();
    const auto started = output->start();
    const auto waited = std::chrono::steady_clock::now() - asked;
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), "the audio service did not answer in time");
    EXPECT_GE(waited, 4s);
    EXPECT_LT(waited, 8s);

    const auto released = std::chrono::steady_clock::now();
    output.reset();
    played_before_release = played;
    EXPECT_FALSE(host->output_devices());
    EXPECT_LT(std::chrono::steady_clock::now() - released, 1s);
  }
  // The start returns once the service goes on; the thread left behind then ends.
  EXPECT_TRUE(eventually([&] { return host->output_devices().has_value(); }, 10s));
  EXPECT_EQ(played, played_before_release);
}

// A playing stream whose end the audio service does not answer is left behind within the stop's
// bound, and calls nothing once its destructor has returned.
TEST(Wasapi, AStreamWhoseStopTheAudioServiceDoesNotAnswerIsLeftBehind) {
  Sink speaker("EmbervaleHungStop");
  ASSERT_TRUE(speaker.loaded()) << speaker.module();
  auto host = audio::system_host();
  std::atomic<std::size_t> played{0};
  auto output = sine_into(*host, speaker, played);
  ASSERT_TRUE(output);
  ASSERT_TRUE(output->start());
  ASSERT_TRUE(eventually([&] { return played > 0; }, 5s));

  {
    StoppedSoundServer server;
    ASSERT_TRUE(server.stopped()) << "sound server " << server.pid();
    const auto released = std::chrono::steady_clock::now();
    output.reset();
    const auto waited = std::chrono::steady_clock::now() - released;
    EXPECT_GE(waited, 1s);
    EXPECT_LT(waited, 4s);
    const std::size_t after_release = played;
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(played, after_release);
  }
  EXPECT_TRUE(eventually([&] { return host->output_devices().has_value(); }, 10s));
}

}  // namespace
