// The device list and the device switch: both ask the audio device layer and block while it
// answers, so the HTTP service runs them off its own thread.
#pragma once

#include "bodies.h"
#include "endpoints.h"

namespace embervale_mumble_bridge::endpoints {

// The default devices' names (the microphone's open device in its place once a connection
// published one) and every readable device name; a layer that cannot answer gives nulls and [].
[[nodiscard]] Reply get_audio_devices(const Services& services);

// Opens the named (or default) device through the published context and puts it in place of
// the running one; always 200 with {ok, error, selected}. A failed switch leaves the running
// stream alone; a failed output switch is kept in `playback_error`.
[[nodiscard]] Reply post_audio_device(const Services& services, const bodies::SelectDeviceReq& req);

}  // namespace embervale_mumble_bridge::endpoints
