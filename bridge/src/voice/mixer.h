// The table of remote talkers of one voice connection: decoded voice queued per talker with
// the talker's last position and voice range. The connection's receive path adds to it; the
// playback side drains it.
#pragma once

#include "app_state.h"
#include "locked.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>

namespace embervale_mumble_bridge::voice {

inline constexpr std::size_t speaker_queue_limit = 48000;
inline constexpr float max_speaker_range = 10000.0f;

struct Speaker {
  std::deque<std::int16_t> samples;
  std::optional<std::array<float, 3>> position;
  std::optional<float> range;
};

class Mixer {
 public:
  explicit Mixer(std::shared_ptr<Locked<std::optional<ListenerPose>>> listener)
      : m_listener(std::move(listener)) {}

  // One decoded packet of talker `session`, under one hold of the table's lock: the entry is
  // made when missing, the samples appended (the oldest dropped beyond the limit), the position
  // replaced when given, the range replaced by min(range, 10000) when given, finite and above 0.
  void add_received(std::uint32_t session, std::span<const std::int16_t> samples,
                    const std::optional<std::array<float, 3>>& position, std::optional<float> range);

  // Drops a talker the server has removed.
  void remove_speaker(std::uint32_t session);

  // Runs `f` on the table under its lock; `f` must not block.
  template <class F>
  decltype(auto) with_speakers(F&& f) {
    return m_speakers.with(std::forward<F>(f));
  }

  [[nodiscard]] const std::shared_ptr<Locked<std::optional<ListenerPose>>>& listener() const {
    return m_listener;
  }

 private:
  std::shared_ptr<Locked<std::optional<ListenerPose>>> m_listener;
  Locked<std::unordered_map<std::uint32_t, Speaker>> m_speakers;
};

}  // namespace embervale_mumble_bridge::voice
