// Handlers of GET /audio/devices and POST /audio/device.
#include "device_endpoints.h"

#include "voice/capture.h"
#include "voice/devices.h"
#include "voice/playback.h"

#include "common/json_write.h"

namespace embervale_mumble_bridge::endpoints {
namespace {

namespace json = common::json;
using voice::Direction;

// The success body: ok true, error null and the opened device's name, with keys in this order.
Reply selected(const std::string& device) {
  return Reply::json(json::dump(json::Ordered{{"ok", true}, {"error", nullptr}, {"selected", device}}));
}

// A failure has the same three keys and is still sent with status 200 by Reply::json.
Reply refused(const std::string& error) {
  return Reply::json(json::dump(json::Ordered{{"ok", false}, {"error", error}, {"selected", nullptr}}));
}

Reply switch_input(const Services& services, const std::optional<std::string>& name) {
  // Copies of the handles: the open runs without the context's lock.
  const auto context = services.app->voice.capture_context->load();
  // A null context means no capture context has been published yet, so there is nothing to switch.
  if (!context) return refused("capture not initialized");
  auto opened = voice::init_capture(*services.audio, context->audio_settings, context->mic_level,
                                    context->pcm_sender, name);
  // On failure the slot is never touched, and the running microphone keeps going.
  if (!opened) return refused(opened.error().message());
  // The name is copied before the move below empties `opened`.
  const std::string device = opened->device_name;
  // The replaced stream stops once released here, after the slot's lock.
  const auto replaced = context->capture_slot->exchange(std::move(*opened));
  return selected(device);
}

Reply switch_output(const Services& services, const std::optional<std::string>& name) {
  const auto context = services.app->voice.playback_context->load();
  // A missing playback context is refused with a fixed message, and unlike a failed open it is not
  // stored in playback_error.
  if (!context) return refused("playback not initialized \u2014 ning\u00fan output respondi\u00f3");
  auto opened = voice::init_playback(*services.audio, context->audio_settings, context->mixer, name);
  if (!opened) {
    // The failure is recorded for other readers as well as returned. The input path does not
    // record its failures.
    services.app->voice.playback_error->store(opened.error().message());
    return refused(opened.error().message());
  }
  const std::string device = opened->device_name;
  // The stream swap and the output name update happen under one hold of the slot's lock, so no
  // reader sees the new stream with the old name.
  auto replaced = context->playback_slot->with([&](std::unique_ptr<platform::audio::Stream>& stream) {
    auto old = std::exchange(stream, std::move(opened->stream));
    context->output_name->store(device);
    return old;
  });
  // The old stream is released after `with` has returned, that is, outside the slot's lock, and
  // before the error is cleared.
  replaced.reset();
  // A successful switch clears any earlier output failure and marks playback as working.
  services.app->voice.playback_error->store(std::nullopt);
  services.app->voice.stats->playback_ok.store(true);
  return selected(device);
}

}  // namespace

Reply get_audio_devices(const Services& services) {
  auto& host = *services.audio;
  // The open microphone's name, else the default input's, which is only asked for then.
  std::optional<std::string> input_current = voice::current_device_name(*services.app->voice.capture_context);
  if (!input_current) input_current = voice::default_device_name(host, Direction::Input);
  // The output entry is always the layer's default device, never the stream that is currently
  // open.
  const std::optional<std::string> output_current = voice::default_device_name(host, Direction::Output);
  const auto inputs = voice::device_names(host, Direction::Input);
  const auto outputs = voice::device_names(host, Direction::Output);
  return Reply::json(json::dump(json::Ordered{
      {"input_current", json::or_null(input_current)},
      {"input_devices", inputs},
      {"output_current", json::or_null(output_current)},
      {"output_devices", outputs},
  }));
}

Reply post_audio_device(const Services& services, const bodies::SelectDeviceReq& req) {
  std::optional<std::string> name;
  // An empty name is treated like an absent one, so the default device is opened.
  if (req.name && !req.name->empty()) name = req.name;
  if (req.kind == "input") return switch_input(services, name);
  if (req.kind == "output") return switch_output(services, name);
  return refused("kind must be 'input' or 'output'");
}

}  // namespace embervale_mumble_bridge::endpoints
