// Extended-length forms of long paths for the wide Win32 calls.
#include "long_path.h"

#include <windows.h>

#include <string_view>

namespace platform::win32 {

std::wstring long_form(const std::filesystem::path& path) {
  const std::wstring& given = path.native();
  const std::wstring_view text = given;
  if (text.starts_with(LR"(\\?\)") || text.starts_with(LR"(\\.\)")) return given;
  std::wstring full(given.size() + MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    // No full form (an empty path, a name too long even for it): the call itself reports it.
    if (n == 0) return given;
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);  // n counts the terminating NUL when the buffer is too small
  }
  if (full.size() < long_path_from) return given;
  const std::wstring_view resolved = full;
  if (resolved.starts_with(LR"(\\?\)") || resolved.starts_with(LR"(\\.\)")) return full;
  if (resolved.starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + full.substr(2);
  return LR"(\\?\)" + full;
}

}  // namespace platform::win32
