// Text from the voice server made safe for a log line, and the rate limit of warnings about
// input that the bridge drops.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace embervale_mumble_bridge::mumble_client::log_text {

// Control characters (C0, DEL, C1) and bytes that are not UTF-8 become \xNN escapes, a backslash
// becomes \\; everything else is kept.
[[nodiscard]] std::string escape(std::string_view text);

// Lets one warning through per interval and counts the ones held back in between. Not
// thread-safe: one per connection task.
class WarningLimit {
 public:
  using Clock = std::chrono::steady_clock;
  explicit WarningLimit(Clock::duration interval) : m_interval(interval) {}

  // The number of warnings held back since the last one let through (0 or more) when this one
  // may be written; nothing when it is held back.
  [[nodiscard]] std::optional<std::uint64_t> admit(Clock::time_point now);

 private:
  Clock::duration m_interval;
  std::optional<Clock::time_point> m_last;
  std::uint64_t m_held = 0;
};

}  // namespace embervale_mumble_bridge::mumble_client::log_text
