// Whole-file reads and writes with open/read/write/rename, errno kept.
#include "platform/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform::files {

Result<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OsError::last();
  std::string out;
  // The file is read in 64 KiB chunks on the stack until read returns 0.
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is captured before close, because close may change it.
      const OsError error = OsError::last();
      ::close(fd);
      return error;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  // An existing file is truncated, so a failed write can leave it partly written.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return OsError::last();
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Each pass writes the rest of the bytes from `done`. For example, 3000 of 8000 written leaves
    // 5000 for the next pass.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const OsError error = OsError::last();
      ::close(fd);
      return error;
    }
    done += static_cast<std::size_t>(n);
  }
  // A write error the kernel reports late can surface at close. No fsync is done, so the data is
  // not forced to storage.
  if (::close(fd) != 0) return OsError::last();
  return {};
}

Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // rename swaps an existing `to` in one step, on the same filesystem only.
  if (::rename(from.c_str(), to.c_str()) != 0) return OsError::last();
  return {};
}

Result<void> create_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return OsError(ec.value());
  return {};
}

}  // namespace platform::files
