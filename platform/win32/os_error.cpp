// OS error texts from FormatMessageW, converted to UTF-8.
#include "platform/os_error.h"

#include <windows.h>

#include <stdexcept>

namespace platform {

OsError::OsError(int code) : m_code(code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n == 0 || text == nullptr) {
    m_message = "Unknown error";
    return;
  }
  DWORD len = n;
  while (len > 0 && (text[len - 1] == L'\r' || text[len - 1] == L'\n' || text[len - 1] == L' ')) --len;
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  m_message.resize(static_cast<std::size_t>(bytes));
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(len), m_message.data(), bytes, nullptr, nullptr);
  LocalFree(text);
}

OsError OsError::last() { return OsError(static_cast<int>(GetLastError())); }

std::string OsError::text() const { return m_message + " (os error " + std::to_string(m_code) + ")"; }

void throw_exception_from_error(const OsError& e, const boost::source_location&) {
  throw std::runtime_error(e.text());
}

}  // namespace platform
