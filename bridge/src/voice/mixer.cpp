// The speaker table's updates and the spatial mix.
#include "voice/mixer.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace embervale_mumble_bridge::voice {
namespace {

// Talkers within the inner radius, min(range × 0.1, 210), play at full volume: a range of 2100
// gives 210, and a range of 3000 (300) is capped to 210.
constexpr float inner_radius_factor = 0.1f;
constexpr float inner_radius_cap = 210.0f;
constexpr float silence_threshold = 0.0001f;
constexpr float bearing_floor = 0.0001f;
constexpr float pan_scale = std::numbers::pi_v<float> / 4.0f;
constexpr float sample_scale = 1.0f / 32768.0f;

struct Gains {
  float left;
  float right;
};

// 1 and 1 without both positions; else the distance gain against `range` and equal-power
// panning by the bearing against the heading, whose sine and cosine are `s` and `k`.
Gains speaker_gains(const std::optional<std::array<float, 3>>& position, float range,
                    const std::optional<ListenerPose>& listener, float s, float k) {
  // Without a talker position or a listener pose there is no spatial effect, so both channels get
  // full gain.
  if (!position || !listener) return {1.0f, 1.0f};
  const float dx = (*position)[0] - listener->x;
  const float dy = (*position)[1] - listener->y;
  const float dz = (*position)[2] - listener->z;
  const float h2 = dx * dx + dy * dy;
  const float d = std::sqrt(h2 + dz * dz);
  const float inner = std::min(range * inner_radius_factor, inner_radius_cap);
  float a = 1.0f;
  // The fall-off runs t from 0 at the inner radius to 1 at the range, and the gain is (1 − t)².
  // For example, range 3000 (inner 210) and d = 1605 give t = 0.5 and a = 0.25.
  if (inner < d) {
    if (d >= range) return {0.0f, 0.0f};
    const float t = (d - inner) / (range - inner);
    a = (1.0f - t) * (1.0f - t);
    // A zero result lets the mix skip summing this talker, whose queue still drains.
    if (a <= silence_threshold) return {0.0f, 0.0f};
  }
  // The horizontal offset is projected onto the listener's sideways axis and divided by the
  // horizontal distance, giving −1 to 1. The floor keeps a talker straight above or below from
  // dividing by zero, which yields p = 0 (centre). The clamp absorbs rounding.
  const float p = std::clamp((dx * k - dy * s) / std::max(std::sqrt(h2), bearing_floor), -1.0f, 1.0f);
  // p = 0 gives θ = π/4, so each side gets about 0.707·a (equal power). p = 1 gives θ = π/2, so
  // everything goes right; p = −1 sends everything left.
  const float theta = (p + 1.0f) * pan_scale;
  return {a * std::cos(theta), a * std::sin(theta)};
}

}  // namespace

void SampleRing::push(std::span<const std::int16_t> samples) {
  const std::size_t capacity = m_data.size();
  // A push at least as long as the storage keeps only its newest `capacity` samples and replaces
  // everything queued.
  if (samples.size() >= capacity) {
    samples = samples.last(capacity);
    std::copy(samples.begin(), samples.end(), m_data.begin());
    m_head = 0;
    m_size = capacity;
    return;
  }
  // Up to the end of the storage, the rest from its start.
  const std::size_t tail = (m_head + m_size) % capacity;
  // For example, capacity 48000, head 47000 and size 500 give tail 47500. A push of 1000 then
  // writes 500 at 47500 and 500 at 0, and the size becomes 1500.
  const std::size_t first = std::min(samples.size(), capacity - tail);
  std::copy(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(first),
            m_data.begin() + static_cast<std::ptrdiff_t>(tail));
  std::copy(samples.begin() + static_cast<std::ptrdiff_t>(first), samples.end(), m_data.begin());
  const std::size_t total = m_size + samples.size();
  // On overflow the head moves past the excess, dropping the oldest. For example, size 47800 plus
  // a push of 1000 is 800 over, so the head advances by 800.
  if (total > capacity) {
    m_head = (m_head + total - capacity) % capacity;
    m_size = capacity;
  } else {
    m_size = total;
  }
}

std::array<std::span<const std::int16_t>, 2> SampleRing::oldest(std::size_t n) const {
  n = std::min(n, m_size);
  const std::span<const std::int16_t> data(m_data);
  // The first run goes from the head up to the end of storage, and the second continues from index
  // 0.
  const std::size_t first = std::min(n, data.size() - m_head);
  return {data.subspan(m_head, first), data.first(n - first)};
}

