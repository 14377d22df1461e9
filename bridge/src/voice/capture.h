// The microphone: opening the capture stream on the default or a named input device, and the
// stream's callback, which turns every block into 16-bit mono at 48 kHz with the input gain,
// measures the level and, unless the microphone is muted, offers the block to the encoder.
#pragma once

#include "app_state.h"
#include "bounded_queue.h"
#include "error.h"
#include "locked.h"
#include "voice/devices.h"

#include "platform/audio.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace embervale_mumble_bridge::voice {

// One capture callback's samples, 16-bit mono at 48 kHz, in a block of fixed size so that
// handing it to the encoder allocates nothing.
struct SampleBlock {
  std::array<std::int16_t, platform::audio::max_callback_frames> samples;
  std::size_t count = 0;

  [[nodiscard]] std::span<const std::int16_t> view() const { return {samples.data(), count}; }
};

// Offered without waiting from the capture thread: a block is dropped when 64 are waiting or
// the encoder is gone.
inline constexpr std::size_t capture_queue_capacity = 64;
using CaptureSender = bounded_queue::Sender<SampleBlock>;

// The running microphone of a connection: a device switch puts another one in its place.
using CaptureSlot = Locked<std::optional<OpenStream>>;

// What a connection publishes once its microphone runs, so that a device switch can reopen it.
struct CaptureContext {
  CaptureSender pcm_sender;
  std::shared_ptr<Locked<AudioSettings>> audio_settings;
  std::shared_ptr<std::atomic<std::uint32_t>> mic_level;
  std::shared_ptr<CaptureSlot> capture_slot;
};

// Opens the input device `name` (none: the default) at 48 kHz with its default channels and
// format, and starts it; blocks while the layer opens it. The stream's callback reads the
// settings, writes the level and offers blocks through `sender`. Fails with the texts
// "input_devices: {e}", "input device '{name}' not found", "no default input device",
// "default_input_config", "unsupported sample format: {fmt}", the layer's build text or
// "input stream play".
[[nodiscard]] Result<OpenStream> init_capture(platform::audio::Host& host,
                                              std::shared_ptr<Locked<AudioSettings>> audio_settings,
                                              std::shared_ptr<std::atomic<std::uint32_t>> mic_level,
                                              CaptureSender sender, const std::optional<std::string>& name);

// The name of the open microphone's device; none without a context or a stream in its slot.
[[nodiscard]] std::optional<std::string> current_device_name(Locked<std::shared_ptr<CaptureContext>>& holder);

}  // namespace embervale_mumble_bridge::voice
