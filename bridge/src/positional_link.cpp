// Position reports into the link block, the link's states and the watchdog.
#include "positional_link.h"

#include "common/json_write.h"
#include "common/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace embervale_mumble_bridge::positional_link {
namespace {

// The explicit length of 18 keeps the zero byte inside the view, so a context is the 17 letters,
// one zero byte, then the cell.
constexpr std::string_view context_prefix{"brannoc-embervale\0", 18};
constexpr std::uint32_t reexamine_every = 100;
constexpr auto watchdog_period = std::chrono::milliseconds(500);

// Merges several lambdas into one visitor for std::visit over the link states.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// The next code point of `text` from `i`, which it advances; malformed bytes give U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t len = 0;
  char32_t cp = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    len = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4;
    cp = lead & 0x07;
  } else {
    ++i;
    return U'\uFFFD';
  }
  // A sequence whose length runs past the end of the text uses up the rest as a single U+FFFD.
  if (i + len > text.size()) {
    i = text.size();
    return U'\uFFFD';
  }
  for (std::size_t k = 1; k < len; ++k) {
    // When a continuation byte is missing, the index stops at the offending byte, so that byte is
    // read again as the next lead.
    if ((byte(i + k) & 0xC0) != 0x80) {
      i += k;
      return U'\uFFFD';
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  i += len;
  return cp;
}

// At most `max_bytes` of `text`, shortened so that no UTF-8 sequence is split.
std::string_view cut_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Steps back while the byte at the cut is a continuation byte, so a sequence that would be split
  // is dropped whole. For example, "é" (C3 A9) with max 1 gives an empty view.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The camera gets the same vectors as the avatar.
void set_vectors(LinkedMem& m, const LinkReport& r) {
  std::copy(r.position.begin(), r.position.end(), m.avatar_position);
  std::copy(r.front.begin(), r.front.end(), m.avatar_front);
  std::copy(r.top.begin(), r.top.end(), m.avatar_top);
  std::copy(r.position.begin(), r.position.end(), m.camera_position);
  std::copy(r.front.begin(), r.front.end(), m.camera_front);
  std::copy(r.top.begin(), r.top.end(), m.camera_top);
}

// Empty when the block no longer holds the field: another program shrank it.
std::optional<std::uint32_t> read_u32(const platform::shm::Mapping& view, std::size_t offset) {
  std::uint32_t v = 0;
  if (!view.read(offset, std::as_writable_bytes(std::span(&v, 1)))) return std::nullopt;
  return v;
}

}  // namespace

template <class Unit>
void write_text(std::span<Unit> field, std::string_view text) {
  // One unit is kept for the terminating zero; `field` must hold at least one unit.
  const std::size_t room = field.size() - 1;
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = next_code_point(text, i);
    if constexpr (sizeof(Unit) == 2) {
      if (cp > 0xFFFF) {
        // A supplementary code point that needs a surrogate pair stops the copy when only one unit
        // is left, so no lone surrogate is written.
        if (n + 2 > room) break;
        const char32_t v = cp - 0x10000;
        field[n++] = static_cast<Unit>(0xD800 + (v >> 10));
        field[n++] = static_cast<Unit>(0xDC00 + (v & 0x3FF));
        continue;
      }
    }
    if (n + 1 > room) break;
    // In a UTF-32 field, and for code points up to U+FFFF in a UTF-16 field, one code point takes
    // one unit.
    field[n++] = static_cast<Unit>(cp);
  }
  field[n] = 0;
}

// The template is defined in this file, so both unit widths are instantiated here for the link
// layout's LinkUnit.
template void write_text<char16_t>(std::span<char16_t>, std::string_view);
template void write_text<char32_t>(std::span<char32_t>, std::string_view);

LinkReport make_report(float x, float y, float z, float yaw, std::string_view cell,
                       std::string_view player_name) {
  constexpr float s = game_units_to_metres;
  LinkReport r;
  // Swaps y and z so that the game's up axis becomes the link's second one, scaling as it goes:
  // game x of 100 becomes 1.42875 m.
  r.position = {x * s, z * s, y * s};
  // Yaw 0 gives front (0, 0, 1), which is the game's +y; yaw π/2 gives (1, 0, 0), which is +x.
  r.front = {std::sin(yaw), 0.0f, std::cos(yaw)};
  r.top = {0.0f, 1.0f, 0.0f};
  std::string context(context_prefix);
  context += cell;
  // The prefix plus the cell is cut to 256 bytes without splitting a UTF-8 sequence.
  r.context = std::string(cut_utf8(context, context_capacity));
  // The identity is JSON with "name" first, then "cell".
  r.identity = common::json::dump(common::json::Ordered{{"name", player_name}, {"cell", cell}});
  return r;
}

PositionalLink::PositionalLink(std::string block_name) : m_block_name(std::move(block_name)), m_local{} {
  // The block is only opened here. The defaults below go into the local copy and reach the block
  // with the first update made while the link is active.
  m_link = open_block();
  m_local.ui_version = 2;
  const float front[3] = {0.0f, 0.0f, 1.0f};
  const float top[3] = {0.0f, 1.0f, 0.0f};
  std::copy(front, front + 3, m_local.avatar_front);
  std::copy(top, top + 3, m_local.avatar_top);
  std::copy(front, front + 3, m_local.camera_front);
  std::copy(top, top + 3, m_local.camera_top);
  write_text<platform::link::LinkUnit>(m_local.name, "Brannoc Embervale");
  write_text<platform::link::LinkUnit>(m_local.description, "Embervale proximity voice bridge");
}

PositionalLink::~PositionalLink() {
  deactivate();
}

