// Device choice and names for capture, playback and the device endpoints.
#include "voice/devices.h"

#include "common/log.h"

#include <fmt/format.h>

namespace embervale_mumble_bridge::voice {
namespace {

namespace audio = platform::audio;

// The direction's word for messages; the empty fallback covers only a value outside the enum.
const char* word(Direction d) {
  switch (d) {
    case Direction::Input:
      return "input";
    case Direction::Output:
      return "output";
  }
  return "";
}

// Picks the host's list for the direction; a listing error is passed through for the caller to
// word.
audio::Result<std::vector<std::shared_ptr<audio::Device>>> list(audio::Host& host, Direction d) {
  return d == Direction::Input ? host.input_devices() : host.output_devices();
}

std::shared_ptr<audio::Device> default_of(audio::Host& host, Direction d) {
  return d == Direction::Input ? host.default_input_device() : host.default_output_device();
}

// A listed device may not serve the requested direction, so choose_device checks this before
// comparing names.
bool serves(const audio::Device& device, Direction d) {
  return d == Direction::Input ? device.can_capture() : device.can_play();
}

}  // namespace

// Created on the first call; every later call returns the same logger.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = common::log::get("embervale_mumble_bridge::voice");
  return log;
}

Result<std::shared_ptr<audio::Device>> choose_device(audio::Host& host, Direction direction,
                                                     const std::optional<std::string>& name) {
  // No name means the default device, with no listing and no name check.
  if (!name) {
    auto device = default_of(host, direction);
    if (!device) return Error(fmt::format("no default {} device", word(direction)));
    return device;
  }
  // A name searches the list and takes the first device that serves the direction and whose name
  // matches exactly. Devices whose name cannot be read are skipped. For example, "Headset" with
  // devices "Headset (USB)" and "Headset" picks the second.
  auto devices = list(host, direction);
  if (!devices) return Error(fmt::format("{}_devices: {}", word(direction), devices.error().text()));
  for (auto& device : *devices) {
    if (!serves(*device, direction)) continue;
    const auto device_name = device->name();
    if (device_name && *device_name == *name) return device;
  }
  return Error(fmt::format("{} device '{}' not found", word(direction), *name));
}

std::string name_or_unknown(const audio::Device& device) {
  auto name = device.name();
  return name ? std::move(*name) : std::string("<unknown>");
}

std::vector<std::string> device_names(audio::Host& host, Direction direction) {
  std::vector<std::string> names;
  // A listing failure gives an empty list rather than an error. Unnamed devices are left out,
  // duplicates are kept, and devices are not filtered by direction.
  auto devices = list(host, direction);
  if (!devices) return names;
  for (const auto& device : *devices) {
    if (auto name = device->name()) names.push_back(std::move(*name));
  }
  return names;
}

std::optional<std::string> default_device_name(audio::Host& host, Direction direction) {
  // None both when there is no default device and when the default's name cannot be read.
  const auto device = default_of(host, direction);
  if (!device) return std::nullopt;
  auto name = device->name();
  if (!name) return std::nullopt;
  return std::move(*name);
}

}  // namespace embervale_mumble_bridge::voice
