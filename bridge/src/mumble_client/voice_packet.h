// The legacy voice packet that travels raw inside a tunnel message, in both directions: the
// protocol's big-endian varints, the header byte (type in bits 7..5, target in 4..0), the Opus
// length word, and the bridge's 16-byte position trailer (x, y, z, range as little-endian floats).
#pragma once

#include "error.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace embervale_mumble_bridge::mumble_client::voice_packet {

enum class PacketType : std::uint8_t { CeltAlpha = 0, Ping = 1, Speex = 2, CeltBeta = 3, Opus = 4 };

inline constexpr std::uint32_t opus_length_mask = 0x1FFF;
inline constexpr std::uint32_t opus_terminator_bit = 0x2000;
inline constexpr std::size_t trailer_bytes = 16;

// The non-negative forms; `v` needs 1 to 9 bytes.
void write_varint(std::vector<std::uint8_t>& out, std::uint64_t v);

struct Varint {
  std::uint64_t value;
  std::size_t size;
};
// Nothing for a truncated varint or one of the negative forms (0xF8, 0xFC..0xFF).
[[nodiscard]] std::optional<Varint> read_varint(std::span<const std::uint8_t> bytes);

struct TrailerValues {
  float x;
  float y;
  float z;
  float range;
};

// The bridge's own packet: Opus, target 0, `sequence`, the payload (at most 0x1FFF bytes), and
// the trailer when there is one.
[[nodiscard]] std::vector<std::uint8_t> build_outgoing(std::uint64_t sequence,
                                                       std::span<const std::uint8_t> opus,
                                                       const std::optional<TrailerValues>& trailer);

// What a trailer carries: a position when it has 12 bytes or more with x, y and z finite; a
// range when it has 16 bytes or more whose fourth value is finite and above 0. Bytes after the
// 16th are ignored.
struct Trailer {
  std::optional<std::array<float, 3>> position;
  std::optional<float> range;
};
[[nodiscard]] Trailer read_trailer(std::span<const std::uint8_t> bytes);

// A packet from the server. A ping carries nothing else; CELT and Speex carry their session
// only (their frames are not read); Opus carries its payload and trailer, which point into the
// parsed bytes.
struct Incoming {
  PacketType type;
  std::uint32_t session = 0;
  std::uint64_t sequence = 0;
  std::span<const std::uint8_t> opus;
  Trailer trailer;
};

// Protocol errors for an empty packet, an unknown type, a session above 32 bits or a field
// that runs past the end.
[[nodiscard]] Result<Incoming> parse_incoming(std::span<const std::uint8_t> bytes);

}  // namespace embervale_mumble_bridge::mumble_client::voice_packet
