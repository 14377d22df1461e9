// The bridge's one shared record. Each member is shared on its own, so that a task holds only
// what it uses, and each carries its own lock; what the voice connection uses is one group.
#pragma once

#include "locked.h"
#include "positional_link.h"
#include "talking_shm.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace embervale_mumble_bridge {

namespace voice {
// Published by a voice connection once capture or playback runs, so that a device switch can
// reopen them; defined with the audio paths.
struct CaptureContext;
struct PlaybackContext;
}  // namespace voice

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

struct AudioSettings {
  bool mute_input = true;
  bool mute_output = false;
  float gain_input = 1.0f;
  float gain_output = 1.0f;
};

// The local player's pose from the last accepted position report, in game units and radians.
struct ListenerPose {
  float x;
  float y;
  float z;
  float yaw;
};

struct BridgeStats {
  std::atomic<std::uint64_t> voice_packets_sent{0};
  std::atomic<std::uint64_t> voice_packets_recv{0};
  // Wall-clock milliseconds since the Unix epoch; 0 means never.
  std::atomic<std::uint64_t> last_sent_ms{0};
  std::atomic<std::uint64_t> last_recv_ms{0};
  Locked<bool> capture_ok{false};
  Locked<bool> playback_ok{false};
  Locked<bool> mumble_connected{false};
};

// What the voice connection shares with the HTTP handlers and the audio callbacks, handed to it
// whole. Nested locks among these are taken only in these orders, each released in reverse:
// capture_ok, playback_ok, playback_error, mumble_connected, audio_settings; listener, then
// voice_range; a context, then its slot or name holder; the playback slot, then the output-name
// holder.
struct VoiceShares {
  std::shared_ptr<Locked<AudioSettings>> audio_settings;
  std::shared_ptr<BridgeStats> stats;
  // Microphone level in thousandths, 0 to 1000.
  std::shared_ptr<std::atomic<std::uint32_t>> mic_level;
  // Empty until a voice connection publishes one.
  std::shared_ptr<Locked<std::shared_ptr<voice::CaptureContext>>> capture_context;
  std::shared_ptr<Locked<std::shared_ptr<voice::PlaybackContext>>> playback_context;
  std::shared_ptr<Locked<std::optional<std::string>>> playback_error;
  std::shared_ptr<Locked<std::optional<ListenerPose>>> listener;
  // Game units; greater than 0 and at most 10000.
  std::shared_ptr<Locked<float>> voice_range;
};

// Every member at its start value.
[[nodiscard]] VoiceShares make_voice_shares();

struct AppState {
  std::shared_ptr<Locked<positional_link::PositionalLink>> link;
  std::shared_ptr<Locked<std::optional<Instant>>> last_pos;
  std::shared_ptr<talking_shm::TalkingShm> talking;
  std::shared_ptr<Locked<std::optional<Instant>>> last_talking;
  VoiceShares voice;
  Instant started;
};

// Builds the record around the opened link and the created talking block, with every other
// member at its start value; `started` is taken last.
[[nodiscard]] std::shared_ptr<AppState> assemble_app_state(
    std::shared_ptr<Locked<positional_link::PositionalLink>> link,
    std::shared_ptr<Locked<std::optional<Instant>>> last_pos,
    std::shared_ptr<talking_shm::TalkingShm> talking);

// Time since `since`, never negative.
[[nodiscard]] Clock::duration elapsed_since(Instant since);
// The same in whole milliseconds, truncated.
[[nodiscard]] std::uint64_t elapsed_ms(Instant since);

// Milliseconds since the Unix epoch by the wall clock; nothing before the epoch.
[[nodiscard]] std::optional<std::uint64_t> wall_clock_ms();

}  // namespace embervale_mumble_bridge
