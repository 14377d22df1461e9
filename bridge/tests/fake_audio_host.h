// A deterministic audio device layer for tests: devices as the test lists them, with names,
// directions, default configurations and failures chosen per device, and streams that run only
// when the test drives them, synchronously, on its own thread.
#pragma once

#include "platform/audio.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace embervale_mumble_bridge::testing {

struct FakeDevice {
  // None: the name cannot be read.
  std::optional<std::string> name;
  bool input = false;
  bool output = false;
  // The default configuration of either direction; none: reading it fails.
  std::optional<platform::audio::DeviceConfig> config =
      platform::audio::DeviceConfig{1, 48000, platform::audio::SampleFormat::I16};
  // Building or starting a stream on the device fails with this text.
  std::optional<std::string> build_error = {};
  std::optional<std::string> start_error = {};
};

struct FakeHostSetup {
  std::vector<FakeDevice> devices;
  // Indexes into `devices`; none: no default.
  std::optional<std::size_t> default_input = {};
  std::optional<std::size_t> default_output = {};
  // Listing devices fails with this text.
  std::optional<std::string> enumeration_error = {};
};

// A stream as it was built, and what became of it.
struct FakeStreamRecord {
  std::string device;
  bool input;
  platform::audio::StreamConfig config;
  platform::audio::SampleFormat format;
  bool started;
  bool destroyed;
};

class FakeAudioHost final : public platform::audio::Host {
 public:
  explicit FakeAudioHost(FakeHostSetup setup);
  ~FakeAudioHost() override;

  [[nodiscard]] platform::audio::Result<std::vector<std::shared_ptr<platform::audio::Device>>> input_devices()
      override;
  [[nodiscard]] platform::audio::Result<std::vector<std::shared_ptr<platform::audio::Device>>>
  output_devices() override;
  [[nodiscard]] std::shared_ptr<platform::audio::Device> default_input_device() override;
  [[nodiscard]] std::shared_ptr<platform::audio::Device> default_output_device() override;
  [[nodiscard]] platform::audio::Result<std::unique_ptr<platform::audio::Stream>> build_input_stream(
      const platform::audio::Device& device, const platform::audio::StreamConfig& config,
      platform::audio::SampleFormat format, platform::audio::InputCallback data,
      platform::audio::ErrorCallback error) override;
  [[nodiscard]] platform::audio::Result<std::unique_ptr<platform::audio::Stream>> build_output_stream(
      const platform::audio::Device& device, const platform::audio::StreamConfig& config,
      platform::audio::SampleFormat format, platform::audio::OutputCallback data,
      platform::audio::ErrorCallback error) override;

  // Every stream built so far, oldest first.
  [[nodiscard]] std::vector<FakeStreamRecord> streams() const;

  // Hands `samples` (interleaved, in `format`) to the newest running input stream on `device`,
  // on the calling thread; false when there is none.
  bool deliver(std::string_view device, const void* samples, std::size_t count,
               platform::audio::SampleFormat format);
  template <class Sample>
  bool deliver(std::string_view device, std::span<const Sample> samples,
               platform::audio::SampleFormat format) {
    return deliver(device, samples.data(), samples.size(), format);
  }

  // Asks the newest running output stream on `device` for `frames` frames of its channel count
  // in `Sample` (float or std::int16_t), on the calling thread; none when there is no stream.
  template <class Sample>
  std::optional<std::vector<Sample>> pull(std::string_view device, std::size_t frames,
                                          platform::audio::SampleFormat format) {
    const auto channels = output_channels(device);
    if (!channels) return std::nullopt;
    // Filled with a marker, so that a callback that leaves a sample alone shows.
    std::vector<Sample> out(frames * *channels, Sample(7));
    if (!pull_into(device, std::span(out), format)) return std::nullopt;
    return out;
  }
  // The same into the caller's buffer, which holds whole frames of the stream's channels.
  template <class Sample>
  bool pull_into(std::string_view device, std::span<Sample> out, platform::audio::SampleFormat format) {
    return pull_raw(device, out.data(), out.size(), format);
  }

  // Reports a failure of the newest running stream on `device` through its error callback.
  bool fail_stream(std::string_view device, const std::string& text);

  struct StreamState;

 private:
  [[nodiscard]] std::optional<std::size_t> output_channels(std::string_view device) const;
  bool pull_raw(std::string_view device, void* samples, std::size_t count,
                platform::audio::SampleFormat format);
  [[nodiscard]] std::shared_ptr<StreamState> running(std::string_view device, bool input) const;
  // A stream with one data callback: `input` for an input stream, else `output`.
  [[nodiscard]] platform::audio::Result<std::unique_ptr<platform::audio::Stream>> build(
      const platform::audio::Device& device, const platform::audio::StreamConfig& config,
      platform::audio::SampleFormat format, platform::audio::InputCallback input,
      platform::audio::OutputCallback output, platform::audio::ErrorCallback error);
  [[nodiscard]] platform::audio::Result<std::vector<std::shared_ptr<platform::audio::Device>>> listed(
      bool input);

  FakeHostSetup m_setup;
  std::vector<std::shared_ptr<platform::audio::Device>> m_devices;
  // Shared with the streams, which may outlive the host.
  std::shared_ptr<std::mutex> m_mutex = std::make_shared<std::mutex>();
  std::vector<std::shared_ptr<StreamState>> m_streams;
};

}  // namespace embervale_mumble_bridge::testing
