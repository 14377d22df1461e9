// File hashing through OpenSSL's EVP interface, one 64 KiB buffer per thread.
#include "src/hash.h"

#include "platform/file.h"

#include <openssl/evp.h>

#include <array>
#include <new>
#include <vector>

namespace app_lib::hash {
namespace {

constexpr std::size_t block_bytes = 65536;

// The algorithm, fetched once for the process.
const EVP_MD* sha256_md() {
  // This is initialised once, thread-safely; if the fetch fails, the null stays and every later
  // call throws bad_alloc.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) throw std::bad_alloc();
  return md;
}

// Each byte gives two digits, high nibble first: the byte 0xa7 becomes "a7", so 32 digest bytes
// make 64 characters.
std::string to_hex(std::span<const unsigned char> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0f];
  }
  return out;
}

}  // namespace

// Holds the OpenSSL context behind the header's pointer, freed by EVP_MD_CTX_free when the Sha256
// goes.
struct Sha256::Context {
  struct Free {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};

  // A failed allocation or init throws; finish() calls this again to restart from empty input.
  void init() {
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), sha256_md(), nullptr) != 1) throw std::bad_alloc();
  }
};

Sha256::Sha256() : m_context(std::make_unique<Context>()) {
  m_context->init();
}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::span<const char> bytes) {
  EVP_DigestUpdate(m_context->ctx.get(), bytes.data(), bytes.size());
}

std::string Sha256::finish() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(m_context->ctx.get(), digest.data(), &length);
  m_context->init();
  return to_hex(std::span(digest.data(), length));
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
  auto file = platform::file::open_read_shared(path);
  if (!file) return file.error();
  // The buffer is allocated once per thread and reused by every later call on that thread.
  thread_local std::vector<char> buffer(block_bytes);
  Sha256 sha;
  for (;;) {
    auto n = platform::file::read(*file, buffer);
    if (!n) return n.error();
    // A read of zero bytes is the end; an empty file gives the digest of empty input.
    if (*n == 0) break;
    sha.update(std::span(buffer.data(), *n));
  }
  return sha.finish();
}

}  // namespace app_lib::hash
