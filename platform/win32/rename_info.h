// The rename that replaces a file in one step even while others hold it open (with delete
// sharing): SetFileInformationByHandle's FileRenameInfoEx class, declared here from its
// documented ABI because MinGW-w64's headers offer it only for some _WIN32_WINNT values. Only
// the win32 sources use it.
#pragma once

#include <windows.h>

#include <cstddef>

namespace platform::win32 {

// FILE_INFO_BY_HANDLE_CLASS's FileRenameInfoEx (Windows 10 1607 and later).
inline constexpr auto file_rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// FILE_RENAME_FLAG_REPLACE_IF_EXISTS and FILE_RENAME_FLAG_POSIX_SEMANTICS: an existing target
// is replaced, and handles open on it keep the old file while the name moves on to the new one.
inline constexpr DWORD rename_flag_replace_if_exists = 0x1;
inline constexpr DWORD rename_flag_posix_semantics = 0x2;

// FILE_RENAME_INFO as FileRenameInfoEx reads it: the flags where FileRenameInfo has its
// ReplaceIfExists byte, then the new name's length in bytes and its UTF-16 units (no NUL
// needed), which the call takes as a path of the caller's form.
struct RenameInfo {
  DWORD flags;
  HANDLE root_directory;  // null: the name is a whole path
  DWORD file_name_length;
  WCHAR file_name[1];
};
static_assert(offsetof(RenameInfo, root_directory) == 8);
static_assert(offsetof(RenameInfo, file_name_length) == 16);
static_assert(offsetof(RenameInfo, file_name) == 20);
static_assert(sizeof(RenameInfo) == 24);

}  // namespace platform::win32
