// The read loop's handling of one control message: the log line of its type, voice to the
// receive path, and the end of the connection for a rejection. A payload that does not parse
// is dropped with a rate-limited warning.
#pragma once

#include "error.h"
#include "mumble_client/framing.h"
#include "mumble_client/log_text.h"
#include "mumble_client/receive_path.h"

#include <chrono>
#include <cstdint>
#include <optional>

namespace embervale_mumble_bridge::mumble_client {

class ControlHandler {
 public:
  explicit ControlHandler(ReceivePath& voice);

  // The Reject error that ends the connection, or nothing to read on.
  [[nodiscard]] std::optional<Error> handle(const framing::Frame& frame);

 private:
  ReceivePath& m_voice;
  log_text::WarningLimit m_warnings;
};

// The read loop's "alive" line: due when 30 whole seconds or more have passed since the last.
class AliveStamp {
 public:
  using Clock = std::chrono::steady_clock;
  explicit AliveStamp(Clock::time_point start) : m_stamp(start) {}
  // True when the line is due at `now`; the stamp then moves to `now`.
  [[nodiscard]] bool due(Clock::time_point now);

 private:
  Clock::time_point m_stamp;
};

}  // namespace embervale_mumble_bridge::mumble_client
