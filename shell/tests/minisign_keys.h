// Throw-away minisign key pairs and signatures, made with the minisign command in a test's
// folder, in the base64 forms the updater reads.
#pragma once

#include <filesystem>
#include <string>

namespace shell_test {

struct SigningKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
};

enum class SignatureKind { Prehashed, Legacy };

// A key pair without a password in `folder`, named `name`.
[[nodiscard]] SigningKey make_signing_key(const std::filesystem::path& folder, const std::string& name);

// Base64 of the public-key file: the update public key as configured.
[[nodiscard]] std::string public_key_base64(const SigningKey& key);

// Base64 of the signature file of `file`, as a manifest carries it.
[[nodiscard]] std::string sign_file(const SigningKey& key, const std::filesystem::path& file,
                                    SignatureKind kind,
                                    const std::string& trusted_comment = "timestamp:1 file:package");

[[nodiscard]] std::string to_base64(const std::string& bytes);
[[nodiscard]] std::string from_base64(const std::string& text);

}  // namespace shell_test
