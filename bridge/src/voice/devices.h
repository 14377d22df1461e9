// Choosing devices of the audio device layer by name or as the system's default, and reading
// their names, the same way for the microphone and the speakers.
#pragma once

#include "error.h"

#include "platform/audio.h"

#include <spdlog/logger.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace embervale_mumble_bridge::voice {

enum class Direction { Input, Output };

// Every stream is asked for this rate, whatever the device's own; nothing resamples.
inline constexpr std::uint32_t stream_rate = 48000;

// An opened device's name and its running stream; releasing the stream stops it.
struct OpenStream {
  std::string device_name;
  std::unique_ptr<platform::audio::Stream> stream;
};

// The logger of the audio paths' "[audio] " lines.
[[nodiscard]] const std::shared_ptr<spdlog::logger>& logger();

// With a name: the first device of the direction, in the layer's order, that can capture (or
// play) and whose name is exactly `name`; "input device '{name}' not found" (or "output …"),
// or "input_devices: {e}" when the layer cannot list them. Without one: the default device, or
// "no default input device" (or "… output …").
[[nodiscard]] Result<std::shared_ptr<platform::audio::Device>> choose_device(
    platform::audio::Host& host, Direction direction, const std::optional<std::string>& name);

// The device's name, "<unknown>" when it cannot be read.
[[nodiscard]] std::string name_or_unknown(const platform::audio::Device& device);

// The readable names of the direction's devices in the layer's order; none when it cannot list.
[[nodiscard]] std::vector<std::string> device_names(platform::audio::Host& host, Direction direction);

// The default device's name; none without a default or a readable name.
[[nodiscard]] std::optional<std::string> default_device_name(platform::audio::Host& host,
                                                             Direction direction);

}  // namespace embervale_mumble_bridge::voice
