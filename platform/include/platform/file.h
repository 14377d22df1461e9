// Files the launcher reads and replaces while other programs may hold them: one owner of an open
// file, a shared reader, an appender (the log a child's output goes to), a writer that reports
// the OS error of every failed write, a replace in one step, a whole small file replaced through
// a flushed temporary sibling, and whether a folder entry is a link to elsewhere (a symbolic link
// or, on Windows, a junction).
#pragma once

#include "platform/os_error.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace platform::file {

#if defined(_WIN32)
using NativeHandle = void*;  // HANDLE
#else
using NativeHandle = int;  // file descriptor
#endif

// Whether the file system treats names that differ only in letter case as one name.
#if defined(_WIN32)
inline constexpr bool names_ignore_case = true;
#else
inline constexpr bool names_ignore_case = false;
#endif

// An open file, closed when its owner goes away. It is never inherited by children except as a
// standard stream given to process::spawn().
class Handle {
 public:
  explicit Handle(NativeHandle handle) : m_handle(handle) {}
  Handle(Handle&& other) noexcept;
  Handle& operator=(Handle&& other) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle();
  [[nodiscard]] NativeHandle native() const { return m_handle; }
  // A second handle to the same open file (same offset and append mode).
  [[nodiscard]] Result<Handle> duplicate() const;

 private:
  NativeHandle m_handle;
};

// Opens a regular file for reading without keeping others from reading, writing, renaming or
// deleting it. A folder is an error (EISDIR here), never an empty file.
[[nodiscard]] Result<Handle> open_read_shared(const std::filesystem::path& path);

// Reads up to `buffer.size()` bytes; 0 at the end of the file. Interrupted reads are retried.
[[nodiscard]] Result<std::size_t> read(const Handle& file, std::span<char> buffer);

// Where a seek counts from.
enum class SeekFrom { Start, Current, End };

// Moves the file's position by `offset` from `from`; gives the new position from the start.
[[nodiscard]] Result<std::uint64_t> seek(const Handle& file, std::int64_t offset, SeekFrom from);

// Opens `path` for appending, creating it when absent; never truncates.
[[nodiscard]] Result<Handle> open_for_append(const std::filesystem::path& path);

// Creates `path` for writing, or empties it when it exists.
[[nodiscard]] Result<Handle> create_truncate(const std::filesystem::path& path);

// Writes all of `bytes`; a write that accepts nothing is an error.
[[nodiscard]] Result<void> write_all(const Handle& file, std::span<const char> bytes);

// Makes what was written through `file` reach the disk (fdatasync, FlushFileBuffers).
[[nodiscard]] Result<void> flush(const Handle& file);

// A sibling of `target` named "<file name>.<process id>-<n><suffix>": no other call in this or
// another running process gets the same name.
[[nodiscard]] std::filesystem::path unique_sibling(const std::filesystem::path& target,
                                                   std::string_view suffix);

// Puts `from` in the place of `to` in one step: `to` names either its old file or the new one
// throughout. Fails when `to` is a folder. Readers of the old file keep reading it. On Windows a
// target that others hold open is renamed aside first, so for that instant `to` names nothing;
// one held without delete sharing stays in place and fails with "<to> is in use by another
// program".
[[nodiscard]] Result<void> replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The step of replace_whole that failed: writing the temporary sibling (create, write, flush)
// or putting it in the place of the target.
enum class ReplaceStep { WriteTemporary, Rename };

// A failed replace_whole: the OS error, and the step that met it.
struct ReplaceError : OsError {
  ReplaceStep step = ReplaceStep::WriteTemporary;
};

// Replaces the whole of `path` with `bytes`: written to a unique temporary sibling, flushed,
// then put in its place, so that `path` holds the old content or the new one throughout, also
// after a power cut, and two writers never share the temporary file. The folder must exist.
// On failure (`path` is a folder, the disk is full) `path` is as it was and the temporary file
// is gone.
[[nodiscard]] boost::system::result<void, ReplaceError> replace_whole(const std::filesystem::path& path,
                                                                      std::string_view bytes);

// Whether the entry itself (not what it points to) is a symbolic link or another name surrogate
// (a Windows junction). False when it cannot be examined.
[[nodiscard]] bool is_link(const std::filesystem::path& path);

// The whole file, read through open_read_shared.
[[nodiscard]] inline Result<std::string> read_whole(const std::filesystem::path& path) {
  auto file = open_read_shared(path);
  if (!file) return file.error();
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = read(*file, buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// Creates or empties `path` and writes `bytes`; a failure part-way leaves what was written.
[[nodiscard]] inline Result<void> write_whole(const std::filesystem::path& path, std::string_view bytes) {
  auto file = create_truncate(path);
  if (!file) return file.error();
  return write_all(*file, bytes);
}

// Creates `dir` and its missing parents; an existing folder is no error.
[[nodiscard]] inline Result<void> create_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return OsError(ec);
  return {};
}

}  // namespace platform::file
