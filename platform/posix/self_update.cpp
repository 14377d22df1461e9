// Self-update on Linux: the package is the launcher executable itself, swapped in by rename so a
// running copy keeps its old image and the next start runs the new one.
#include "platform/self_update.h"

#include "fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace platform::self_update {
namespace {

using posix::Fd;

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError::last();
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> write_sibling(const std::filesystem::path& temp, std::span<const std::uint8_t> package) {
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
  if (fd.get() < 0) return OsError::last();
  if (auto written = write_all(fd.get(), package); !written) return written.error();
  if (::fchmod(fd.get(), 0755) != 0) return OsError::last();
  if (::fsync(fd.get()) != 0) return OsError::last();
  if (fd.release_close() != 0) return OsError::last();
  return {};
}

// The folder's entry for the rename, flushed so it survives a crash right after.
void sync_folder(const std::filesystem::path& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

}  // namespace

Target current_target() {
#if defined(__x86_64__)
  return Target{"linux", "x86_64", std::nullopt};
#elif defined(__aarch64__)
  return Target{"linux", "aarch64", std::nullopt};
#else
#error "unknown processor"
#endif
}

Result<void> install(const std::filesystem::path& executable, std::span<const std::uint8_t> package) {
  std::filesystem::path temp = executable;
  temp += ".update-" + std::to_string(::getpid());
  ::unlink(temp.c_str());  // a leftover of an earlier run with the same pid
  if (auto written = write_sibling(temp, package); !written) {
    ::unlink(temp.c_str());
    return written.error();
  }
  if (::rename(temp.c_str(), executable.c_str()) != 0) {
    const OsError error = OsError::last();
    ::unlink(temp.c_str());
    return error;
  }
  sync_folder(executable.parent_path());
  return {};
}

}  // namespace platform::self_update
