// Minisign verification with libsodium.
#include "updater_signature.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace shell::updater {
namespace {

// Everything after this prefix on the third line of a signature file is the trusted comment whose
// bytes the global signature covers.
constexpr std::string_view trusted_prefix = "trusted comment: ";

// The buffer is sized generously from the text length, for example 8 characters get room for 9
// bytes when at most 6 can come out. Line breaks are skipped, and any stopping point short of the
// end of the text counts as failure, so trailing junk is refused rather than ignored.
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), "\r\n", &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The lines of a minisign file; a final line break and carriage returns do not count.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The bytes are read from last to first, so an id stored as 01 02 03 04 05 06 07 08 prints as
// "0807060504030201".
std::string key_id_text(std::span<const std::uint8_t, 8> id) {
  // Shown as minisign shows it: the little-endian number in upper-case hex.
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out += hex[*it >> 4];
    out += hex[*it & 0xF];
  }
  return out;
}

bool ed25519_ok(std::span<const std::uint8_t> sig, std::span<const std::uint8_t> message,
                const PublicKey& key) {
  return crypto_sign_verify_detached(sig.data(), message.data(), message.size(), key.key.data()) == 0;
}

}  // namespace

// The 42 decoded bytes split into a two-byte algorithm tag, an 8-byte key id and the 32-byte
// Ed25519 key. Nothing else is kept from the file, and the untrusted comment is only checked for
// its prefix.
Result<PublicKey> decode_public_key(std::string_view base64_file) {
  const auto fail = [](std::string_view why) {
    return Error("the update public key is not a minisign public key: " + std::string(why));
  };
  // sodium_init may run on every call because libsodium reports an earlier initialisation as
  // success, and only a negative result stops the function.
  if (sodium_init() < 0) return Error("libsodium could not be initialised");
  auto file = from_base64(base64_file);
  if (!file) return fail("not base64");
  const auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment: ")) return fail("expected two lines");
  auto raw = from_base64(lines[1]);
  if (!raw || raw->size() != 42) return fail("the key line is not 42 bytes of base64");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return fail("not an Ed25519 key");
  PublicKey key{};
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

// The checks run from cheap to costly: file shape, algorithm tag, key id, then the package
// signature, and last the global signature over the trusted comment. The first one that fails
// decides the error text.
Result<void> verify_signature(const PublicKey& key, std::string_view signature,
                              std::span<const std::uint8_t> data) {
  const auto fail = [](std::string_view why) {
    return Error("the update signature is not a minisign signature: " + std::string(why));
  };
  if (sodium_init() < 0) return Error("libsodium could not be initialised");
  auto file = from_base64(signature);
  if (!file) return fail("not base64");
  const auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment: ") ||
      !lines[2].starts_with(trusted_prefix))
    return fail("expected four lines with an untrusted and a trusted comment");
  auto sig = from_base64(lines[1]);
  // 74 bytes are the two-byte tag, the 8-byte key id and the 64-byte Ed25519 signature.
  if (!sig || sig->size() != 74) return fail("the signature line is not 74 bytes of base64");
  auto global = from_base64(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES)
    return fail("the comment signature is not 64 bytes of base64");

  // An "ED" tag means the package was signed through its BLAKE2b digest, and "Ed" means it was
  // signed directly. Any other tag is refused before the key id is read.
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  if (!prehashed && !((*sig)[0] == 'E' && (*sig)[1] == 'd')) return fail("unknown signature algorithm");
  const std::span<const std::uint8_t, 8> signed_by(sig->data() + 2, 8);
  // A key id mismatch is reported with both ids before any cryptography runs, so a package signed
  // with a different key is named as such rather than as a bad signature.
  if (!std::equal(signed_by.begin(), signed_by.end(), key.key_id.begin())) {
    return Error("the update was signed with key " + key_id_text(signed_by) + ", not with the update key " +
                 key_id_text(key.key_id));
  }
  const std::span<const std::uint8_t> package_sig(sig->data() + 10, crypto_sign_BYTES);

  bool valid = false;
  if (prehashed) {
    // The digest uses the largest generic-hash size and no key, which gives the 64-byte BLAKE2b
    // output that a prehashed signature covers.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    valid = ed25519_ok(package_sig, digest, key);
  } else {
    valid = ed25519_ok(package_sig, data, key);
  }
  if (!valid) return Error("the update signature does not match the downloaded package");

  // The trusted comment is signed together with the package signature.
  const std::string_view comment = lines[2].substr(trusted_prefix.size());
  // The global signature covers the 64 package-signature bytes followed by the comment text, so
  // changing either the comment or the package signature breaks it.
  std::vector<std::uint8_t> signed_comment(package_sig.begin(), package_sig.end());
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (!ed25519_ok(*global, signed_comment, key))
    return Error("the trusted comment of the update signature does not verify");
  return {};
}

}  // namespace shell::updater
