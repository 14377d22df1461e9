// Files the launcher reads and replaces while other programs may hold them: a shared reader, a
// writer that reports the OS error of every failed write, a replace in one step, and whether a
// folder entry is a link to elsewhere (a symbolic link or, on Windows, a junction).
#pragma once

#include "platform/os_error.h"

#include <cstddef>
#include <filesystem>
#include <span>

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

// An open file, closed when its owner goes away.
class Handle {
 public:
  explicit Handle(NativeHandle handle) : m_handle(handle) {}
  Handle(Handle&& other) noexcept;
  Handle& operator=(Handle&& other) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle();
  [[nodiscard]] NativeHandle native() const { return m_handle; }

 private:
  NativeHandle m_handle;
};

// Opens a regular file for reading without keeping others from reading, writing, renaming or
// deleting it. A folder is an error (EISDIR here), never an empty file.
[[nodiscard]] Result<Handle> open_read_shared(const std::filesystem::path& path);

// Reads up to `buffer.size()` bytes; 0 at the end of the file. Interrupted reads are retried.
[[nodiscard]] Result<std::size_t> read(const Handle& file, std::span<char> buffer);

// Creates `path` for writing, or empties it when it exists.
[[nodiscard]] Result<Handle> create_truncate(const std::filesystem::path& path);

// Writes all of `bytes`; a write that accepts nothing is an error.
[[nodiscard]] Result<void> write_all(const Handle& file, std::span<const char> bytes);

// Puts `from` in the place of `to` in one step: `to` names either its old file or the new one
// throughout. Fails when `to` is a folder.
[[nodiscard]] Result<void> replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether the entry itself (not what it points to) is a symbolic link or another name surrogate
// (a Windows junction). False when it cannot be examined.
[[nodiscard]] bool is_link(const std::filesystem::path& path);

}  // namespace platform::file
