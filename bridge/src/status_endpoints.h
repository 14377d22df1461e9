// The read-only status routes: the audio and connection snapshot, the microphone level and the
// bridge's health.
#pragma once

#include "endpoints.h"

namespace embervale_mumble_bridge::endpoints {

// {capture_ok, playback_ok, playback_error, mumble_connected, voice_packets_sent,
// voice_packets_recv, last_sent_age_ms, last_recv_age_ms, current_input_device,
// current_output_device, settings}; the five flags and settings read under their locks held
// together, in the shared record's order.
[[nodiscard]] Reply get_audio_diag(const Services& services);

// {level}: the microphone level in thousandths as a fraction.
[[nodiscard]] Reply get_mic_level(const Services& services);

// {bridge: "ok", last_pos_age_ms, last_talking_age_ms, uptime_secs}.
[[nodiscard]] Reply get_health(const Services& services);

}  // namespace embervale_mumble_bridge::endpoints
