// SHA-256 of a file's content, and of bytes as they stream past, as the 64 lower-case
// hexadecimal characters the client manifest publishes.
#pragma once

#include "src/error.h"

#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace app_lib::hash {

// One running SHA-256 computation (OpenSSL EVP).
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(std::span<const char> bytes);
  // The digest in lower-case hexadecimal; the computation then starts again from empty input.
  [[nodiscard]] std::string finish();

 private:
  struct Context;
  std::unique_ptr<Context> m_context;
};

// A Sha256 fed by one thread and computed on a thread of its own, so that hashing overlaps the
// caller's work (receiving and writing a download). At most 8 MiB wait between the two; update()
// blocks while they do. Use from one thread.
class BackgroundSha256 {
 public:
  BackgroundSha256();
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;
  ~BackgroundSha256();

  // Copies `bytes`.
  void update(std::span<const char> bytes);
  // The digest of everything given since the last finish(); then starts again from empty input.
  [[nodiscard]] std::string finish();

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

// Reads the whole file in blocks of 64 KiB (others may read, write or delete it meanwhile). A
// file that cannot be opened or read, or a folder, is Io; nothing is retried.
[[nodiscard]] Result<std::string> sha256_file(const std::filesystem::path& path);

}  // namespace app_lib::hash
