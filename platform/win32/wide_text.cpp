// Text conversions and system messages for the win32 layer.
#include "wide_text.h"

#include <windows.h>

namespace platform::win32 {

// The first call with no buffer returns the UTF-16 length and the second fills a string of that
// size; the length is given, so no NUL is read or written, and empty text returns early because a
// zero length makes the call fail.
std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// The same two passes in the other direction, for UTF-8 out.
std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::optional<std::string> system_message(std::uint32_t code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // FormatMessageW allocated `text`; n counts its characters without the NUL.
  if (n == 0 || text == nullptr) return std::nullopt;
  std::wstring_view message(text, n);
  // "Access is denied.\r\n" becomes "Access is denied.".
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ' ||
                              message.back() == L'\t')) {
    message.remove_suffix(1);
  }
  // Converted before LocalFree because `message` views the system's buffer.
  std::string out = narrow(message);
  LocalFree(text);
  return out;
}

}  // namespace platform::win32
