// The fake device layer's devices and streams.
#include "fake_audio_host.h"

#include <algorithm>

namespace embervale_mumble_bridge::testing {
namespace audio = platform::audio;

namespace {

// Serves one FakeDevice spec: name fails when the spec has none, and each default config exists
// only when the device serves that direction and the spec has a config.
class FakeDeviceHandle final : public audio::Device {
 public:
  explicit FakeDeviceHandle(FakeDevice spec) : m_spec(std::move(spec)) {}

  audio::Result<std::string> name() const override {
    if (!m_spec.name) return audio::AudioError("name not readable");
    return audio::Result<std::string>(boost::system::in_place_value, *m_spec.name);
  }
  bool can_capture() const override { return m_spec.input; }
  bool can_play() const override { return m_spec.output; }
  audio::Result<audio::DeviceConfig> default_input_config() const override { return config(m_spec.input); }
  audio::Result<audio::DeviceConfig> default_output_config() const override { return config(m_spec.output); }

  // build downcasts the Device it is given to reach this, so only devices from a FakeAudioHost may
  // be passed to it.
  [[nodiscard]] const FakeDevice& spec() const { return m_spec; }

 private:
  audio::Result<audio::DeviceConfig> config(bool serves) const {
    if (!serves || !m_spec.config) return audio::AudioError("no default config");
    return *m_spec.config;
  }

  FakeDevice m_spec;
};

}  // namespace

// Shared by the host's stream list and the FakeStream: `record` is what tests read back, the
// callbacks are what deliver, pull_raw and fail_stream call.
struct FakeAudioHost::StreamState {
  FakeStreamRecord record;
  audio::InputCallback input;
  audio::OutputCallback output;
  audio::ErrorCallback error;
  // Held while a callback runs, and by the stream's destructor: once that has returned no
  // callback runs, as the layer promises.
  std::mutex calls;
};

namespace {

class FakeStream final : public audio::Stream {
 public:
  FakeStream(std::shared_ptr<FakeAudioHost::StreamState> state, std::shared_ptr<std::mutex> mutex,
             std::optional<std::string> start_error)
      : m_state(std::move(state)), m_mutex(std::move(mutex)), m_start_error(std::move(start_error)) {}
  ~FakeStream() override {
    // Waits for a running callback to finish before clearing them; the state stays in the host's
    // list marked destroyed, so streams() still reports it. `calls` comes before the host mutex,
    // and the host's helpers release the mutex before taking `calls`, so the two orders never
    // meet.
    std::lock_guard calls(m_state->calls);
    std::lock_guard lock(*m_mutex);
    m_state->record.destroyed = true;
    // Gone with the stream: nothing of the callbacks survives it.
    m_state->input = nullptr;
    m_state->output = nullptr;
    m_state->error = nullptr;
  }

  audio::Result<void> start() override {
    // A start error leaves `started` false, so running never finds the stream and delivering to it
    // returns false.
    if (m_start_error) return audio::AudioError(*m_start_error);
    std::lock_guard lock(*m_mutex);
    m_state->record.started = true;
    return {};
  }

