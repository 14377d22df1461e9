// Handlers of the position, talking, audio settings and voice range routes.
#include "endpoints.h"

#include "common/json_float.h"
#include "common/json_write.h"

#include <algorithm>
#include <cmath>

namespace embervale_mumble_bridge::endpoints {
namespace {

namespace json = common::json;

// clamp_gain uses these bounds: a gain of 3.5 becomes 2.0 and −1 becomes 0.
constexpr float max_gain = 2.0f;
constexpr float max_voice_range = 10000.0f;

std::string voice_range_json(float range) {
  return json::dump(json::Ordered{{"range_units", json::f32_number(range)}});
}

// Infinity clamps to the top; a NaN (which a JSON number cannot give) would stay NaN.
float clamp_gain(float g) {
  // max runs first and min second, so both infinities end inside 0..2.
  return std::min(std::max(g, 0.0f), max_gain);
}

}  // namespace

Reply post_pos(AppState& app, const bodies::PosBody& body) {
  // Every field is checked before anything is written, so a refused body changes neither the link,
  // last_pos nor the listener.
  if (!std::isfinite(body.x) || !std::isfinite(body.y) || !std::isfinite(body.z) ||
      !std::isfinite(body.yaw)) {
    return Reply::text(400, "non-finite floats in body");
  }
  // Absent fields get fixed defaults: "unknown" for the cell and "Adventurer" for the name.
  const auto report =
      positional_link::make_report(body.x, body.y, body.z, body.yaw, body.cell_id.value_or("unknown"),
                                   body.player_name.value_or("Adventurer"));
  app.link->with([&](positional_link::PositionalLink& link) { link.update(report); });
  // The time of the last accepted position, as the steady clock Clock::now().
  app.last_pos->store(Clock::now());
  app.voice.listener->store(ListenerPose{body.x, body.y, body.z, body.yaw});
  return Reply::ok();
}

Reply post_talking(AppState& app, const bodies::TalkingBody& body) {
  // The list is stamped with the milliseconds elapsed since app.started.
  app.talking->update(body.formids, elapsed_ms(app.started));
  app.last_talking->store(Clock::now());
  return Reply::ok();
}

json::Ordered settings_record(const AudioSettings& s) {
  return json::Ordered{
      {"mute_input", s.mute_input},
      {"mute_output", s.mute_output},
      {"gain_input", json::f32_number(s.gain_input)},
      {"gain_output", json::f32_number(s.gain_output)},
  };
}

Reply get_audio_settings(AppState& app) {
  return Reply::json(json::dump(settings_record(app.voice.audio_settings->load())));
}

Reply post_audio_settings(AppState& app, const bodies::AudioPatch& patch) {
  // Absent fields keep their stored values. The lambda returns a copy taken under the lock, so the
  // reply shows the stored state, not the patch.
  const AudioSettings now = app.voice.audio_settings->with([&](AudioSettings& s) {
    if (patch.mute_input) s.mute_input = *patch.mute_input;
    if (patch.mute_output) s.mute_output = *patch.mute_output;
    if (patch.gain_input) s.gain_input = clamp_gain(*patch.gain_input);
    if (patch.gain_output) s.gain_output = clamp_gain(*patch.gain_output);
    return s;
  });
  return Reply::json(json::dump(settings_record(now)));
}

Reply get_voice_range(AppState& app) {
  return Reply::json(voice_range_json(app.voice.voice_range->load()));
}

Reply post_voice_range(AppState& app, const bodies::VoiceRangeBody& body) {
  const float r = body.range_units;
  // isfinite rejects infinities and `!(r > 0)` rejects zero, negatives and NaN. A range of 25000
  // is stored and reported as 10000.
  if (!std::isfinite(r) || !(r > 0.0f)) return Reply::text(400, "range_units must be positive");
  const float stored = std::min(r, max_voice_range);
  app.voice.voice_range->store(stored);
  return Reply::json(voice_range_json(stored));
}

}  // namespace embervale_mumble_bridge::endpoints