PositionalLink::Link PositionalLink::open_block() const {
  // Opens only a block that already exists and holds a whole LinkedMem, then reads its version and
  // tick to learn whether another program is using it.
  auto view = platform::shm::open_existing(m_block_name, sizeof(LinkedMem));
  if (!view) return Closed{};
  const auto version = read_u32(*view, offsetof(LinkedMem, ui_version));
  const auto tick = read_u32(*view, offsetof(LinkedMem, ui_tick));
  if (!version || !tick) return Closed{};
  // A non-zero version means another program is linked and writing the block.
  if (*version != 0) return InUse{std::move(*view), *tick};
  return Active{std::move(*view)};
}

void PositionalLink::reexamine() {
  std::visit(Overload{
                 [&](Closed&) { m_link = open_block(); },
                 [&](InUse& in_use) {
                   // The client unlinks its block on exit and makes a new one at its next start.
                   if (in_use.view.is_detached()) {
                     m_link = open_block();
                     return;
                   }
                   // A version of 0 means the other program let go. A tick equal to the one seen
                   // at the last look (at least 100 reports ago) means it stopped writing, so the
                   // bridge takes the block over.
                   const auto version = read_u32(in_use.view, offsetof(LinkedMem, ui_version));
                   const auto tick = read_u32(in_use.view, offsetof(LinkedMem, ui_tick));
                   if (!version || !tick) {
                     m_link = Closed{};
                   } else if (*version == 0 || *tick == in_use.seen_tick) {
                     // A writer whose tick stood still since the last look has stopped.
                     m_link = Active{std::move(in_use.view)};
                   } else {
                     // The writer is still live, so its tick is kept for the next look.
                     in_use.seen_tick = *tick;
                   }
                 },
                 [&](Active& active) {
                   // A block that was unlinked is looked up again, which may find a new one in
                   // use, free or absent.
                   if (active.view.is_detached()) m_link = open_block();
                 },
             },
             m_link);
}

void PositionalLink::update(const LinkReport& report) {
  // Clears the old context first, because memcpy covers only this report's bytes and a longer
  // earlier context would otherwise leave its tail behind.
  std::memset(m_local.context, 0, sizeof m_local.context);
  std::memcpy(m_local.context, report.context.data(), report.context.size());
  m_local.context_len = static_cast<std::uint32_t>(report.context.size());
  write_text<platform::link::LinkUnit>(m_local.identity, report.identity);
  // The tick counts reports and wraps at 2^32. Because deactivate keeps it, re-examination stays
  // on every 100th report (100, 200, ...) across deactivations.
  ++m_local.ui_tick;
  set_vectors(m_local, report);
  // Looking the block up again only every 100th report keeps that off the common path.
  if (m_local.ui_tick % reexamine_every == 0) reexamine();
  // Only an active link writes, and it writes the whole local copy at offset 0 each time.
  if (auto* active = std::get_if<Active>(&m_link)) {
    // A block shrunk by another program is no link any more.
    if (!active->view.write(0, std::as_bytes(std::span(&m_local, 1)))) m_link = Closed{};
  }
}

void PositionalLink::deactivate() {
  if (auto* active = std::get_if<Active>(&m_link)) {
    // A zero block has version 0, which is how open_block and other programs see the link as free.
    static constexpr LinkedMem zero{};
    // Fails only for a block that another program shrank; it is let go all the same.
    (void)active->view.write(0, std::as_bytes(std::span(&zero, 1)));
  }
  // This also drops an InUse mapping; a later re-examination starts from Closed and opens the
  // block again.
  m_link = Closed{};
}

PositionalLink::State PositionalLink::state() const {
  return std::visit(Overload{
                        [](const Closed&) { return State::Closed; },
                        [](const InUse&) { return State::InUse; },
                        [](const Active&) { return State::Active; },
                    },
                    m_link);
}

bool is_recent(std::optional<Clock::time_point> last, Clock::time_point now, std::uint64_t limit_ms) {
  if (!last) return false;
  constexpr auto clock_range_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max());
  // A limit at or beyond what the clock's duration can hold in milliseconds always counts as
  // recent; this also keeps the conversion below from overflowing.
  if (limit_ms >= static_cast<std::uint64_t>(clock_range_ms.count())) return true;
  // A last time later than `now` counts as zero elapsed, so it is recent.
  const auto elapsed = std::max(now - *last, Clock::duration::zero());
  return elapsed <= std::chrono::milliseconds(static_cast<std::int64_t>(limit_ms));
}

boost::asio::awaitable<void> pos_watchdog(std::shared_ptr<Locked<PositionalLink>> link,
                                          std::shared_ptr<Locked<std::optional<Clock::time_point>>> last_pos,
                                          std::uint64_t limit_ms) {
  const auto log = common::log::get("embervale_mumble_bridge");
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // Stepping the expiry by the period (not from now) delivers missed checks at once.
  timer.expires_at(Clock::now());
  bool cleared = false;
  for (;;) {
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // A cancelled wait or any other error ends the coroutine.
    if (ec) co_return;
    timer.expires_at(timer.expiry() + watchdog_period);
    // A recent report resets `cleared`, so the next stretch without reports clears the link again.
    if (is_recent(last_pos->load(), Clock::now(), limit_ms)) {
      cleared = false;
      continue;
    }
    if (cleared) continue;
    // Runs under the link's lock, so it cannot interleave with an update.
    link->with([](PositionalLink& l) { l.deactivate(); });
    cleared = true;
    log->info("watchdog: no pos in >{}ms → positional audio cleared", limit_ms);
  }
}

}  // namespace embervale_mumble_bridge::positional_link
