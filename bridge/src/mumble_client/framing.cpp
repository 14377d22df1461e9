// Frame encoding and the incremental splitter.
#include "mumble_client/framing.h"

#include <fmt/format.h>

namespace embervale_mumble_bridge::mumble_client::framing {

// Example: type 3 with a 2-byte payload encodes as 00 03 00 00 00 02, then the two payload bytes.
std::vector<std::uint8_t> encode(std::uint16_t type, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(header_bytes + payload.size());
  const auto length = static_cast<std::uint32_t>(payload.size());
  out.push_back(static_cast<std::uint8_t>(type >> 8));
  out.push_back(static_cast<std::uint8_t>(type));
  // The length is written most significant byte first (big-endian), matching what `next` reads.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Example: with 100 bytes buffered and 60 consumed, the 60 are erased before appending; with only
// 40 consumed they stay. Each byte is moved at most a bounded number of times in total.
void FrameSplitter::append(std::span<const std::uint8_t> bytes) {
  // Consumed bytes are dropped only when they are the bigger part, so appends stay linear.
  if (m_start > 0 && m_start >= m_buffer.size() / 2) {
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(m_start));
    m_start = 0;
  }
  m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());
}

Result<std::optional<Frame>> FrameSplitter::next() {
  const std::size_t available = m_buffer.size() - m_start;
  // An incomplete header consumes nothing; the same bytes are read again on the next call.
  if (available < header_bytes) return std::optional<Frame>{};
  const std::uint8_t* h = m_buffer.data() + m_start;
  const auto type = static_cast<std::uint16_t>((h[0] << 8) | h[1]);
  const std::uint32_t length = (std::uint32_t{h[2]} << 24) | (std::uint32_t{h[3]} << 16) |
                               (std::uint32_t{h[4]} << 8) | std::uint32_t{h[5]};
  // The length is checked before waiting for the payload, so a broken header fails at once instead
  // of buffering up to 4 GiB. m_start does not move, so calling again returns the same error.
  if (length > max_payload_bytes) {
    return Error(ErrorKind::Framing,
                 fmt::format("message of type {} announces {} bytes, more than the {} allowed", type, length,
                             max_payload_bytes));
  }
  // When the payload is incomplete, the header is left in place and is parsed again once more
  // bytes arrive.
  if (available - header_bytes < length) return std::optional<Frame>{};
  const auto* payload = h + header_bytes;
  Frame frame{type, std::vector<std::uint8_t>(payload, payload + length)};
  m_start += header_bytes + length;
  // A fully drained buffer is reset, so has_partial turns false and the next append starts at
  // index zero.
  if (m_start == m_buffer.size()) {
    m_buffer.clear();
    m_start = 0;
  }
  return std::optional<Frame>(std::move(frame));
}

}  // namespace embervale_mumble_bridge::mumble_client::framing
