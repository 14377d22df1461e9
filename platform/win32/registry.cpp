// The registry on Windows: RegOpenKeyExW / RegCreateKeyExW in the 64-bit view, RegQueryValueExW
// (which, unlike RegGetValueW, leaves REG_EXPAND_SZ unexpanded) and RegSetValueExW.
#include "platform/registry.h"

#include <windows.h>

namespace platform::registry {
namespace {

// The same two-pass UTF-8 to UTF-16 conversion as win32::widen: size first, then convert; empty
// text returns early.
std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// Every hive but LocalMachine maps to HKEY_CURRENT_USER.
HKEY root_of(Hive hive) {
  return hive == Hive::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

}  // namespace

// Owns one open HKEY and closes it once when the Key goes.
struct Key::State {
  HKEY key;

  explicit State(HKEY k) : key(k) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { RegCloseKey(key); }
};

Key::Key(std::unique_ptr<State> state) : m_state(std::move(state)) {}
Key::Key(Key&&) noexcept = default;
Key& Key::operator=(Key&&) noexcept = default;
Key::~Key() = default;

Result<Key> Key::open(Hive hive, std::string_view path) {
  HKEY key = nullptr;
  const LSTATUS rc = RegOpenKeyExW(root_of(hive), widen(path).c_str(), 0, KEY_READ, &key);
  // The registry calls return their error code rather than setting the last error, so rc itself
  // becomes the OsError.
  if (rc != ERROR_SUCCESS) return OsError(static_cast<int>(rc));
  return Key(std::make_unique<State>(key));
}

Result<Key> Key::create(Hive hive, std::string_view path) {
  HKEY key = nullptr;
  // Opens the key if it exists and otherwise creates it with any missing parents, with full access
  // and kept across restarts.
  const LSTATUS rc = RegCreateKeyExW(root_of(hive), widen(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return OsError(static_cast<int>(rc));
  return Key(std::make_unique<State>(key));
}

Result<std::optional<Value>> Key::query(std::string_view name) const {
  const std::wstring wide = widen(name);
  Value value;
  value.data.resize(2048);
  // Starts at 2048 bytes; on ERROR_MORE_DATA `size` holds the bytes needed, so the buffer grows
  // and the query repeats. A missing value is an empty optional, not an error.
  for (;;) {
    DWORD type = 0;
    auto size = static_cast<DWORD>(value.data.size());
    const LSTATUS rc = RegQueryValueExW(m_state->key, wide.c_str(), nullptr, &type, value.data.data(), &size);
    if (rc == ERROR_MORE_DATA) {
      value.data.resize(size);
      continue;
    }
    if (rc == ERROR_FILE_NOT_FOUND) return std::optional<Value>{};
    if (rc != ERROR_SUCCESS) return OsError(static_cast<int>(rc));
    value.type = type;
    // Data and type stay raw: a string value keeps its UTF-16 bytes as stored.
    value.data.resize(size);
    return std::optional<Value>{std::move(value)};
  }
}

Result<void> Key::set_string(std::string_view name, std::string_view text) {
  const std::wstring data = widen(text);
  // The size counts the terminating NUL: "abc" is (3 + 1) * 2 = 8 bytes, and empty text writes
  // just the 2-byte NUL.
  const auto bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
  const LSTATUS rc = RegSetValueExW(m_state->key, widen(name).c_str(), 0, REG_SZ,
                                    reinterpret_cast<const BYTE*>(data.c_str()), bytes);
  if (rc != ERROR_SUCCESS) return OsError(static_cast<int>(rc));
  return {};
}

}  // namespace platform::registry
