// What the connection does with each voice packet the server tunnels to it: count and stamp
// it, read its trailer, and, when playback runs and it is Opus, decode it with the talker's own
// decoder into the connection's mixer, for at most `voice::max_speakers` talkers. A packet that
// cannot be parsed or decoded, or comes from a talker beyond the cap, is dropped with a
// rate-limited warning; nothing here ends the connection.
#pragma once

#include "app_state.h"
#include "error.h"
#include "mumble_client/log_text.h"
#include "voice/mixer.h"

#include <opus/opus.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>

namespace embervale_mumble_bridge::mumble_client {

// 60 ms at 48 kHz: the longest frame a client sends.
inline constexpr int decode_frame_samples = 2880;

struct OpusDecoderFree {
  void operator()(OpusDecoder* d) const noexcept { opus_decoder_destroy(d); }
};
using OpusDecoderHandle = std::unique_ptr<OpusDecoder, OpusDecoderFree>;

// One per connection; used only by the read loop, so not thread-safe.
class ReceivePath {
 public:
  // `mixer` is null when playback did not start: packets are then counted, not decoded.
  ReceivePath(std::shared_ptr<BridgeStats> stats, std::shared_ptr<voice::Mixer> mixer);

  void receive(std::span<const std::uint8_t> packet);
  // The server removed the user: its decoder and queued voice go.
  void forget(std::uint32_t session);

  [[nodiscard]] std::size_t decoder_count() const { return m_decoders.size(); }

 private:
  // Decodes into m_pcm; the number of samples, or the decode error.
  [[nodiscard]] Result<int> decode(std::uint32_t session, std::span<const std::uint8_t> opus);
  void warn(const std::string& text);

  std::shared_ptr<BridgeStats> m_stats;
  std::shared_ptr<voice::Mixer> m_mixer;
  std::unordered_map<std::uint32_t, OpusDecoderHandle> m_decoders;
  std::array<opus_int16, decode_frame_samples> m_pcm{};
  log_text::WarningLimit m_warnings;
  // Packets of talkers beyond `voice::max_speakers`, apart from the decode warnings.
  log_text::WarningLimit m_cap_warnings;
};

}  // namespace embervale_mumble_bridge::mumble_client
