// The speaker table's updates.
#include "voice/mixer.h"

#include <algorithm>
#include <cmath>

namespace embervale_mumble_bridge::voice {

void Mixer::add_received(std::uint32_t session, std::span<const std::int16_t> samples,
                         const std::optional<std::array<float, 3>>& position, std::optional<float> range) {
  m_speakers.with([&](std::unordered_map<std::uint32_t, Speaker>& table) {
    Speaker& s = table[session];
    s.samples.insert(s.samples.end(), samples.begin(), samples.end());
    if (position) s.position = position;
    if (range && std::isfinite(*range) && *range > 0.0f) s.range = std::min(*range, max_speaker_range);
    if (s.samples.size() > speaker_queue_limit) {
      s.samples.erase(s.samples.begin(), s.samples.begin() + static_cast<std::ptrdiff_t>(
                                                                 s.samples.size() - speaker_queue_limit));
    }
  });
}

void Mixer::remove_speaker(std::uint32_t session) {
  m_speakers.with([&](std::unordered_map<std::uint32_t, Speaker>& table) { table.erase(session); });
}

}  // namespace embervale_mumble_bridge::voice
