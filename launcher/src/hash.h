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

// Reads the whole file in blocks of 64 KiB (others may read, write or delete it meanwhile). A
// file that cannot be opened or read, or a folder, is Io; nothing is retried.
[[nodiscard]] Result<std::string> sha256_file(const std::filesystem::path& path);

}  // namespace app_lib::hash
