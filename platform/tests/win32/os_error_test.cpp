// Win32 error texts reach callers in UTF-8: this program runs under a Spanish locale
// (LC_ALL=es_ES.UTF-8, which wine reads), whose texts leave ASCII.
#include "platform/os_error.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

namespace {

// FormatMessageW's text for `code` in UTF-8, without the line break it ends with.
std::string format_message(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring wide(text, n);
  LocalFree(text);
  while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' '))
    wide.pop_back();
  std::string out(static_cast<std::size_t>(wide.size() * 3), '\0');
  out.resize(static_cast<std::size_t>(WideCharToMultiByte(CP_UTF8, 0, wide.data(),
                                                          static_cast<int>(wide.size()), out.data(),
                                                          static_cast<int>(out.size()), nullptr, nullptr)));
  return out;
}

TEST(OsError, Win32TextsAreFormatMessageWsInUtf8HoweverTheErrorArrives) {
  const std::string sharing = format_message(ERROR_SHARING_VIOLATION);
  ASSERT_TRUE(std::any_of(sharing.begin(), sharing.end(), [](char c) { return (c & 0x80) != 0; }))
      << "\"" << sharing << "\" is ASCII: the case shows nothing without the Spanish locale";
  for (DWORD code : {ERROR_SHARING_VIOLATION, ERROR_ACCESS_DENIED, ERROR_DISK_FULL, ERROR_FILE_NOT_FOUND}) {
    SCOPED_TRACE(code);
    const std::string expected = format_message(code);
    // The standard library's own text of a system_category code is in the ANSI code page.
    EXPECT_EQ(platform::OsError(std::error_code(static_cast<int>(code), std::system_category())).message(),
              expected);
    EXPECT_EQ(platform::OsError(static_cast<int>(code)).message(), expected);
    SetLastError(code);
    EXPECT_EQ(platform::OsError::last().text(), expected + " (os error " + std::to_string(code) + ")");
  }
  // An errno keeps the C library's text.
  EXPECT_EQ(platform::OsError(std::make_error_code(std::errc::no_such_file_or_directory)).message(),
            std::generic_category().message(ENOENT));
}

}  // namespace
