// Handlers of GET /audio/diag, /audio/mic_level and /health.
#include "status_endpoints.h"

#include "voice/capture.h"
#include "voice/playback.h"

#include "common/json_float.h"
#include "common/json_write.h"

#include <mutex>

namespace embervale_mumble_bridge::endpoints {
namespace {

namespace json = common::json;

// Null for a stamp of 0 (never); else its age, 0 for a stamp after `now`.
json::Ordered age_ms(std::uint64_t stamp, std::uint64_t now) {
  // A zero stamp means never, so the age is null. A stamp after `now` gives 0 instead of wrapping
  // the unsigned subtraction: stamp 1500 at now 1000 gives 0, while stamp 1000 at now 1500 gives
  // 500.
  if (stamp == 0) return nullptr;
  return now > stamp ? now - stamp : 0;
}

// Null when never stamped; else the milliseconds since.
json::Ordered monotonic_age_ms(const Locked<std::optional<Instant>>& stamp) {
  // The optional instant is loaded once, so the null check and the age use the same value.
  const auto at = stamp.load();
  if (!at) return nullptr;
  return elapsed_ms(*at);
}

struct Flags {
  bool capture_ok;
  bool playback_ok;
  std::optional<std::string> playback_error;
  bool mumble_connected;
  AudioSettings settings;
};

// The five values under their locks held together, taken in the shared record's order.
Flags read_flags(AppState& app) {
  // Value-initialised, so every field has a defined value before the nested callbacks fill it.
  Flags f{};
  // Each lock is taken inside the previous one's callback, and all four are held while the
  // settings load, so the five values come from one moment. The nesting follows the shared
  // record's order; taking these locks in another order risks a deadlock against code that takes
  // two of them in that order.
  app.voice.stats->capture_ok.with([&](bool capture_ok) {
    f.capture_ok = capture_ok;
    app.voice.stats->playback_ok.with([&](bool playback_ok) {
      f.playback_ok = playback_ok;
      app.voice.playback_error->with([&](const std::optional<std::string>& error) {
        f.playback_error = error;
        app.voice.stats->mumble_connected.with([&](bool connected) {
          f.mumble_connected = connected;
          f.settings = app.voice.audio_settings->load();
        });
      });
    });
  });
  return f;
}

}  // namespace

Reply get_audio_diag(const Services& services) {
  AppState& app = *services.app;
  // The wall clock is read once, before the stamps, so both ages below are measured against the
  // same `now`.
  const std::uint64_t now = services.wall_clock();
  const BridgeStats& stats = *app.voice.stats;
  // The counters and stamps are loaded one by one and not under the flags' locks, so they can come
  // from slightly different moments than the flags.
  const std::uint64_t sent = stats.voice_packets_sent.load();
  const std::uint64_t recv = stats.voice_packets_recv.load();
  const std::uint64_t last_sent = stats.last_sent_ms.load();
  const std::uint64_t last_recv = stats.last_recv_ms.load();
  const auto input = voice::current_device_name(*app.voice.capture_context);
  // An empty playback context gives a null output device name instead of an error.
  const auto output = app.voice.playback_context->with(
      [](const std::shared_ptr<voice::PlaybackContext>& c) -> std::optional<std::string> {
        if (!c) return std::nullopt;
        return c->output_name->load();
      });
  const Flags flags = read_flags(app);
  return Reply::json(json::dump(json::Ordered{
      {"capture_ok", flags.capture_ok},
      {"playback_ok", flags.playback_ok},
      {"playback_error", json::or_null(flags.playback_error)},
      {"mumble_connected", flags.mumble_connected},
      {"voice_packets_sent", sent},
      {"voice_packets_recv", recv},
      {"last_sent_age_ms", age_ms(last_sent, now)},
      {"last_recv_age_ms", age_ms(last_recv, now)},
      {"current_input_device", json::or_null(input)},
      {"current_output_device", json::or_null(output)},
      {"settings", settings_record(flags.settings)},
  }));
}

Reply get_mic_level(const Services& services) {
  // The level is stored in thousandths, 0 to 1000 as level_of produces it, so 437 becomes 0.437
  // and is written as a float number.
  const float level = static_cast<float>(services.app->voice.mic_level->load()) / 1000.0f;
  return Reply::json(json::dump(json::Ordered{{"level", json::f32_number(level)}}));
}

Reply get_health(const Services& services) {
  const AppState& app = *services.app;
  // Whole seconds since start, truncated: 59.9 s reports 59.
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(elapsed_since(app.started)).count();
  return Reply::json(json::dump(json::Ordered{
      {"bridge", "ok"},
      {"last_pos_age_ms", monotonic_age_ms(*app.last_pos)},
      {"last_talking_age_ms", monotonic_age_ms(*app.last_talking)},
      {"uptime_secs", static_cast<std::uint64_t>(uptime)},
  }));
}

}  // namespace embervale_mumble_bridge::endpoints
