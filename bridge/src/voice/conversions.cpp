// The microphone's gain and level.
#include "voice/conversions.h"

namespace embervale_mumble_bridge::voice {

void apply_input_gain(std::span<std::int16_t> block, float gain) {
  if (!gain_applies(gain)) return;
  for (auto& s : block) {
    s = static_cast<std::int16_t>(std::clamp(static_cast<float>(s) * gain, -32768.0f, 32767.0f));
  }
}

std::optional<std::uint32_t> level_of(std::span<const std::int16_t> block) {
  if (block.empty()) return std::nullopt;
  // Each (s / 32768)² is a whole multiple of 2^-30, so the double sum of a block below 2^23
  // samples is exact and equals the integer sum of s² over 2^30; summed as integers, the loop
  // needs no ordered floating-point additions.
  std::uint64_t squares = 0;
  for (const auto s : block) squares += static_cast<std::uint64_t>(static_cast<std::int32_t>(s) * s);
  const double sum = std::ldexp(static_cast<double>(squares), -30);
  const double rms = std::sqrt(sum / static_cast<double>(block.size()));
  return static_cast<std::uint32_t>(std::min(rms, 1.0) * 1000.0);
}

}  // namespace embervale_mumble_bridge::voice
