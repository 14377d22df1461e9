// Opening the speakers, the fall-back probing and the per-buffer fill.
#include "voice/playback.h"

#include "voice/conversions.h"

#include <fmt/format.h>

#include <span>
#include <utility>
#include <vector>

namespace embervale_mumble_bridge::voice {
namespace {

namespace audio = platform::audio;

// The data and error callbacks of one playback stream, with the two mix buffers it fills, made
// with the stream. Runs on the layer's playback thread: it copies two settings under their
// lock, lets the mixer take its locks, never waits and allocates nothing.
class PlaybackCallback {
 public:
  // Both mix buffers are sized once, to the layer's largest callback, so on_data never allocates;
  // longer buffers are mixed in chunks of that size.
  PlaybackCallback(std::shared_ptr<Locked<AudioSettings>> settings, std::shared_ptr<Mixer> mixer,
                   std::uint16_t channels)
      : m_settings(std::move(settings)),
        m_mixer(std::move(mixer)),
        m_channels(channels),
        m_left(audio::max_callback_frames),
        m_right(audio::max_callback_frames) {}

  // Each handler reads the raw buffer as the sample type that init_playback chose for the stream's
  // format.
  void on_i16(const audio::OutputBuffer& out) { on_data(samples_of<std::int16_t>(out)); }
  void on_f32(const audio::OutputBuffer& out) { on_data(samples_of<float>(out)); }

  static void on_error(const std::string& e) { logger()->warn("[audio] playback stream error: {}", e); }

 private:
  template <class Sample>
  static std::span<Sample> samples_of(const audio::OutputBuffer& out) {
    // `out.samples` counts interleaved samples across all channels, not frames.
    return {static_cast<Sample*>(out.data), out.samples};
  }

  template <class Sample>
  void on_data(std::span<Sample> samples) {
    // Gain and mute are read together under one lock, so they always match each other.
    const auto [gain, muted] = m_settings->with([](const AudioSettings& s) {
      return std::pair{s.gain_output, s.mute_output};
    });
    // Muted: the mixer is not asked, so the talkers' queues keep what they hold.
    if (muted || m_channels == 0) {
      std::fill(samples.begin(), samples.end(), Sample{});
      return;
    }
    // For example, 960 stereo samples make 480 frames. The zero-channel check above keeps this
    // division safe.
    std::size_t frames = samples.size() / m_channels;
    while (frames > 0) {
      const std::size_t f = std::min(frames, m_left.size());
      const std::span<float> left(m_left.data(), f);
      const std::span<float> right(m_right.data(), f);
      // This is the interleaved slice for the `f` frames mixed in this pass.
      const auto out = samples.first(f * m_channels);
      if (m_mixer->mix_into_output(left, right)) {
        // Hands the chunk to write_output with the channel count and gain.
        write_output(out, m_channels, left, right, gain);
      } else {
        // Nobody heard: the silence that the gain (never negative) and the format would make.
        std::fill(out.begin(), out.end(), Sample{});
      }
      // Moves past the filled slice; the next pass mixes the talkers' following samples.
      samples = samples.subspan(f * m_channels);
      frames -= f;
    }
    // Zeroes any trailing samples that do not form a whole frame: 7 stereo samples give 3 frames,
    // and the last sample is zeroed here.
    std::fill(samples.begin(), samples.end(), Sample{});
  }

  std::shared_ptr<Locked<AudioSettings>> m_settings;
  std::shared_ptr<Mixer> m_mixer;
  std::uint16_t m_channels;
  std::vector<float> m_left;
  std::vector<float> m_right;
};

}  // namespace

Result<OpenStream> init_playback(audio::Host& host, std::shared_ptr<Locked<AudioSettings>> audio_settings,
                                 std::shared_ptr<Mixer> mixer, const std::optional<std::string>& name) {
  auto device = choose_device(host, Direction::Output, name);
  // Device-selection errors are returned with their own text.
  if (!device) return device.error();
  std::string device_name = name_or_unknown(**device);
  logger()->info("[audio] playback device: {}", device_name);

  // The device's default config supplies the channels and sample format; the rate is always
  // `stream_rate`.
  const auto config = (*device)->default_output_config();
  if (!config) {
    return Error(fmt::format("default_output_config for '{}'", device_name), Error(config.error().text()));
  }
  // Shared, so the data lambda keeps the callback and its buffers alive for as long as the stream
  // holds that lambda.
  auto callback =
      std::make_shared<PlaybackCallback>(std::move(audio_settings), std::move(mixer), config->channels);
  audio::OutputCallback data;
  // Only I16 and F32 are mixed. Every other format fails here, before any stream is built.
  switch (config->format) {
    case audio::SampleFormat::I16:
      data = [callback](const audio::OutputBuffer& out) { callback->on_i16(out); };
      break;
    case audio::SampleFormat::F32:
      data = [callback](const audio::OutputBuffer& out) { callback->on_f32(out); };
      break;
    case audio::SampleFormat::I8:
    case audio::SampleFormat::I32:
    case audio::SampleFormat::I64:
    case audio::SampleFormat::U8:
    case audio::SampleFormat::U16:
    case audio::SampleFormat::U32:
    case audio::SampleFormat::U64:
    case audio::SampleFormat::F64:
      return Error(fmt::format("unsupported playback format: {}", audio::format_name(config->format)));
  }

  // Uses the device's default channel count and format at 48 kHz, with the chosen data callback
  // and the static error logger.
  auto stream = host.build_output_stream(**device, audio::StreamConfig{config->channels, stream_rate},
                                         config->format, std::move(data), PlaybackCallback::on_error);
  if (!stream) return Error(stream.error().text());
  // If starting fails, the built stream is released when this function returns.
  if (auto started = (*stream)->start(); !started) {
    return Error("playback stream play", Error(started.error().text()));
  }
  return OpenStream{std::move(device_name), std::move(*stream)};
}

Result<OpenStream> init_playback_with_fallback(audio::Host& host,
                                               const std::shared_ptr<Locked<AudioSettings>>& audio_settings,
                                               const std::shared_ptr<Mixer>& mixer) {
  // The default output is tried first; its error is only logged before the other outputs are
  // probed.
  auto opened = init_playback(host, audio_settings, mixer, std::nullopt);
  if (opened) return opened;
  logger()->warn("[audio] default output failed: {} \u2014 probing alternates", opened.error().message());
  const auto names = device_names(host, Direction::Output);
  // Tries every listed output by name, the default included, and returns the first one that opens.
  for (const auto& name : names) {
    auto alternate = init_playback(host, audio_settings, mixer, name);
    if (alternate) {
      logger()->info("[audio] playback fallback OK: {}", name);
      return alternate;
    }
    logger()->warn("[audio] playback alt '{}' failed: {}", name, alternate.error().message());
  }
  // The count covers every listed name; it is 0 when the outputs could not be listed.
  return Error(fmt::format("no output device succeeded (tried {} alternates after default)", names.size()));
}

}  // namespace embervale_mumble_bridge::voice
