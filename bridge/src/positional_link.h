// The positional link: each position report becomes the voice client's link block
// ("MumbleLink"), which the bridge writes only while no other program does, and a watchdog
// clears the link when the reports stop.
#pragma once

#include "locked.h"

#include "platform/link_layout.h"
#include "platform/shm.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace embervale_mumble_bridge::positional_link {

using platform::link::LinkedMem;
using Clock = std::chrono::steady_clock;

// Game units to the link's metres.
inline constexpr float game_units_to_metres = 0.0142875f;
inline constexpr std::size_t context_capacity = 256;

// One accepted report in the link's terms.
struct LinkReport {
  std::array<float, 3> position;
  std::array<float, 3> front;
  std::array<float, 3> top;
  std::string context;   // "brannoc-embervale", a zero byte, the cell; at most 256 bytes
  std::string identity;  // {"name":"...","cell":"..."}
};

// Game axes (x, y horizontal, z up; yaw in radians, 0 facing +y) to the link's (x, up, y).
[[nodiscard]] LinkReport make_report(float x, float y, float z, float yaw, std::string_view cell,
                                     std::string_view player_name);

// Writes UTF-8 `text` into a zero-terminated text field: as many whole code points as fit in
// the field's capacity minus one unit (a UTF-16 pair is never split), then a zero unit.
template <class Unit>
void write_text(std::span<Unit> field, std::string_view text);

// The bridge's hold on the link block, with the local copy that every report edits. Not
// thread-safe: it lives behind a lock.
class PositionalLink {
 public:
  enum class State { Closed, InUse, Active };

  // Opens the block `block_name` when a voice client has made it; the bridge never creates it.
  // Without a block the link starts closed. Nothing is written while opening.
  explicit PositionalLink(std::string block_name);
  PositionalLink(const PositionalLink&) = delete;
  PositionalLink& operator=(const PositionalLink&) = delete;
  ~PositionalLink();

  // Applies one report to the local copy; every 100th report looks at the block again, and
  // while the link is active the whole copy is written into the block.
  void update(const LinkReport& report);

  // Zeroes the block when the link was active (which tells the client the link ended) and
  // lets it go. The local copy is kept, its tick included.
  void deactivate();

  [[nodiscard]] State state() const;
  [[nodiscard]] const LinkedMem& local() const { return m_local; }

 private:
  struct Closed {};
  // Another program writes the block; its tick as last seen.
  struct InUse {
    platform::shm::Mapping view;
    std::uint32_t seen_tick;
  };
  struct Active {
    platform::shm::Mapping view;
  };
  using Link = std::variant<Closed, InUse, Active>;

  [[nodiscard]] Link open_block() const;
  void reexamine();

  std::string m_block_name;
  Link m_link;
  LinkedMem m_local;
};

// Whether the last report (if any) is at most `limit_ms` old at `now`. Limits beyond the
// clock's range never expire.
[[nodiscard]] bool is_recent(std::optional<Clock::time_point> last, Clock::time_point now,
                             std::uint64_t limit_ms);

// Every 500 ms (the first check at once): when no report is recent, clears the link once per
// stretch without reports and logs it. Runs until its executor goes away.
boost::asio::awaitable<void> pos_watchdog(std::shared_ptr<Locked<PositionalLink>> link,
                                          std::shared_ptr<Locked<std::optional<Clock::time_point>>> last_pos,
                                          std::uint64_t limit_ms);

}  // namespace embervale_mumble_bridge::positional_link
