// Sample arithmetic of the audio paths, apart from devices and locks: a device's samples to
// 16-bit mono for the microphone with its gain and level, and mixed values to the device's
// format for the speakers. Nothing here allocates.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

namespace embervale_mumble_bridge::voice {

// One device sample as a signed 16-bit value: F32 ×32767, clamped and truncated toward zero,
// NaN as silence; I16 as it is; U16 less its midpoint.
[[nodiscard]] inline std::int16_t to_i16(float s) {
  if (std::isnan(s)) return 0;
  return static_cast<std::int16_t>(std::clamp(s * 32767.0f, -32768.0f, 32767.0f));
}
[[nodiscard]] inline std::int16_t to_i16(std::int16_t s) {
  return s;
}
[[nodiscard]] inline std::int16_t to_i16(std::uint16_t s) {
  return static_cast<std::int16_t>(static_cast<std::int32_t>(s) - 32768);
}

// Interleaved samples of `channels` channels to one value per frame: the converted values of a
// frame summed and divided by the channel count, truncating toward zero. `out` has room for
// samples / channels values; a partial last frame is left out. Returns the values written.
template <class Sample>
std::size_t to_mono(std::span<const Sample> samples, std::uint16_t channels, std::span<std::int16_t> out) {
  if (channels == 0) return 0;
  const std::size_t frames = std::min(samples.size() / channels, out.size());
  if (channels == 1) {
    for (std::size_t i = 0; i < frames; ++i) out[i] = to_i16(samples[i]);
    return frames;
  }
  for (std::size_t i = 0; i < frames; ++i) {
    std::int32_t sum = 0;
    for (std::size_t c = 0; c < channels; ++c) sum += to_i16(samples[i * channels + c]);
    out[i] = static_cast<std::int16_t>(sum / static_cast<std::int32_t>(channels));
  }
  return frames;
}

// Whether a gain differs enough from 1 to be applied.
[[nodiscard]] inline bool gain_applies(float gain) {
  return std::fabs(gain - 1.0f) > 0.001f;
}

// The microphone gain, when it applies: each sample times the gain, clamped and truncated.
void apply_input_gain(std::span<std::int16_t> block, float gain);

// trunc(min(RMS, 1) × 1000) over the block, in double precision; none for an empty block.
[[nodiscard]] std::optional<std::uint32_t> level_of(std::span<const std::int16_t> block);

// The speaker gain for one mixed value: times the gain and clamped to ±1 when it applies,
// else the value unchanged.
[[nodiscard]] inline float apply_output_gain(float x, float gain) {
  return gain_applies(gain) ? std::clamp(x * gain, -1.0f, 1.0f) : x;
}

// A mixed value as a device sample: I16 ×32767, clamped and truncated; F32 as it is.
template <class Sample>
[[nodiscard]] Sample from_mixed(float v) {
  static_assert(std::is_same_v<Sample, std::int16_t> || std::is_same_v<Sample, float>);
  if constexpr (std::is_same_v<Sample, std::int16_t>) {
    return to_i16(v);
  } else {
    return v;
  }
}

// One stereo mix of `frames` frames into an interleaved device buffer of `channels` channels:
// mono gets the gain applied to (L + R) × 0.5, more channels get L on the first, R on the
// second and silence on the rest. Samples past the last whole frame are silence too.
template <class Sample>
void write_output(std::span<Sample> out, std::uint16_t channels, std::span<const float> left,
                  std::span<const float> right, float gain) {
  const std::size_t frames = channels == 0 ? 0 : std::min(out.size() / channels, left.size());
  for (std::size_t i = 0; i < frames; ++i) {
    Sample* frame = out.data() + i * channels;
    if (channels == 1) {
      frame[0] = from_mixed<Sample>(apply_output_gain((left[i] + right[i]) * 0.5f, gain));
      continue;
    }
    frame[0] = from_mixed<Sample>(apply_output_gain(left[i], gain));
    frame[1] = from_mixed<Sample>(apply_output_gain(right[i], gain));
    std::fill(frame + 2, frame + channels, Sample{});
  }
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(frames * channels), out.end(), Sample{});
}

}  // namespace embervale_mumble_bridge::voice
