// Varints, the outgoing packet and the parser of incoming ones.
#include "mumble_client/voice_packet.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace embervale_mumble_bridge::mumble_client::voice_packet {
namespace {

// Writes the low `bytes` bytes of `v`, most significant first, and drops any higher bits, so the
// tag bits that write_varint ORs into `v` land at the top of the first byte. For example, 0x812C
// with 2 bytes gives 0x81, 0x2C.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Sends the float's IEEE bit pattern low byte first, whatever the host's byte order.
void put_f32_le(std::vector<std::uint8_t>& out, float f) {
  const auto bits = std::bit_cast<std::uint32_t>(f);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

// The inverse of put_f32_le; the caller must make sure four bytes are readable at `p`.
float f32_le(const std::uint8_t* p) {
  const std::uint32_t bits = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
                             (std::uint32_t{p[3]} << 24);
  return std::bit_cast<float>(bits);
}

Error malformed(const char* what) {
  return Error(ErrorKind::Protocol, std::string("voice packet: ") + what);
}

}  // namespace

// Picks the shortest form whose value bits hold `v`: the 1- to 4-byte forms carry 7, 14, 21 or 28
// value bits under a prefix in the first byte, and the larger values get a marker byte followed by
// 4 or 8 plain big-endian bytes. For example, 300 (0x12C) is below 0x4000, so 0x812C is written as
// 0x81, 0x2C.
void write_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  if (v < 0x80) {
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v < 0x4000) {
    put_be(out, v | 0x8000, 2);
  } else if (v < 0x200000) {
    put_be(out, v | 0xC00000, 3);
  } else if (v < 0x10000000) {
    put_be(out, v | 0xE0000000, 4);
  } else if (v <= std::numeric_limits<std::uint32_t>::max()) {
    out.push_back(0xF0);
    put_be(out, v, 4);
  } else {
    out.push_back(0xF4);
    put_be(out, v, 8);
  }
}

std::optional<Varint> read_varint(std::span<const std::uint8_t> b) {
  if (b.empty()) return std::nullopt;
  const std::uint8_t first = b[0];
  // Refuses the form unless all `size` bytes are present; the bits left in the first byte after
  // its prefix become the value's most significant bits.
  const auto take = [&](std::size_t size, std::uint64_t leading) -> std::optional<Varint> {
    if (b.size() < size) return std::nullopt;
    std::uint64_t v = leading;
    for (std::size_t i = 1; i < size; ++i) v = (v << 8) | b[i];
    return Varint{v, size};
  };
  if ((first & 0x80) == 0) return Varint{first, 1};
  if ((first & 0xC0) == 0x80) return take(2, first & 0x3F);
  if ((first & 0xE0) == 0xC0) return take(3, first & 0x1F);
  if ((first & 0xF0) == 0xE0) return take(4, first & 0x0F);
  // The 0xF0 and 0xF4 markers carry no value bits, so the whole value comes from the 4 or 8 bytes
  // that follow.
  if (first == 0xF0) return take(5, 0);
  if (first == 0xF4) return take(9, 0);
  // Any other first byte, the negative forms included, is refused.
  return std::nullopt;
}

std::vector<std::uint8_t> build_outgoing(std::uint64_t sequence, std::span<const std::uint8_t> opus,
                                         const std::optional<TrailerValues>& trailer) {
  std::vector<std::uint8_t> out;
  // Capacity only: header byte, at most 9 bytes of sequence varint, 2 bytes of length word, the
  // payload and the trailer.
  out.reserve(1 + 9 + 2 + opus.size() + trailer_bytes);
  // Type 4 in bits 7..5 gives 0x80; the target bits stay 0.
  out.push_back(static_cast<std::uint8_t>(PacketType::Opus) << 5);
  write_varint(out, sequence);
  // The length word is masked to 13 bits, and the terminator bit 0x2000 is never set.
  write_varint(out, opus.size() & opus_length_mask);
  out.insert(out.end(), opus.begin(), opus.end());
  if (trailer) {
    put_f32_le(out, trailer->x);
    put_f32_le(out, trailer->y);
    put_f32_le(out, trailer->z);
    put_f32_le(out, trailer->range);
  }
  return out;
}

// Position and range are tested on their own, so a trailer of 12 to 15 bytes, or one with a bad
// range, can still give a position.
Trailer read_trailer(std::span<const std::uint8_t> b) {
  Trailer t;
  if (b.size() >= 12) {
    const std::array<float, 3> p{f32_le(b.data()), f32_le(b.data() + 4), f32_le(b.data() + 8)};
    if (std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2])) t.position = p;
  }
  if (b.size() >= trailer_bytes) {
    const float r = f32_le(b.data() + 12);
    if (std::isfinite(r) && r > 0.0f) t.range = r;
  }
  return t;
}

Result<Incoming> parse_incoming(std::span<const std::uint8_t> b) {
  if (b.empty()) return malformed("empty");
  // Type bits 5 to 7 have no PacketType and are refused on the next line.
  const auto type_bits = b[0] >> 5;
  if (type_bits > static_cast<int>(PacketType::Opus)) return malformed("unknown packet type");
  Incoming in{static_cast<PacketType>(type_bits), 0, 0, {}, {}};
  // A ping is only its header byte; anything after it is ignored.
  if (in.type == PacketType::Ping) return in;
  auto rest = b.subspan(1);
  const auto session = read_varint(rest);
  if (!session) return malformed("truncated session");
  if (session->value > std::numeric_limits<std::uint32_t>::max()) return malformed("session above 32 bits");
  in.session = static_cast<std::uint32_t>(session->value);
  rest = rest.subspan(session->size);
  // CELT and Speex return once their session is read, and their frames stay unread.
  if (in.type != PacketType::Opus) return in;
  const auto sequence = read_varint(rest);
  if (!sequence) return malformed("truncated sequence number");
  in.sequence = sequence->value;
  rest = rest.subspan(sequence->size);
  const auto header = read_varint(rest);
  if (!header) return malformed("truncated opus header");
  rest = rest.subspan(header->size);
  // Only the low 13 bits give the payload length; the terminator bit and any higher bits are
  // dropped. For example, header 0x2050 gives a length of 0x50, that is 80 bytes.
  const auto length = static_cast<std::size_t>(header->value & opus_length_mask);
  if (length > rest.size()) return malformed("opus payload runs past the end");
  // `opus` and, through it, the result point into `b`, so they are valid only while the caller's
  // buffer lives.
  in.opus = rest.first(length);
  // Everything after the payload is read as the trailer; when nothing follows, both trailer fields
  // stay empty.
  in.trailer = read_trailer(rest.subspan(length));
  return in;
}

}  // namespace embervale_mumble_bridge::mumble_client::voice_packet
