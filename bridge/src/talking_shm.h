// The talking-state block that the game's overlay reads: who is talking, as 88 bytes in a named
// shared block that the bridge owns and rewrites whole from a private mirror on every update.
#pragma once

#include "error.h"

#include "platform/shm.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

namespace embervale_mumble_bridge::talking_shm {

inline constexpr std::uint32_t block_magic = 0xDEADBEEF;
inline constexpr std::uint32_t block_version = 1;
inline constexpr std::size_t max_ids = 16;

// The layout outside readers rely on, little-endian. A reader can see an update half done (one
// plain copy, no sequence word): read twice and take a read that agrees with the one before.
struct TalkingBlock {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t count;
  std::uint32_t ids[max_ids];
  std::uint8_t padding[4];
  std::uint64_t stamp;  // milliseconds since the bridge started, 0 before the first update
};
static_assert(sizeof(TalkingBlock) == 88);
static_assert(offsetof(TalkingBlock, count) == 8);
static_assert(offsetof(TalkingBlock, ids) == 12);
static_assert(offsetof(TalkingBlock, stamp) == 80);
static_assert(std::endian::native == std::endian::little);

class TalkingShm {
 public:
  // Creates the block `name`, or takes the existing one (another bridge's) as it is, and resets
  // it to count 0, no ids and stamp 0. Fails with "CreateFileMapping: " and the system's text,
  // or "MapViewOfFile returned null" when the block cannot be mapped at 88 bytes.
  [[nodiscard]] static Result<std::shared_ptr<TalkingShm>> create(std::string_view name);

  explicit TalkingShm(platform::shm::Mapping view);
  TalkingShm(const TalkingShm&) = delete;
  TalkingShm& operator=(const TalkingShm&) = delete;

  // Publishes the first 16 of `ids` in order with `stamp_ms`. Thread-safe; concurrent updates
  // are serialised, so the block always shows one update complete. A block that another
  // program shrank is not written: the mirror still takes the update, and one warning is
  // logged until a write succeeds again.
  void update(std::span<const std::uint32_t> ids, std::uint64_t stamp_ms);

  // Back to count 0, no ids and stamp 0, as at creation. The bridge leaves the block in place
  // when it ends (another bridge may be using it) and resets it instead. Thread-safe.
  void reset();

 private:
  // Writes the header and ids of the mirror, and the stamp, leaving the padding alone.
  [[nodiscard]] platform::shm::Result<void> write_fields();

  std::mutex m_lock;
  TalkingBlock m_mirror{};
  platform::shm::Mapping m_view;
  bool m_write_failed = false;
};

}  // namespace embervale_mumble_bridge::talking_shm
