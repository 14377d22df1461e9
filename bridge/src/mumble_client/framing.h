// The control channel's framing: a 16-bit big-endian message type, a 32-bit big-endian payload
// length, then the payload. The splitter turns stream bytes, however they were chunked, into
// whole frames.
#pragma once

#include "error.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace embervale_mumble_bridge::mumble_client::framing {

inline constexpr std::size_t header_bytes = 6;
// The largest payload a server sends; a longer length is a broken stream, not a message.
inline constexpr std::uint32_t max_payload_bytes = 0x7FFFFF;

struct Frame {
  std::uint16_t type;
  std::vector<std::uint8_t> payload;
};

// Header and payload as one buffer, ready to write.
[[nodiscard]] std::vector<std::uint8_t> encode(std::uint16_t type, std::span<const std::uint8_t> payload);

class FrameSplitter {
 public:
  void append(std::span<const std::uint8_t> bytes);
  // The next whole frame; nothing while more bytes are needed; a Framing error for a length
  // above `max_payload_bytes`, after which the splitter is not used again.
  [[nodiscard]] Result<std::optional<Frame>> next();
  // Bytes of an unfinished frame are waiting: the stream must not end here.
  [[nodiscard]] bool has_partial() const { return m_start < m_buffer.size(); }

 private:
  std::vector<std::uint8_t> m_buffer;
  std::size_t m_start = 0;
};

}  // namespace embervale_mumble_bridge::mumble_client::framing
