// The speakers: opening the playback stream on the default or a named output device (with the
// probing of the other outputs when a connection's default fails), and the stream's callback,
// which fills every device buffer with the mixer's output at the output gain, or silence.
#pragma once

#include "app_state.h"
#include "error.h"
#include "locked.h"
#include "voice/devices.h"
#include "voice/mixer.h"

#include "platform/audio.h"

#include <memory>
#include <optional>
#include <string>

namespace embervale_mumble_bridge::voice {

// The running output of a connection, and the name of its device: a device switch replaces
// both.
using PlaybackSlot = Locked<std::unique_ptr<platform::audio::Stream>>;
using OutputName = Locked<std::optional<std::string>>;

// What a connection publishes once its output runs, so that a device switch can reopen it.
struct PlaybackContext {
  std::shared_ptr<Locked<AudioSettings>> audio_settings;
  std::shared_ptr<Mixer> mixer;
  std::shared_ptr<PlaybackSlot> playback_slot;
  std::shared_ptr<OutputName> output_name;
};

// Opens the output device `name` (none: the default) at 48 kHz with its default channels and
// format, playing `mixer`, and starts it; blocks while the layer opens it. Fails with the texts
// "output_devices: {e}", "output device '{name}' not found", "no default output device",
// "default_output_config for '{name}'", "unsupported playback format: {fmt}", the layer's build
// text or "playback stream play".
[[nodiscard]] Result<OpenStream> init_playback(platform::audio::Host& host,
                                               std::shared_ptr<Locked<AudioSettings>> audio_settings,
                                               std::shared_ptr<Mixer> mixer,
                                               const std::optional<std::string>& name);

// The default output, or else each output by name in the layer's order (the default among
// them), logging each attempt; "no output device succeeded (tried {n} alternates after
// default)" when none opens.
[[nodiscard]] Result<OpenStream> init_playback_with_fallback(
    platform::audio::Host& host, const std::shared_ptr<Locked<AudioSettings>>& audio_settings,
    const std::shared_ptr<Mixer>& mixer);

}  // namespace embervale_mumble_bridge::voice
