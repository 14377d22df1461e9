// The registry: opening keys under HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER, reading values with
// their types kept, creating keys and writing text values. On Windows these are the Reg*W calls
// in the 64-bit view; here they read and write Wine's text hives (system.reg, user.reg) in the
// Wine prefix.
#pragma once

#include "platform/os_error.h"

#include <boost/nowide/utf/utf.hpp>

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::registry {

enum class Hive { LocalMachine, CurrentUser };

// The REG_* type codes this layer names; any other code is kept as read.
inline constexpr std::uint32_t type_sz = 1;
inline constexpr std::uint32_t type_expand_sz = 2;
inline constexpr std::uint32_t type_binary = 3;
inline constexpr std::uint32_t type_dword = 4;
inline constexpr std::uint32_t type_multi_sz = 7;

// A value as RegQueryValueExW returns it: text types are UTF-16LE with their NULs.
struct Value {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};

// The text of a REG_SZ, REG_EXPAND_SZ (not expanded) or REG_MULTI_SZ value, as UTF-8: invalid
// UTF-16 becomes U+FFFD, trailing NULs are dropped and, in a REG_MULTI_SZ, the NULs between its
// strings become line feeds. Nullopt for every other type.
[[nodiscard]] inline std::optional<std::string> text_of(const Value& value) {
  if (value.type != type_sz && value.type != type_expand_sz && value.type != type_multi_sz)
    return std::nullopt;
  std::u16string units(value.data.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(value.data[2 * i] | (value.data[2 * i + 1] << 8));
  }
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  if (value.type == type_multi_sz) {
    for (auto& u : units) {
      if (u == u'\0') u = u'\n';
    }
  }
  // Each unpaired surrogate becomes one U+FFFD on its own, never taking the unit after it.
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    boost::nowide::utf::utf_traits<char>::encode(c, std::back_inserter(out));
  }
  return out;
}

// An open key; closed when it goes away. Paths use backslashes ("SOFTWARE\Valve\Steam"); key and
// value names compare without regard to case. Not shared between threads.
class Key {
 public:
  Key(Key&&) noexcept;
  Key& operator=(Key&&) noexcept;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key();

  // Opens an existing key for reading (KEY_READ). A missing key fails with the system's
  // "file not found" error.
  [[nodiscard]] static Result<Key> open(Hive hive, std::string_view path);
  // Opens a key for reading and writing, creating it and its missing parents
  // (RegCreateKeyExW with KEY_ALL_ACCESS).
  [[nodiscard]] static Result<Key> create(Hive hive, std::string_view path);

  // The value named `name` ("" for the key's default value); nullopt when it does not exist.
  [[nodiscard]] Result<std::optional<Value>> query(std::string_view name) const;
  // Writes `name` as REG_SZ: the UTF-16LE text and one terminating NUL. Only for a created key.
  [[nodiscard]] Result<void> set_string(std::string_view name, std::string_view text);

 private:
  struct State;
  explicit Key(std::unique_ptr<State> state);
  std::unique_ptr<State> m_state;
};

}  // namespace platform::registry
