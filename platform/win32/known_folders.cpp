// Known folders on Windows: the shell's known-folder API and the module file name.
#include "platform/known_folders.h"

#include "wide_text.h"

#include <windows.h>

// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>

#include <string>

namespace platform::known_folders {
namespace {

// The shell's string is freed on both paths, as it may be set even on failure; HRESULT_CODE keeps
// the low 16 bits, the Win32 error inside the HRESULT.
Result<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
  if (FAILED(hr)) {
    CoTaskMemFree(raw);
    return OsError(static_cast<int>(HRESULT_CODE(hr)));
  }
  std::filesystem::path p(raw);
  CoTaskMemFree(raw);
  return p;
}

}  // namespace

Result<std::filesystem::path> local_app_data() {
  return known_folder(FOLDERID_LocalAppData);
}

Result<std::filesystem::path> executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  // A truncated name makes GetModuleFileNameW return the full buffer size, so only n below it
  // means the name fit; the buffer doubles, 260 to 520 to 1040, until then.
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return OsError::last();
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::filesystem::path> executable_dir() {
  auto exe = executable_path();
  if (!exe) return exe.error();
  return exe->parent_path();
}

Result<std::filesystem::path> program_files() {
  return std::filesystem::path(L"C:\\Program Files");
}

std::optional<std::string> environment_variable(std::string_view name) {
  const std::wstring wide_name(name.begin(), name.end());  // variable names are ASCII
  std::wstring value(256, L'\0');
  for (;;) {
    // Cleared first so an existing but empty variable, which also returns 0, yields an empty
    // string instead of nullopt.
    SetLastError(ERROR_SUCCESS);
    const DWORD n =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // A 300-character value returns 301 into the 256 slots; after resizing to 301 the next call
    // returns 300 and the loop ends.
    if (n < value.size()) {
      value.resize(n);
      break;
    }
    value.resize(n);  // n counts the terminating NUL when the buffer is too small
  }
  // Sized by a first call with no output; WC_ERR_INVALID_CHARS makes unpaired surrogates fail,
  // giving nullopt.
  const int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(),
                                        static_cast<int>(value.size()), nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(), static_cast<int>(value.size()), out.data(),
                      bytes, nullptr, nullptr);
  return out;
}

std::filesystem::path path_from_utf8(std::string_view text) {
  // A u8string makes the bytes read as UTF-8, not the active code page.
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  return win32::narrow(path.native());
}

}  // namespace platform::known_folders
