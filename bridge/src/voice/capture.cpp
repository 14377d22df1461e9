// Opening the microphone and its per-block processing.
#include "voice/capture.h"

#include "voice/conversions.h"

#include <fmt/format.h>

#include <utility>

namespace embervale_mumble_bridge::voice {
namespace {

namespace audio = platform::audio;

// The data and error callbacks of one capture stream, with the block it fills, made with the
// stream. Runs on the layer's capture thread: it copies two settings under their lock, takes no
// other lock, never waits and allocates nothing.
class CaptureCallback {
 public:
  // Shares ownership of the settings and the level, so the callback can use them for as long as it
  // lives.
  CaptureCallback(std::shared_ptr<Locked<AudioSettings>> settings,
                  std::shared_ptr<std::atomic<std::uint32_t>> mic_level, CaptureSender sender,
                  std::uint16_t channels)
      : m_settings(std::move(settings)),
        m_mic_level(std::move(mic_level)),
        m_sender(std::move(sender)),
        m_channels(channels) {}

  // One entry per supported device format. Each views the raw buffer as that sample type and then
  // takes the same path.
  void on_f32(const audio::InputBuffer& in) { on_data(samples_of<float>(in)); }
  void on_i16(const audio::InputBuffer& in) { on_data(samples_of<std::int16_t>(in)); }
  void on_u16(const audio::InputBuffer& in) { on_data(samples_of<std::uint16_t>(in)); }

  // Only logs: nothing here stops or reopens the stream.
  static void on_error(const std::string& e) { logger()->warn("[audio] capture stream error: {}", e); }

 private:
  template <class Sample>
  static std::span<const Sample> samples_of(const audio::InputBuffer& in) {
    // in.samples counts interleaved samples across all channels, not frames.
    return {static_cast<const Sample*>(in.data), in.samples};
  }

  template <class Sample>
  void on_data(std::span<const Sample> samples) {
    // Gain and mute are copied once per callback under the settings lock. A change therefore
    // applies from the next callback, and every chunk of this one uses the same pair.
    const auto [gain, muted] = m_settings->with([](const AudioSettings& s) {
      return std::pair{s.gain_input, s.mute_input};
    });
    // The layer hands over at most a block's worth; more would go in further blocks.
    const std::size_t chunk = audio::max_callback_frames * std::max<std::size_t>(m_channels, 1);
    // Each chunk holds at most max_callback_frames whole frames. With 2 channels, a chunk is 2 ×
    // max_callback_frames samples, which to_mono turns into at most max_callback_frames mono
    // values, exactly the block's capacity. The max with 1 keeps the chunk size non-zero for 0
    // channels. Being a do-while, the loop runs once even for an empty buffer: the block then has
    // count 0, level_of gives none, and an unmuted empty block is still offered.
    do {
      const auto part = samples.first(std::min(chunk, samples.size()));
      samples = samples.subspan(part.size());
      // to_mono drops a trailing partial frame, and with 0 channels it writes nothing.
      m_block.count = to_mono(part, m_channels, std::span(m_block.samples));
      const std::span<std::int16_t> mono(m_block.samples.data(), m_block.count);
      // The gain is applied in place before the level is measured, so the level reflects the gain.
      apply_input_gain(mono, gain);
      // Measured before the mute, so that the level moves while the microphone is muted.
      if (const auto level = level_of(mono)) m_mic_level->store(*level, std::memory_order_relaxed);
      // try_send never waits: a full queue or a gone encoder drops the block. Its result is
      // ignored, so the capture thread carries on.
      if (!muted) (void)m_sender.try_send(m_block);
    } while (!samples.empty());
  }

  std::shared_ptr<Locked<AudioSettings>> m_settings;
  std::shared_ptr<std::atomic<std::uint32_t>> m_mic_level;
  CaptureSender m_sender;
  std::uint16_t m_channels;
  // The one block refilled for each chunk, so the callback allocates nothing.
  SampleBlock m_block;
};

}  // namespace

Result<OpenStream> init_capture(audio::Host& host, std::shared_ptr<Locked<AudioSettings>> audio_settings,
                                std::shared_ptr<std::atomic<std::uint32_t>> mic_level, CaptureSender sender,
                                const std::optional<std::string>& name) {
  // An unset name picks the host's default input device.
  auto device = choose_device(host, Direction::Input, name);
  if (!device) return device.error();
  std::string device_name = name_or_unknown(**device);
  logger()->info("[audio] capture device: {}", device_name);

  const auto config = (*device)->default_input_config();
  // The layer's text is wrapped under the "default_input_config" context.
  if (!config) return Error("default_input_config", Error(config.error().text()));
  logger()->info("[audio] capture format: {} Hz, {} ch, {}", config->sample_rate, config->channels,
                 audio::format_name(config->format));

  // The data lambdas share this object. The error callback is a static function and needs no
  // object.
  auto callback = std::make_shared<CaptureCallback>(std::move(audio_settings), std::move(mic_level),
                                                    std::move(sender), config->channels);
  audio::InputCallback data;
  // Only F32, I16 and U16 get a data callback; every other format fails here, before any stream is
  // built.
  switch (config->format) {
    case audio::SampleFormat::F32:
      data = [callback](const audio::InputBuffer& in) { callback->on_f32(in); };
      break;
    case audio::SampleFormat::I16:
      data = [callback](const audio::InputBuffer& in) { callback->on_i16(in); };
      break;
    case audio::SampleFormat::U16:
      data = [callback](const audio::InputBuffer& in) { callback->on_u16(in); };
      break;
    case audio::SampleFormat::I8:
    case audio::SampleFormat::I32:
    case audio::SampleFormat::I64:
    case audio::SampleFormat::U8:
    case audio::SampleFormat::U32:
    case audio::SampleFormat::U64:
    case audio::SampleFormat::F64:
      return Error(fmt::format("unsupported sample format: {}", audio::format_name(config->format)));
  }

  // Opened with the device's default channels and format, but at stream_rate rather than the
  // config's sample_rate logged above.
  auto stream = host.build_input_stream(**device, audio::StreamConfig{config->channels, stream_rate},
                                        config->format, std::move(data), CaptureCallback::on_error);
  if (!stream) return Error(stream.error().text());
  // A built stream that fails to start is released when this returns with the error.
  if (auto started = (*stream)->start(); !started) {
    return Error("input stream play", Error(started.error().text()));
  }
  // The device name travels with the stream, so current_device_name can report it without querying
  // the device.
  return OpenStream{std::move(device_name), std::move(*stream)};
}

std::optional<std::string> current_device_name(Locked<std::shared_ptr<CaptureContext>>& holder) {
  // Takes the holder's lock, then the slot's lock inside it. A null context or an empty slot gives
  // none.
  return holder.with([](const std::shared_ptr<CaptureContext>& context) -> std::optional<std::string> {
    if (!context) return std::nullopt;
    return context->capture_slot->with(
        [](const std::optional<OpenStream>& open) -> std::optional<std::string> {
          if (!open) return std::nullopt;
          return open->device_name;
        });
  });
}

}  // namespace embervale_mumble_bridge::voice
