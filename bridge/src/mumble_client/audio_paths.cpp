// The shares a connection takes, and the stand-in for the audio device layer.
#include "mumble_client/audio_paths.h"

namespace embervale_mumble_bridge::mumble_client {
namespace {

constexpr const char* no_device_layer = "no audio device layer in this build";

}  // namespace

SessionShares shares_of(const AppState& app) {
  return SessionShares{app.audio_settings,   app.stats,          app.mic_level, app.capture_context,
                       app.playback_context, app.playback_error, app.listener,  app.voice_range};
}

Result<CaptureStart> NoAudioDevices::start_capture(const boost::asio::any_io_executor&,
                                                   const SessionShares&) {
  return Error(no_device_layer);
}

Result<std::shared_ptr<voice::PlaybackContext>> NoAudioDevices::start_playback(std::shared_ptr<voice::Mixer>,
                                                                               const SessionShares&) {
  return Error(no_device_layer);
}

}  // namespace embervale_mumble_bridge::mumble_client
