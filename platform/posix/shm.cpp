// Named blocks as POSIX shared memory objects, per user through the uid suffix. A view keeps the
// object's descriptor and copies through it (pread, pwrite) instead of mapping it: the object's
// other holders may truncate it, and a store into a mapping past the new end raises SIGBUS.
#include "platform/shm.h"

#include "platform/os_error.h"

#include "fd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace platform::shm {

struct Mapping::Native {
  int fd = -1;
  std::size_t size = 0;
  std::string system_name;
  dev_t device = 0;
  ino_t inode = 0;
};

namespace {

using posix::Fd;

ShmError os_failure(ShmError::Step step) {
  return ShmError(step, OsError::last().text());
}

ShmError too_small(off_t actual, std::size_t wanted) {
  return ShmError(ShmError::Step::Map, "block is " + std::to_string(actual) + " bytes, expected at least " +
                                           std::to_string(wanted));
}

// A view of the first `size` bytes of the object behind `fd`; `st` is its fstat.
Result<Mapping> view_object(Fd& fd, const struct stat& st, std::size_t size, std::string system_name) {
  if (static_cast<std::size_t>(st.st_size) < size) return too_small(st.st_size, size);
  auto native = std::make_unique<Mapping::Native>();
  native->fd = fd.release();
  native->size = size;
  native->system_name = std::move(system_name);
  native->device = st.st_dev;
  native->inode = st.st_ino;
  return Mapping(std::move(native));
}

// A block planted by another user could be read or changed by them.
bool owned_by_us(const struct stat& st) {
  return st.st_uid == ::geteuid();
}

}  // namespace

Mapping::Mapping(std::unique_ptr<Native> native) : m_native(std::move(native)) {}
Mapping::Mapping(Mapping&&) noexcept = default;

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    release();
    m_native = std::move(other.m_native);
  }
  return *this;
}

Mapping::~Mapping() {
  release();
}

void Mapping::release() noexcept {
  if (m_native && m_native->fd >= 0) ::close(m_native->fd);
  m_native.reset();
}

std::size_t Mapping::size() const {
  return m_native->size;
}

Result<void> Mapping::read(std::size_t offset, std::span<std::byte> out) const {
  const std::size_t end = offset + out.size();
  if (end > m_native->size) return too_small(static_cast<off_t>(m_native->size), end);
  const ssize_t n = ::pread(m_native->fd, out.data(), out.size(), static_cast<off_t>(offset));
  if (n < 0) return os_failure(ShmError::Step::Map);
  // A short read means the object ended early: it was truncated.
  if (static_cast<std::size_t>(n) < out.size()) return too_small(static_cast<off_t>(offset) + n, end);
  return {};
}

Result<void> Mapping::write(std::size_t offset, std::span<const std::byte> bytes) {
  const std::size_t end = offset + bytes.size();
  if (end > m_native->size) return too_small(static_cast<off_t>(m_native->size), end);
  struct stat st {};
  if (::fstat(m_native->fd, &st) != 0) return os_failure(ShmError::Step::Map);
  if (static_cast<std::size_t>(st.st_size) < end) return too_small(st.st_size, end);
  const ssize_t n = ::pwrite(m_native->fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  if (n < 0) return os_failure(ShmError::Step::Map);
  if (static_cast<std::size_t>(n) < bytes.size()) return too_small(static_cast<off_t>(offset) + n, end);
  return {};
}

bool Mapping::is_detached() const {
  Fd fd(::shm_open(m_native->system_name.c_str(), O_RDONLY, 0));
  if (fd.get() < 0) return true;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return true;
  return st.st_dev != m_native->device || st.st_ino != m_native->inode;
}

Result<Mapping> create_or_open(std::string_view name, std::size_t size) {
  std::string sys = system_name(name);
  Fd fd(::shm_open(sys.c_str(), O_CREAT | O_RDWR, 0600));
  if (fd.get() < 0) return os_failure(ShmError::Step::Open);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_failure(ShmError::Step::Open);
  if (!owned_by_us(st)) return ShmError(ShmError::Step::Open, OsError(EACCES).text());
  if (st.st_size == 0) {
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return os_failure(ShmError::Step::Open);
    st.st_size = static_cast<off_t>(size);
  }
  return view_object(fd, st, size, std::move(sys));
}

Result<Mapping> open_existing(std::string_view name, std::size_t size) {
  std::string sys = system_name(name);
  Fd fd(::shm_open(sys.c_str(), O_RDWR, 0));
  if (fd.get() < 0) return os_failure(ShmError::Step::Open);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_failure(ShmError::Step::Open);
  if (!owned_by_us(st)) return ShmError(ShmError::Step::Open, OsError(EACCES).text());
  return view_object(fd, st, size, std::move(sys));
}

void remove(std::string_view name) {
  ::shm_unlink(system_name(name).c_str());
}

std::string system_name(std::string_view name) {
  constexpr std::string_view session_prefix = "Local\\";
  if (name.starts_with(session_prefix)) name.remove_prefix(session_prefix.size());
  std::string out = "/";
  for (char c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_';
    out += keep ? c : '_';
  }
  // "Local\" means per session on Windows; per user is the nearest POSIX scope.
  out += '.';
  out += std::to_string(::getuid());
  return out;
}

void throw_exception_from_error(const ShmError& e, const boost::source_location&) {
  throw std::runtime_error(e.text());
}

}  // namespace platform::shm
