// Assembly of the shared record.
#include "app_state.h"

#include <algorithm>

namespace embervale_mumble_bridge {

VoiceShares make_voice_shares() {
  // Members are given by position and must stay in the order of VoiceShares. Input starts muted
  // (the AudioSettings default), stats and mic level start at zero, the context slots are empty,
  // and the voice range starts at 2100 game units.
  return VoiceShares{std::make_shared<Locked<AudioSettings>>(),
                     std::make_shared<BridgeStats>(),
                     std::make_shared<std::atomic<std::uint32_t>>(0),
                     std::make_shared<Locked<std::shared_ptr<voice::CaptureContext>>>(),
                     std::make_shared<Locked<std::shared_ptr<voice::PlaybackContext>>>(),
                     std::make_shared<Locked<std::optional<std::string>>>(),
                     std::make_shared<Locked<std::optional<ListenerPose>>>(),
                     std::make_shared<Locked<float>>(2100.0f)};
}

std::shared_ptr<AppState> assemble_app_state(std::shared_ptr<Locked<positional_link::PositionalLink>> link,
                                             std::shared_ptr<Locked<std::optional<Instant>>> last_pos,
                                             std::shared_ptr<talking_shm::TalkingShm> talking) {
  auto app = std::make_shared<AppState>();
  app->link = std::move(link);
  app->last_pos = std::move(last_pos);
  app->talking = std::move(talking);
  app->last_talking = std::make_shared<Locked<std::optional<Instant>>>();
  // Each call makes a fresh group, so two assembled records never share voice state.
  app->voice = make_voice_shares();
  app->started = Clock::now();
  return app;
}

Clock::duration elapsed_since(Instant since) {
  // Clamped so that an instant later than now yields zero rather than a negative span.
  return std::max(Clock::now() - since, Clock::duration::zero());
}

std::uint64_t elapsed_ms(Instant since) {
  // Truncation toward zero: 1999 µs elapsed gives 1.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed_since(since)).count());
}

std::optional<std::uint64_t> wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch has a negative count, which would wrap if cast to unsigned; none
  // is returned instead.
  if (since_epoch.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

}  // namespace embervale_mumble_bridge
