// Files on Windows: CreateFileW with full sharing, ReadFile/WriteFile, FlushFileBuffers, the
// one-step rename with POSIX semantics and MoveFileExW as its fallback, FindFirstFileExW,
// RemoveDirectoryW, and the reparse tag of an entry for links and junctions. Every path goes
// through long_form.
#include "platform/file.h"

#include "platform/known_folders.h"

#include "../shared/replace_siblings.h"
#include "long_path.h"
#include "rename_info.h"
#include "replace_steps.h"

#include <windows.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::file {

using win32::long_form;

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
  HANDLE h = CreateFileW(long_form(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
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
  HANDLE h = CreateFileW(long_form(path).c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return OsError::last();
  return Handle(h);
}

Result<Handle> create_truncate(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(long_form(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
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

Result<void> replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (win32::replace_in_one_step(from, to)) return {};
  return win32::replace_moving_aside(from, to, {});
}

bool is_link(const std::filesystem::path& path) {
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW(long_form(path).c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) return false;
  FindClose(h);
  return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         IsReparseTagNameSurrogate(data.dwReserved0);
}

Result<std::vector<FolderEntry>> list_entries(const std::filesystem::path& folder) {
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileExW(long_form(folder / L"*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                              nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::vector<FolderEntry>{};
    return OsError(static_cast<int>(error));
  }
  const std::unique_ptr<void, decltype(&FindClose)> search(h, &FindClose);
  std::vector<FolderEntry> entries;
  do {
    const std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    const bool is_surrogate = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                              IsReparseTagNameSurrogate(data.dwReserved0);
    const EntryKind kind = is_surrogate                                         ? EntryKind::Link
                           : (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::Folder
                                                                                : EntryKind::File;
    entries.push_back({std::filesystem::path(name), kind});
  } while (FindNextFileW(h, &data));
  if (GetLastError() != ERROR_NO_MORE_FILES) return OsError::last();
  return entries;
}

Result<void> remove_empty_folder(const std::filesystem::path& dir) {
  if (!RemoveDirectoryW(long_form(dir).c_str())) return OsError::last();
  return {};
}

Result<void> remove(const std::filesystem::path& path) {
  if (DeleteFileW(long_form(path).c_str())) return {};
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
  return OsError(static_cast<int>(error));
}

Result<bool> rename_unless_taken(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (MoveFileExW(long_form(from).c_str(), long_form(to).c_str(), 0)) {
    return Result<bool>(boost::system::in_place_value, true);
  }
  const DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
    return Result<bool>(boost::system::in_place_value, false);
  }
  return OsError(static_cast<int>(error));
}

Result<void> create_directories(const std::filesystem::path& dir) {
  const std::wstring name = long_form(dir);
  if (CreateDirectoryW(name.c_str(), nullptr)) return {};
  const DWORD error = GetLastError();
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
  const std::filesystem::path parent = dir.parent_path();
  if (error != ERROR_PATH_NOT_FOUND || parent.empty() || parent == dir)
    return OsError(static_cast<int>(error));
  if (auto made = file::create_directories(parent); !made) return made;
  if (!CreateDirectoryW(name.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return OsError::last();
  return {};
}

}  // namespace platform::file

namespace platform::win32 {

Result<void> replace_in_one_step(const std::filesystem::path& from, const std::filesystem::path& to) {
  HANDLE source = CreateFileW(long_form(from).c_str(), DELETE | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (source == INVALID_HANDLE_VALUE) return OsError::last();
  const file::Handle owner(source);
  const std::wstring name = long_form(to);
  const std::size_t name_bytes = name.size() * sizeof(wchar_t);
  // Zeroed, so the name ends with a NUL, and aligned for the structure's handle field.
  std::vector<std::uint64_t> buffer((offsetof(RenameInfo, file_name) + name_bytes + sizeof(wchar_t) + 7) / 8);
  RenameInfo header{};
  header.flags = rename_flag_replace_if_exists | rename_flag_posix_semantics;
  header.root_directory = nullptr;
  header.file_name_length = static_cast<DWORD>(name_bytes);
  auto* bytes = reinterpret_cast<unsigned char*>(buffer.data());
  std::memcpy(bytes, &header, offsetof(RenameInfo, file_name));
  std::memcpy(bytes + offsetof(RenameInfo, file_name), name.data(), name_bytes);
  if (!SetFileInformationByHandle(source, file_rename_info_ex, buffer.data(),
                                  static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)))) {
    return OsError::last();
  }
  return {};
}

Result<void> replace_moving_aside(const std::filesystem::path& from, const std::filesystem::path& to,
                                  const std::function<void()>& between_steps) {
  const std::wstring source = long_form(from);
  const std::wstring target = long_form(to);
  if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  const DWORD error = GetLastError();
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (error != ERROR_ACCESS_DENIED || attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
    return OsError(static_cast<int>(error));
  }
  // A file open elsewhere, even with delete sharing (our readers, a running executable), cannot
  // be replaced this way, but it can be renamed: move it aside, put `from` in its place, and
  // delete the old one, which goes when its last handle closes. What a kill at each step leaves,
  // and what file::recover_interrupted_replaces makes of it:
  // - before the move aside: `to` and `from` (a ".part" or ".tmp" sibling, removed) as they were;
  // - after it: `to` empty and its old file as ".replaced", put back, as this replace never
  //   finished;
  // - after the move in: the new file at `to` and the old one as ".replaced", which is removed
  //   (or renamed ".superseded" while it is loaded);
  // - after the old file was discarded: nothing, or the ".superseded" old file, which is only
  //   ever removed, so that a name emptied later (a prune) never gets the old file back.
  const std::filesystem::path aside = file::unique_sibling(to, file::moved_aside_suffix);
  const std::wstring aside_name = long_form(aside);
  if (!MoveFileExW(target.c_str(), aside_name.c_str(), 0)) {
    const DWORD held = GetLastError();
    if (held == ERROR_SHARING_VIOLATION) {
      return OsError(static_cast<int>(held),
                     known_folders::path_to_utf8(to) + " is in use by another program");
    }
    return OsError(static_cast<int>(held));
  }
  if (between_steps) between_steps();
  if (!MoveFileExW(source.c_str(), target.c_str(), 0)) {
    const OsError failed = OsError::last();
    if (!MoveFileExW(aside_name.c_str(), target.c_str(), 0)) {
      const OsError kept = OsError::last();
      return OsError(failed.code(), failed.message() + " (the old file is kept as " +
                                        known_folders::path_to_utf8(aside) + ": " + kept.text() + ")");
    }
    return failed;
  }
  file::discard_moved_aside(aside, to);
  return {};
}

}  // namespace platform::win32
