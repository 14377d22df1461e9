// Creation, reset and update of the talking-state block.
#include "talking_shm.h"

#include <algorithm>
#include <cstring>

namespace embervale_mumble_bridge::talking_shm {
namespace {

// Writes the header fields and ids but leaves the padding alone, as a reset does.
void write_fields(std::byte* view, const TalkingBlock& b) {
  std::memcpy(view + offsetof(TalkingBlock, magic), &b.magic, 4);
  std::memcpy(view + offsetof(TalkingBlock, version), &b.version, 4);
  std::memcpy(view + offsetof(TalkingBlock, count), &b.count, 4);
  std::memcpy(view + offsetof(TalkingBlock, ids), b.ids, sizeof b.ids);
  std::memcpy(view + offsetof(TalkingBlock, stamp), &b.stamp, 8);
}

}  // namespace

Result<std::shared_ptr<TalkingShm>> TalkingShm::create(std::string_view name) {
  auto view = platform::shm::create_or_open(name, sizeof(TalkingBlock));
  if (!view) {
    switch (view.error().step()) {
      case platform::shm::ShmError::Step::Open:
        return Error("CreateFileMapping: " + view.error().text());
      case platform::shm::ShmError::Step::Map:
        return Error("MapViewOfFile returned null");
    }
  }
  return std::make_shared<TalkingShm>(std::move(*view));
}

TalkingShm::TalkingShm(platform::shm::Mapping view) : m_view(std::move(view)) {
  m_mirror.magic = block_magic;
  m_mirror.version = block_version;
  write_fields(m_view.data(), m_mirror);
}

void TalkingShm::update(std::span<const std::uint32_t> ids, std::uint64_t stamp_ms) {
  TalkingBlock next{};
  next.magic = block_magic;
  next.version = block_version;
  const std::size_t count = std::min(ids.size(), max_ids);
  next.count = static_cast<std::uint32_t>(count);
  std::copy_n(ids.begin(), count, next.ids);
  next.stamp = stamp_ms;

  std::lock_guard mirror(m_mirror_lock);
  m_mirror = next;
  std::lock_guard view(m_view_lock);
  std::memcpy(m_view.data(), &m_mirror, sizeof m_mirror);
}

}  // namespace embervale_mumble_bridge::talking_shm
