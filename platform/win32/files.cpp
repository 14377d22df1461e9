// Whole-file reads and writes with CreateFileW/ReadFile/WriteFile and MoveFileExW.
#include "platform/files.h"

#include <windows.h>

#include <algorithm>

namespace platform::files {
namespace {

// Owns one Win32 handle for a call; copying is deleted so only one destructor closes it, and a
// failed CreateFileW result stays INVALID_HANDLE_VALUE and is never closed.
class Handle {
 public:
  explicit Handle(HANDLE h) : m_h(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (m_h != INVALID_HANDLE_VALUE) CloseHandle(m_h);
  }
  [[nodiscard]] HANDLE get() const { return m_h; }

 private:
  HANDLE m_h;
};

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  // Full sharing lets other processes write, rename or delete the file while it is read here.
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return OsError::last();
  std::string out;
  char buf[65536];
  // Reads 64 KiB at a time until ReadFile reports zero bytes, which marks end of file on this
  // synchronous handle.
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) return OsError::last();
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  // CREATE_ALWAYS creates the file or truncates an existing one; share mode 0 keeps every other
  // opener out until the handle closes.
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return OsError::last();
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    // WriteFile takes a DWORD count, so each call writes at most 1 GiB: a 3 GiB view takes three
    // calls.
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    if (!WriteFile(file.get(), bytes.data() + done, chunk, &n, nullptr)) return OsError::last();
    done += n;
  }
  return {};
}

Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return OsError::last();
  return {};
}

Result<void> create_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return OsError(ec.value(), ec.message());
  return {};
}

}  // namespace platform::files