void SampleRing::pop(std::size_t n) {
  n = std::min(n, m_size);
  // Popping only moves the head; the storage is not touched.
  m_head = (m_head + n) % m_data.size();
  m_size -= n;
}

Mixer::Mixer(std::shared_ptr<Locked<std::optional<ListenerPose>>> listener)
    : m_listener(std::move(listener)) {
  // Reserving up front keeps inserts under the lock from rehashing, up to `max_speakers` entries.
  m_speakers.with([](SpeakerTable& table) { table.reserve(max_speakers); });
}

void Mixer::add_received(std::uint32_t session, std::span<const std::int16_t> samples,
                         const std::optional<std::array<float, 3>>& position, std::optional<float> range) {
  // Shared by both paths: an existing entry is updated under the lock, and a new one before it is
  // inserted.
  const auto update = [&](Speaker& s) {
    s.samples.push(samples);
    if (position) s.position = position;
    if (range && std::isfinite(*range) && *range > 0.0f) s.range = std::min(*range, max_speaker_range);
  };
  const bool known = m_speakers.with([&](SpeakerTable& table) {
    const auto it = table.find(session);
    if (it == table.end()) return false;
    update(it->second);
    return true;
  });
  if (known) return;
  // The new entry and its one-second ring, made here; the scratch table goes after the lock.
  SpeakerTable scratch;
  // Building the entry allocates the node and the ring's storage here, outside the table's lock;
  // extract keeps that allocation in a node handle.
  scratch.try_emplace(session);
  SpeakerTable::node_type entry = scratch.extract(session);
  update(entry.mapped());
  // If another thread inserted this session meanwhile, the insert fails and hands the node back.
  // It is freed when `unused` goes out of scope, after the lock is released.
  const SpeakerTable::node_type unused =
      m_speakers.with([&](SpeakerTable& table) { return table.insert(std::move(entry)).node; });
}

void Mixer::remove_speaker(std::uint32_t session) {
  // The extracted node outlives the locked call, so the talker's storage is freed after the lock
  // is released.
  const SpeakerTable::node_type removed =
      m_speakers.with([&](SpeakerTable& table) { return table.extract(session); });
}

bool Mixer::mix_into_output(std::span<float> left, std::span<float> right) {
  std::fill(left.begin(), left.end(), 0.0f);
  std::fill(right.begin(), right.end(), 0.0f);
  // The pose is copied first, so the listener's lock is never held together with the table's lock.
  const std::optional<ListenerPose> listener = m_listener->load();
  const std::size_t frames = std::min(left.size(), right.size());
  return m_speakers.with([&](SpeakerTable& table) {
    // The heading's sine and cosine, once a talker with queued samples needs them.
    std::optional<std::pair<float, float>> heading;
    bool heard = false;
    for (auto& [session, speaker] : table) {
      // A talker with fewer queued samples than `frames` fills only the start of the buffers.
      const std::size_t m = std::min(frames, speaker.samples.size());
      if (m == 0) continue;
      // Without a listener, yaw 0 is used; the gains are 1 in that case anyway.
      if (!heading) {
        const float yaw = listener ? listener->yaw : 0.0f;
        heading.emplace(std::sin(yaw), std::cos(yaw));
      }
      const Gains g = speaker_gains(speaker.position, speaker.range.value_or(default_speaker_range), listener,
                                    heading->first, heading->second);
      // Silent talkers still reach the pop below, so their queues drain at the same pace as
      // audible ones.
      if (g.left != 0.0f || g.right != 0.0f) {
        std::size_t j = 0;
        for (const auto run : speaker.samples.oldest(m)) {
          for (const std::int16_t sample : run) {
            const float v = static_cast<float>(sample) * sample_scale;
            left[j] += g.left * v;
            right[j] += g.right * v;
            ++j;
          }
        }
        heard = true;
      }
      speaker.samples.pop(m);
    }
    // Silence needs no clamp.
    if (!heard) return false;
    // Summing several talkers can exceed ±1, so each output sample is limited here.
    for (std::size_t j = 0; j < frames; ++j) {
      left[j] = std::clamp(left[j], -1.0f, 1.0f);
      right[j] = std::clamp(right[j], -1.0f, 1.0f);
    }
    return true;
  });
}

}  // namespace embervale_mumble_bridge::voice
