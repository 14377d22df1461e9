// UTF-8 <-> UTF-16 for the wide Win32 calls, and the system's text for an error code. Only the
// win32 sources use it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::win32 {

[[nodiscard]] std::wstring widen(std::string_view utf8);
[[nodiscard]] std::string narrow(std::wstring_view utf16);

// FormatMessageW's text for `code` (a system error or an HRESULT) without the trailing line
// break; nullopt when the system has none.
[[nodiscard]] std::optional<std::string> system_message(std::uint32_t code);

}  // namespace platform::win32
