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
  double sum = 0.0;
  for (const auto s : block) {
    const double v = static_cast<double>(s) / 32768.0;
    sum += v * v;
  }
  const double rms = std::sqrt(sum / static_cast<double>(block.size()));
  return static_cast<std::uint32_t>(std::min(rms, 1.0) * 1000.0);
}

}  // namespace embervale_mumble_bridge::voice
