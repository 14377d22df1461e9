// Files on POSIX: open/read/write with O_CLOEXEC, fdatasync, rename(2) and renameat2(2), lstat,
// unlink, rmdir.
#include "platform/file.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace platform::file {

// Sets the moved-from handle to -1, so only this handle's destructor closes the descriptor and it
// is closed once.
Handle::Handle(Handle&& other) noexcept : m_handle(std::exchange(other.m_handle, -1)) {}

Handle& Handle::operator=(Handle&& other) noexcept {
  // Without this check, moving a handle into itself would close its descriptor and then keep the
  // closed number.
  if (this != &other) {
    // The descriptor this handle already owns is closed before it takes the other one, so it is
    // not leaked.
    if (m_handle >= 0) ::close(m_handle);
    m_handle = std::exchange(other.m_handle, -1);
  }
  return *this;
}

Handle::~Handle() {
  if (m_handle >= 0) ::close(m_handle);
}

Result<Handle> Handle::duplicate() const {
  // F_DUPFD_CLOEXEC gives the lowest free descriptor and sets close-on-exec in the same call. The
  // copy shares the file offset and status flags with the original.
  const int fd = ::fcntl(m_handle, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return OsError::last();
  return Handle(fd);
}

Result<Handle> open_read_shared(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OsError::last();
  // From here on, the early returns close the descriptor through `file`.
  Handle file(fd);
  // Opening a folder succeeds here; reading it would fail later or, worse, look empty.
  struct stat st {};
  // fstat on the open descriptor checks the file that was actually opened, not whatever the path
  // names now.
  if (::fstat(fd, &st) != 0) return OsError::last();
  if (S_ISDIR(st.st_mode)) return OsError(EISDIR);
  return file;
}

Result<std::size_t> read(const Handle& file, std::span<char> buffer) {
  // Only EINTR is retried. A short count is returned as it is, and 0 means end of file or an empty
  // buffer.
  for (;;) {
    const ssize_t n = ::read(file.native(), buffer.data(), buffer.size());
    // OsError is constructible from an integer, so the value is placed explicitly.
    if (n >= 0) return Result<std::size_t>(boost::system::in_place_value, static_cast<std::size_t>(n));
    if (errno != EINTR) return OsError::last();
  }
}

Result<std::uint64_t> seek(const Handle& file, std::int64_t offset, SeekFrom from) {
  // Starts at SEEK_SET so that a SeekFrom value outside the three cases still seeks from the
  // start.
  int whence = SEEK_SET;
  switch (from) {
    case SeekFrom::Start:
      whence = SEEK_SET;
      break;
    case SeekFrom::Current:
      whence = SEEK_CUR;
      break;
    case SeekFrom::End:
      whence = SEEK_END;
      break;
  }
  // The result is the new offset from the start of the file. For example, End with -10 on a
  // 100-byte file gives 90.
  const off_t at = ::lseek(file.native(), static_cast<off_t>(offset), whence);
  if (at < 0) return OsError::last();
  return Result<std::uint64_t>(boost::system::in_place_value, static_cast<std::uint64_t>(at));
}

Result<Handle> open_for_append(const std::filesystem::path& path) {
  // With O_APPEND, every write goes to the current end of the file, whatever the offset. A new
  // file gets mode 0644 before the umask applies.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return OsError::last();
  return Handle(fd);
}

Result<Handle> create_truncate(const std::filesystem::path& path) {
  // O_TRUNC empties an existing file to zero bytes before the first write.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return OsError::last();
  return Handle(fd);
}

Result<void> write_all(const Handle& file, std::span<const char> bytes) {
  // Partial writes are resumed. For example, 4096 of 10000 bytes written leaves a 5904-byte
  // subspan for the next pass.
  while (!bytes.empty()) {
    const ssize_t n = ::write(file.native(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return OsError::last();
    // A write that makes no progress is reported as EIO rather than looping forever.
    if (n == 0) return OsError(EIO);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> flush(const Handle& file) {
  // fdatasync pushes the data, and the metadata needed to read it back, to storage.
  if (::fdatasync(file.native()) != 0) return OsError::last();
  return {};
}

Result<void> replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // rename swaps an existing `to` in one step. Both paths must be on the same filesystem, or it
  // fails with EXDEV.
  if (::rename(from.c_str(), to.c_str()) != 0) return OsError::last();
  return {};
}

bool is_link(const std::filesystem::path& path) {
  struct stat st {};
  // lstat does not follow the link. Any failure, such as a missing path, gives false.
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Result<std::vector<FolderEntry>> list_entries(const std::filesystem::path& folder) {
  using std::filesystem::file_type;
  std::vector<FolderEntry> entries;
  std::error_code ec;
  // A construction or increment error ends the loop, and `ec` is checked after it.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code status_ec;
    // symlink_status reports a link as Link rather than as the kind of its target.
    const file_type type = it->symlink_status(status_ec).type();
    if (status_ec) continue;  // gone since it was listed
    const EntryKind kind = type == file_type::regular     ? EntryKind::File
                           : type == file_type::directory ? EntryKind::Folder
                           : type == file_type::symlink   ? EntryKind::Link
                                                          : EntryKind::Other;
    entries.push_back({it->path().filename(), kind});
  }
  // A missing folder gives the entries gathered so far, which is an empty list when it never
  // existed.
  if (ec == std::errc::no_such_file_or_directory) return entries;
  if (ec) return OsError(ec);
  return entries;
}

Result<void> remove_empty_folder(const std::filesystem::path& dir) {
  // rmdir fails with ENOTEMPTY while the folder still has entries.
  if (::rmdir(dir.c_str()) != 0) return OsError::last();
  return {};
}

Result<void> remove(const std::filesystem::path& path) {
  // An already missing file counts as removed, so repeated calls succeed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return OsError::last();
  return {};
}

Result<bool> rename_unless_taken(const std::filesystem::path& from, const std::filesystem::path& to) {
  // RENAME_NOREPLACE makes the existence check and the rename a single atomic step.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return Result<bool>(boost::system::in_place_value, true);
  }
  // false means `to` already existed and nothing was moved.
  if (errno == EEXIST) return Result<bool>(boost::system::in_place_value, false);
  return OsError::last();
}

Result<void> create_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  // Missing parents are created too, and a folder that already exists is not an error.
  std::filesystem::create_directories(dir, ec);
  if (ec) return OsError(ec);
  return {};
}

}  // namespace platform::file
