// Minisign signatures of self-update packages: the public key and signature files as published
// (each as base64 of the whole file), Ed25519 over the package or over its BLAKE2b-512 digest,
// the key id and the signed trusted comment.
#pragma once

#include "shell/error.h"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace shell::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id;
  std::array<std::uint8_t, 32> key;
};

// Fails when the text is not the base64 of a minisign public-key file.
[[nodiscard]] Result<PublicKey> decode_public_key(std::string_view base64_file);

// Succeeds only when `signature` (base64 of a minisign signature file) was made by `key` over
// exactly `data` and its trusted comment is the one that was signed. Fails with a text that
// says which of these did not hold.
[[nodiscard]] Result<void> verify_signature(const PublicKey& key, std::string_view signature,
                                            std::span<const std::uint8_t> data);

}  // namespace shell::updater
