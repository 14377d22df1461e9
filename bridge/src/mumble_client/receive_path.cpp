// Counting, trailer, per-talker decoding and the hand-over to the mixer.
#include "mumble_client/receive_path.h"

#include "mumble_client/voice_packet.h"

#include "common/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace embervale_mumble_bridge::mumble_client {
namespace {

// Both warning limits in this file share this interval.
constexpr auto warning_interval = std::chrono::seconds(5);

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = common::log::get("embervale_mumble_bridge::mumble_client");
  return log;
}

}  // namespace

// The two limits are separate, so a flood of talkers over the cap does not use up the
// decode-warning slots, and the other way round.
ReceivePath::ReceivePath(std::shared_ptr<BridgeStats> stats, std::shared_ptr<voice::Mixer> mixer)
    : m_stats(std::move(stats)),
      m_mixer(std::move(mixer)),
      m_warnings(warning_interval),
      m_cap_warnings(warning_interval) {}

// Steps in order: parse, drop pings uncounted, count and stamp, then decode only when there is a
// mixer and the packet is Opus. Non-Opus voice is counted but never decoded.
void ReceivePath::receive(std::span<const std::uint8_t> packet) {
  auto parsed = voice_packet::parse_incoming(packet);
  if (!parsed) {
    warn(fmt::format("dropped a voice packet: {}", parsed.error().message()));
    return;
  }
  const voice_packet::Incoming& in = *parsed;
  if (in.type == voice_packet::PacketType::Ping) return;
  m_stats->voice_packets_recv.fetch_add(1, std::memory_order_relaxed);
  // When the wall clock gives nothing, last_recv_ms keeps its old value. Relaxed ordering suffices
  // because these are standalone counters.
  if (const auto now = wall_clock_ms()) m_stats->last_recv_ms.store(*now, std::memory_order_relaxed);
  if (!m_mixer || in.type != voice_packet::PacketType::Opus) return;
  // The cap applies only to new talkers; those with a decoder keep going. A slot frees only
  // through forget, when the server removes the user.
  if (m_decoders.size() >= voice::max_speakers && !m_decoders.contains(in.session)) {
    if (const auto held = m_cap_warnings.admit(std::chrono::steady_clock::now())) {
      logger()->warn("[mumble-client] dropped voice of session {}: {} talkers already{}", in.session,
                     voice::max_speakers,
                     *held == 0 ? std::string() : fmt::format(" ({} more held back)", *held));
    }
    return;
  }

  // Decoded samples land in the shared m_pcm, which the next decode overwrites.
  auto decoded = decode(in.session, in.opus);
  if (!decoded) {
    warn(fmt::format("decode error: {}", decoded.error().message()));
    return;
  }
  m_mixer->add_received(in.session,
                        std::span<const std::int16_t>(m_pcm.data(), static_cast<std::size_t>(*decoded)),
                        in.trailer.position, in.trailer.range);
}

// Erasing an unknown session does nothing; the mixer is touched only when playback runs.
void ReceivePath::forget(std::uint32_t session) {
  m_decoders.erase(session);
  if (m_mixer) m_mixer->remove_speaker(session);
}

// Each talker's decoder is created on its first packet, at 48 kHz mono. If creation fails, nothing
// is stored, and the talker's next packet tries again.
Result<int> ReceivePath::decode(std::uint32_t session, std::span<const std::uint8_t> opus) {
  auto it = m_decoders.find(session);
  if (it == m_decoders.end()) {
    int error = OPUS_OK;
    OpusDecoderHandle decoder(opus_decoder_create(48000, 1, &error));
    if (!decoder)
      return Error(ErrorKind::Protocol, fmt::format("opus decoder init: {}", opus_strerror(error)));
    it = m_decoders.emplace(session, std::move(decoder)).first;
  }
  // The decoder is kept even when this packet fails.
  if (opus.empty()) return Error(ErrorKind::Protocol, "opus decode: empty payload");
  // The frame-size limit is 2880 samples and FEC is off, so Opus reports an error for a packet
  // longer than 60 ms.
  const int n = opus_decode(it->second.get(), opus.data(), static_cast<opus_int32>(opus.size()), m_pcm.data(),
                            decode_frame_samples, 0);
  if (n < 0) return Error(ErrorKind::Protocol, fmt::format("opus decode: {}", opus_strerror(n)));
  // The clamp keeps the span passed to the mixer within m_pcm.
  return std::min(n, decode_frame_samples);
}

// It uses the same held-count suffix as the cap warning, but with its own limit.
void ReceivePath::warn(const std::string& text) {
  const auto held = m_warnings.admit(std::chrono::steady_clock::now());
  if (!held) return;
  if (*held == 0) {
    logger()->warn("[mumble-client] {}", text);
  } else {
    logger()->warn("[mumble-client] {} ({} more held back)", text, *held);
  }
}

}  // namespace embervale_mumble_bridge::mumble_client
