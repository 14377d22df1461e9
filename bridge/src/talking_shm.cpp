// Creation, reset and update of the talking-state block.
#include "talking_shm.h"

#include "common/log.h"

#include <algorithm>
#include <cstring>

namespace embervale_mumble_bridge::talking_shm {
namespace {

// Views the struct's own bytes at [offset, offset + size), so the mirror can be copied into the
// mapping field by field; the range must lie within the 88 bytes.
std::span<const std::byte> bytes_of(const TalkingBlock& b, std::size_t offset, std::size_t size) {
  return std::as_bytes(std::span(&b, 1)).subspan(offset, size);
}

}  // namespace

Result<std::shared_ptr<TalkingShm>> TalkingShm::create(std::string_view name) {
  // Maps exactly sizeof(TalkingBlock), 88 bytes. An existing block is opened as it is, and its
  // contents stay untouched until write_fields below.
  auto view = platform::shm::create_or_open(name, sizeof(TalkingBlock));
  if (!view) {
    // Each failing step gets its fixed text; only the Open step carries the system's text.
    switch (view.error().step()) {
      case platform::shm::ShmError::Step::Open:
        return Error("CreateFileMapping: " + view.error().text());
      case platform::shm::ShmError::Step::Map:
        return Error("MapViewOfFile returned null");
    }
  }
  auto shm = std::make_shared<TalkingShm>(std::move(*view));
  // Only a block shrunk between opening and this first write gets here.
  if (!shm->write_fields()) return Error("MapViewOfFile returned null");
  return shm;
}

TalkingShm::TalkingShm(platform::shm::Mapping view) : m_view(std::move(view)) {
  // The mirror starts zeroed (count 0, no ids, stamp 0), so only magic and version need setting;
  // create() then publishes exactly this as the reset state.
  m_mirror.magic = block_magic;
  m_mirror.version = block_version;
}

platform::shm::Result<void> TalkingShm::write_fields() {
  // Two writes skip the 4 padding bytes: bytes 0 to 76 (magic, version, count and ids), then bytes
  // 80 to 88 (the stamp).
  constexpr std::size_t fields_end = offsetof(TalkingBlock, padding);
  auto head = m_view.write(0, bytes_of(m_mirror, 0, fields_end));
  // Stops at the first failed write, so no stamp is written after a failed header.
  if (!head) return head;
  return m_view.write(offsetof(TalkingBlock, stamp),
                      bytes_of(m_mirror, offsetof(TalkingBlock, stamp), sizeof m_mirror.stamp));
}

void TalkingShm::update(std::span<const std::uint32_t> ids, std::uint64_t stamp_ms) {
  // Built outside the lock from a zeroed struct, so unused id slots and the padding are 0. For
  // example, 20 ids give count 16, with the first 16 copied.
  TalkingBlock next{};
  next.magic = block_magic;
  next.version = block_version;
  const std::size_t count = std::min(ids.size(), max_ids);
  next.count = static_cast<std::uint32_t>(count);
  std::copy_n(ids.begin(), count, next.ids);
  next.stamp = stamp_ms;

  // The mirror is assigned and all 88 bytes are written under one lock, so two updates never
  // interleave their bytes.
  std::lock_guard lock(m_lock);
  m_mirror = next;
  const auto written = m_view.write(0, bytes_of(m_mirror, 0, sizeof m_mirror));
  // Warns only when a write fails after a success. m_write_failed then holds back repeats until a
  // write succeeds and clears it.
  if (!written && !m_write_failed) {
    common::log::get("embervale_mumble_bridge")
        ->warn("talking shm: update not written: {}", written.error().text());
  }
  m_write_failed = !written;
}

void TalkingShm::reset() {
  // Only the changing fields are cleared; magic and version keep the constructor's values.
  std::lock_guard lock(m_lock);
  m_mirror.count = 0;
  std::fill(std::begin(m_mirror.ids), std::end(m_mirror.ids), 0u);
  m_mirror.stamp = 0;
  // At the end of the process a failure has nobody left to tell.
  (void)write_fields();
}

}  // namespace embervale_mumble_bridge::talking_shm
