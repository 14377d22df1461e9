// The route handlers for positions, the talking list, the audio settings and the voice range.
// Each runs after its body was accepted and touches the shared state only through its locks.
#pragma once

#include "app_state.h"
#include "bodies.h"

#include "common/json_write.h"
#include "platform/audio.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace embervale_mumble_bridge::endpoints {

// What a handler answers, before the HTTP layer adds its headers.
struct Reply {
  enum class Kind { Empty, Json, Text };

  static Reply ok() { return {200, Kind::Empty, {}}; }
  static Reply json(std::string body) { return {200, Kind::Json, std::move(body)}; }
  static Reply text(unsigned status, std::string body) { return {status, Kind::Text, std::move(body)}; }

  unsigned status;
  Kind kind;
  std::string body;
};

// What the route handlers reach: the shared record, the audio device layer and the wall clock
// (milliseconds since the Unix epoch, 0 before it), which a test may set.
struct Services {
  std::shared_ptr<AppState> app;
  std::shared_ptr<platform::audio::Host> audio;
  std::function<std::uint64_t()> wall_clock = [] { return wall_clock_ms().value_or(0); };
};

// 200, or 400 "non-finite floats in body" with nothing changed.
[[nodiscard]] Reply post_pos(AppState& app, const bodies::PosBody& body);
[[nodiscard]] Reply post_talking(AppState& app, const bodies::TalkingBody& body);
[[nodiscard]] Reply get_audio_settings(AppState& app);
// The settings as their JSON record, keys in member order.
[[nodiscard]] common::json::Ordered settings_record(const AudioSettings& s);
// Applies the whole patch under one hold of the lock; gains are clamped to 0..2.
[[nodiscard]] Reply post_audio_settings(AppState& app, const bodies::AudioPatch& patch);
[[nodiscard]] Reply get_voice_range(AppState& app);
// Stores min(range, 10000) for a finite range above 0, else 400 "range_units must be positive".
[[nodiscard]] Reply post_voice_range(AppState& app, const bodies::VoiceRangeBody& body);

}  // namespace embervale_mumble_bridge::endpoints
