// The table of remote talkers of one voice connection: decoded voice queued per talker with
// the talker's last position and voice range. The connection's receive path adds to it; the
// playback callback mixes it, by distance against each talker's range and by bearing against
// the listener's heading, into one stereo buffer.
#pragma once

#include "app_state.h"
#include "locked.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace embervale_mumble_bridge::voice {

inline constexpr std::size_t speaker_queue_limit = 48000;
// Talkers of one connection: far above any server's use. The receive path drops further ones.
inline constexpr std::size_t max_speakers = 256;
inline constexpr float max_speaker_range = 10000.0f;
inline constexpr float default_speaker_range = 2100.0f;

// A talker's queued samples, oldest first: at most one second, in storage made with the
// talker, so that neither adding nor mixing allocates.
class SampleRing {
 public:
  SampleRing() : m_data(speaker_queue_limit) {}

  [[nodiscard]] std::size_t size() const { return m_size; }
  [[nodiscard]] bool empty() const { return m_size == 0; }
  // The i-th oldest sample.
  [[nodiscard]] std::int16_t operator[](std::size_t i) const { return m_data[(m_head + i) % m_data.size()]; }
  // The `n` oldest samples (at most all), in the two runs they take in storage; the second is
  // empty unless they wrap around its end.
  [[nodiscard]] std::array<std::span<const std::int16_t>, 2> oldest(std::size_t n) const;
  // Appends, dropping the oldest beyond the limit.
  void push(std::span<const std::int16_t> samples);
  // Drops the `n` oldest (all when fewer are queued).
  void pop(std::size_t n);

 private:
  std::vector<std::int16_t> m_data;
  std::size_t m_head = 0;
  std::size_t m_size = 0;
};

struct Speaker {
  SampleRing samples;
  std::optional<std::array<float, 3>> position;
  std::optional<float> range;
};

// The playback callback holds the table's lock for its whole mix, so nothing is allocated or
// freed under it: a new talker's entry is made before the lock and moved in, a removed one moved
// out and freed after it, and the table has room for `max_speakers` from the start.
class Mixer {
 public:
  using SpeakerTable = std::unordered_map<std::uint32_t, Speaker>;

  explicit Mixer(std::shared_ptr<Locked<std::optional<ListenerPose>>> listener);

  // One decoded packet of talker `session`: the entry is made when missing, the samples
  // appended (the oldest dropped beyond the limit), the position replaced when given, the range
  // replaced by min(range, 10000) when given, finite and above 0. At most `max_speakers`
  // talkers, which the caller keeps to.
  void add_received(std::uint32_t session, std::span<const std::int16_t> samples,
                    const std::optional<std::array<float, 3>>& position, std::optional<float> range);

  // Drops a talker the server has removed; its entry is freed on the calling thread.
  void remove_speaker(std::uint32_t session);

  // Fills `left` and `right` (of equal length) with every talker's next samples, attenuated and
  // panned, clamped to ±1; every talker's queue drains by what was mixed, heard or not. Whether
  // any talker was heard: without one both buffers are silence. Takes the listener's lock,
  // releases it, then holds the table's lock for the mix. Allocates nothing: the playback
  // thread calls it.
  bool mix_into_output(std::span<float> left, std::span<float> right);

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
  Locked<SpeakerTable> m_speakers;
};

}  // namespace embervale_mumble_bridge::voice
