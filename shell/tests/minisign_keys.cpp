// Key pairs and signatures through the minisign command.
#include "minisign_keys.h"

#include "common/testing/files.h"
#include "platform/process.h"

#include <sodium.h>

#include <stdexcept>
#include <vector>

namespace shell_test {
namespace {

// A tool that fails to run, or one that does not finish successfully, becomes a runtime_error, so
// the test fails at the step that needed the keys.
void run_minisign(const std::vector<std::string>& args) {
  auto ran = platform::process::run_system_tool("minisign", args);
  if (!ran || !ran->success()) throw std::runtime_error("minisign failed");
}

}  // namespace

SigningKey make_signing_key(const std::filesystem::path& folder, const std::string& name) {
  // Both files are written into `folder`, named after `name`; the "-f" flag is passed with them.
  SigningKey key{folder / (name + ".pub"), folder / (name + ".key")};
  run_minisign({"-G", "-W", "-f", "-p", key.public_file.string(), "-s", key.secret_file.string()});
  return key;
}

std::string public_key_base64(const SigningKey& key) {
  return to_base64(common::testing::read_file(key.public_file));
}

std::string sign_file(const SigningKey& key, const std::filesystem::path& file, SignatureKind kind,
                      const std::string& trusted_comment) {
  // The signature is written next to the file with ".minisig" appended; SignatureKind::Legacy adds
  // "-l".
  const std::filesystem::path sig = file.string() + ".minisig";
  std::vector<std::string> args{"-S",         "-s", key.secret_file.string(), "-m", file.string(), "-x",
                                sig.string(), "-t", trusted_comment};
  if (kind == SignatureKind::Legacy) args.push_back("-l");
  run_minisign(args);
  // The result is the base64 of the entire signature file, not of the raw signature alone.
  return to_base64(common::testing::read_file(sig));
}

std::string to_base64(const std::string& bytes) {
  // The encoded length counts the terminating NUL. For example, 3 bytes give 4 characters plus the
  // NUL, 5 in all, and the resize below trims it back to 4.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string from_base64(const std::string& text) {
  // Decoded output is never longer than its text, so text.size() bytes of room are enough;
  // `length` then trims the buffer to what was decoded.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    throw std::runtime_error("not base64");
  out.resize(length);
  return out;
}

}  // namespace shell_test