 private:
  std::shared_ptr<FakeAudioHost::StreamState> m_state;
  std::shared_ptr<std::mutex> m_mutex;
  std::optional<std::string> m_start_error;
};

}  // namespace

FakeAudioHost::FakeAudioHost(FakeHostSetup setup) : m_setup(std::move(setup)) {
  // One handle per spec in the same order, so m_devices[i] belongs to m_setup.devices[i]; listed
  // and the default lookups rely on that, and at() throws for an out-of-range default index.
  for (const auto& d : m_setup.devices) m_devices.push_back(std::make_shared<FakeDeviceHandle>(d));
}

FakeAudioHost::~FakeAudioHost() = default;

audio::Result<std::vector<std::shared_ptr<audio::Device>>> FakeAudioHost::listed(bool input) {
  // One enumeration error fails both lists; a device that both captures and plays appears in both.
  if (m_setup.enumeration_error) return audio::AudioError(*m_setup.enumeration_error);
  std::vector<std::shared_ptr<audio::Device>> out;
  for (std::size_t i = 0; i < m_devices.size(); ++i) {
    const auto& spec = m_setup.devices[i];
    if (input ? spec.input : spec.output) out.push_back(m_devices[i]);
  }
  return out;
}

audio::Result<std::vector<std::shared_ptr<audio::Device>>> FakeAudioHost::input_devices() {
  return listed(true);
}

audio::Result<std::vector<std::shared_ptr<audio::Device>>> FakeAudioHost::output_devices() {
  return listed(false);
}

std::shared_ptr<audio::Device> FakeAudioHost::default_input_device() {
  return m_setup.default_input ? m_devices.at(*m_setup.default_input) : nullptr;
}

std::shared_ptr<audio::Device> FakeAudioHost::default_output_device() {
  return m_setup.default_output ? m_devices.at(*m_setup.default_output) : nullptr;
}

audio::Result<std::unique_ptr<audio::Stream>> FakeAudioHost::build_input_stream(
    const audio::Device& device, const audio::StreamConfig& config, audio::SampleFormat format,
    audio::InputCallback data, audio::ErrorCallback error) {
  return build(device, config, format, std::move(data), nullptr, std::move(error));
}

audio::Result<std::unique_ptr<audio::Stream>> FakeAudioHost::build_output_stream(
    const audio::Device& device, const audio::StreamConfig& config, audio::SampleFormat format,
    audio::OutputCallback data, audio::ErrorCallback error) {
  return build(device, config, format, nullptr, std::move(data), std::move(error));
}

audio::Result<std::unique_ptr<audio::Stream>> FakeAudioHost::build(
    const audio::Device& device, const audio::StreamConfig& config, audio::SampleFormat format,
    audio::InputCallback input, audio::OutputCallback output, audio::ErrorCallback error) {
  const auto& spec = dynamic_cast<const FakeDeviceHandle&>(device).spec();
  // A build error returns before anything is recorded, so streams() shows only built streams.
  if (spec.build_error) return audio::AudioError(*spec.build_error);
  auto state = std::make_shared<StreamState>();
  // A device without a name is recorded as "<unreadable>", the only name under which running finds
  // its streams; `input` is true exactly when an input callback was given.
  state->record = {spec.name.value_or("<unreadable>"), input != nullptr, config, format, false, false};
  state->input = std::move(input);
  state->output = std::move(output);
  state->error = std::move(error);
  std::lock_guard lock(*m_mutex);
  m_streams.push_back(state);
  return std::unique_ptr<audio::Stream>(std::make_unique<FakeStream>(state, m_mutex, spec.start_error));
}

std::vector<FakeStreamRecord> FakeAudioHost::streams() const {
  std::lock_guard lock(*m_mutex);
  std::vector<FakeStreamRecord> out;
  for (const auto& s : m_streams) out.push_back(s->record);
  return out;
}

std::shared_ptr<FakeAudioHost::StreamState> FakeAudioHost::running(std::string_view device,
                                                                   bool input) const {
  std::lock_guard lock(*m_mutex);
  // Newest first, so after a device's stream is rebuilt the latest started, not-yet-destroyed one
  // is used.
  for (auto it = m_streams.rbegin(); it != m_streams.rend(); ++it) {
    const auto& r = (*it)->record;
    if (r.device == device && r.input == input && r.started && !r.destroyed) return *it;
  }
  return nullptr;
}

bool FakeAudioHost::deliver(std::string_view device, const void* samples, std::size_t count,
                            audio::SampleFormat format) {
  const auto state = running(device, true);
  if (!state) return false;
  // The host mutex was released inside running, so the callback may call into the host without
  // deadlock; the null check catches a stream destroyed between lookup and lock, returning false.
  std::lock_guard calls(state->calls);
  if (!state->input) return false;
  state->input(audio::InputBuffer{samples, count, format});
  return true;
}

std::optional<std::size_t> FakeAudioHost::output_channels(std::string_view device) const {
  const auto state = running(device, false);
  if (!state) return std::nullopt;
  // The channel count of the config given at build, not the device's default.
  return state->record.config.channels;
}

bool FakeAudioHost::pull_raw(std::string_view device, void* samples, std::size_t count,
                             audio::SampleFormat format) {
  const auto state = running(device, false);
  if (!state) return false;
  std::lock_guard calls(state->calls);
  if (!state->output) return false;
  state->output(audio::OutputBuffer{samples, count, format});
  return true;
}

bool FakeAudioHost::fail_stream(std::string_view device, const std::string& text) {
  // A running input stream on the device is failed in preference to an output one.
  auto state = running(device, true);
  if (!state) state = running(device, false);
  if (!state) return false;
  std::lock_guard calls(state->calls);
  if (!state->error) return false;
  state->error(text);
  return true;
}

}  // namespace embervale_mumble_bridge::testing
