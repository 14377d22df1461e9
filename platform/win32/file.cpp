// Files on Windows: CreateFileW with full sharing, ReadFile/WriteFile, FlushFileBuffers, MoveFileExW, and the
// reparse tag of an entry for links and junctions.
#include "platform/file.h"

#include "platform/known_folders.h"

#include <windows.h>

#include <atomic>
#include <string>
#include <utility>

namespace platform::file {

Handle::Handle(Handle&& other) noexcept : m_handle(std::exchange(other.m_handle, INVALID_HANDLE_VALUE)) {}

Handle& Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    if (m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
    m_handle = std::exchange(other.m_handle, INVALID_HANDLE_VALUE);
  }
  return *this;
}

Handle::~Handle() {
  if (m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
}

Result<Handle> Handle::duplicate() const {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), m_handle, GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return OsError::last();
  }
  return Handle(copy);
}

Result<Handle> open_read_shared(const std::filesystem::path& path) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder cannot be opened at all.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return OsError::last();
  return Handle(h);
}

Result<std::size_t> read(const Handle& file, std::span<char> buffer) {
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(buffer.size() > 0x40000000 ? 0x40000000 : buffer.size());
  if (!ReadFile(file.native(), buffer.data(), want, &n, nullptr)) return OsError::last();
  return Result<std::size_t>(boost::system::in_place_value, static_cast<std::size_t>(n));
}

Result<std::uint64_t> seek(const Handle& file, std::int64_t offset, SeekFrom from) {
  DWORD method = FILE_BEGIN;
  switch (from) {
    case SeekFrom::Start:
      method = FILE_BEGIN;
      break;
    case SeekFrom::Current:
      method = FILE_CURRENT;
      break;
    case SeekFrom::End:
      method = FILE_END;
      break;
  }
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  LARGE_INTEGER at;
  if (!SetFilePointerEx(file.native(), distance, &at, method)) return OsError::last();
  return Result<std::uint64_t>(boost::system::in_place_value, static_cast<std::uint64_t>(at.QuadPart));
}

Result<Handle> open_for_append(const std::filesystem::path& path) {
  HANDLE h =
      CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return OsError::last();
  return Handle(h);
}

Result<Handle> create_truncate(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return OsError::last();
  return Handle(h);
}

Result<void> write_all(const Handle& file, std::span<const char> bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(bytes.size() > 0x40000000 ? 0x40000000 : bytes.size());
    if (!WriteFile(file.native(), bytes.data(), want, &n, nullptr)) return OsError::last();
    if (n == 0) return OsError(ERROR_WRITE_FAULT);
    bytes = bytes.subspan(n);
  }
  return {};
}

Result<void> flush(const Handle& file) {
  if (!FlushFileBuffers(file.native())) return OsError::last();
  return {};
}

std::filesystem::path unique_sibling(const std::filesystem::path& target, std::string_view suffix) {
  static std::atomic<unsigned long long> next{0};
  std::filesystem::path out = target;
  out += "." + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(next++);
  out += suffix;
  return out;
}

Result<void> replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  const DWORD error = GetLastError();
  const DWORD attributes = GetFileAttributesW(to.c_str());
  if (error != ERROR_ACCESS_DENIED || attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
    return OsError(static_cast<int>(error));
  }
  // A file open elsewhere, even with delete sharing (our readers, a running executable), cannot
  // be replaced, but it can be renamed: move it aside, put `from` in its place, and delete the
  // old one, which goes when its last handle closes (a running executable's stays until then).
  const std::filesystem::path aside = unique_sibling(to, ".replaced");
  if (!MoveFileExW(to.c_str(), aside.c_str(), 0)) {
    const DWORD held = GetLastError();
    if (held == ERROR_SHARING_VIOLATION) {
      return OsError(static_cast<int>(held),
                     known_folders::path_to_utf8(to) + " is in use by another program");
    }
    return OsError(static_cast<int>(held));
  }
  if (!MoveFileExW(from.c_str(), to.c_str(), 0)) {
    const OsError failed = OsError::last();
    MoveFileExW(aside.c_str(), to.c_str(), 0);
    return failed;
  }
  DeleteFileW(aside.c_str());
  return {};
}

bool is_link(const std::filesystem::path& path) {
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW(path.c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) return false;
  FindClose(h);
  return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         IsReparseTagNameSurrogate(data.dwReserved0);
}

}  // namespace platform::file
