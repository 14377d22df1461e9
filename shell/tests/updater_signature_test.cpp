// Minisign verification against signatures made by the minisign command at test time.
#include "updater_signature.h"

#include "minisign_keys.h"

#include "common/testing/files.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace shell_test;
using shell::updater::decode_public_key;
using shell::updater::verify_signature;

// Copies the characters byte for byte into the form that verify_signature takes.
std::vector<std::uint8_t> bytes_of(const std::string& s) {
  return {s.begin(), s.end()};
}

// Splits on '\n' without keeping the separators: "a\nb\n" gives two lines, not a trailing empty
// third, and text without a newline gives one line. An empty string gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// Replaces line `index` (0-based) of a base64 minisign file and encodes it again.
std::string with_line(const std::string& signature, std::size_t index, const std::string& line) {
  // lines.at throws if the decoded file has fewer lines than `index` needs, so a bad index fails
  // the test loudly.
  auto lines = lines_of(from_base64(signature));
  lines.at(index) = line;
  std::string out;
  // Every line, the last one included, is rewritten with a '\n' after it.
  for (const auto& l : lines) out += l + "\n";
  return to_base64(out);
}

// Each test gets a fresh temporary folder, two signing keys made in it, and the package plus an
// altered copy written by SetUp. `dir` is declared first, so it exists before the keys and paths
// that use it.
class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(package) << package_text;
    // The altered copy has the same length and differs only in its last byte, where 'Y' replaces
    // 'X'.
    std::ofstream(altered) << package_text.substr(0, package_text.size() - 1) << 'Y';
  }

  common::testing::TempDir dir{"embervale-minisign"};
  SigningKey ours = make_signing_key(dir.path(), "ours");
  SigningKey theirs = make_signing_key(dir.path(), "theirs");
  std::filesystem::path package = dir.path() / "package.bin";
  std::filesystem::path altered = dir.path() / "altered.bin";
  // The literal is split because "\x7fELF" would read the hex letters E and F as part of the
  // escape. The length of 27 covers the 0x7f byte plus the 26 characters after it, and 4096 'X'
  // bytes follow.
  std::string package_text = std::string(
                                 "\x7f"
                                 "ELF launcher build 0.2.11 ",
                                 27) +
                             std::string(4096, 'X');
};

TEST_F(Minisign, AcceptsOnlyTheExactBytesSignedByOurKey) {
  const auto key = decode_public_key(public_key_base64(ours)).value();
  const auto data = bytes_of(package_text);
  const auto prehashed = sign_file(ours, package, SignatureKind::Prehashed);
  const auto legacy = sign_file(ours, package, SignatureKind::Legacy);
  const auto by_them = sign_file(theirs, package, SignatureKind::Prehashed);

  // Their signature carrying our key id: the id passes, the signature does not.
  std::string raw_sig = from_base64(lines_of(from_base64(by_them)).at(1));
  // In minisign key and signature data, bytes 2 to 9 hold the key id, after the two-byte algorithm
  // tag.
  const std::string our_key = from_base64(lines_of(common::testing::read_file(ours.public_file)).at(1));
  raw_sig.replace(2, 8, our_key.substr(2, 8));
  const auto forged_id = with_line(by_them, 1, to_base64(raw_sig));
  const auto edited_comment =
      with_line(prehashed, 2, "trusted comment: timestamp:1 file:package version:9.9.9");

  struct Case {
    std::string_view name;
    std::string signature;
    bool altered_bytes;
    std::string_view error;  // empty: accepted
  };
  // The forged-id case passes the key-id check, so it reaches the signature check and gets the
  // mismatch text instead of the wrong-key text.
  const Case cases[] = {
      {"pre-hashed", prehashed, false, ""},
      {"legacy", legacy, false, ""},
      {"one byte changed, pre-hashed", prehashed, true,
       "the update signature does not match the downloaded package"},
      {"one byte changed, legacy", legacy, true,
       "the update signature does not match the downloaded package"},
      {"trusted comment edited", edited_comment, false,
       "the trusted comment of the update signature does not verify"},
      {"another key", by_them, false, "the update was signed with key "},
      {"another key under our key id", forged_id, false,
       "the update signature does not match the downloaded package"},
      {"not base64", "%%%", false, "the update signature is not a minisign signature: not base64"},
      {"three lines", to_base64("untrusted comment: x\nRWQ=\ntrusted comment: y\n"), false,
       "the update signature is not a minisign signature: expected four lines"},
  };
  const auto altered_data = bytes_of(common::testing::read_file(altered));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The altered file is read back from disk rather than rebuilt, so the check uses exactly the
    // bytes SetUp wrote.
    auto verified = verify_signature(key, c.signature, c.altered_bytes ? altered_data : data);
    if (c.error.empty()) {
      EXPECT_TRUE(verified) << verified.error().text();
    } else {
      ASSERT_FALSE(verified);
      // The match is on a prefix because some texts, such as the wrong-key one, go on past what
      // the case fixes.
      EXPECT_TRUE(verified.error().text().starts_with(c.error)) << verified.error().text();
    }
  }
}

TEST_F(Minisign, ReadsOnlyMinisignPublicKeys) {
  const std::string good = common::testing::read_file(ours.public_file);
  EXPECT_EQ(public_key_base64(ours).size(), 152u);
  // Decoding takes base64 of the whole public key file, comment line included, as
  // public_key_base64 gives it.
  EXPECT_TRUE(decode_public_key(public_key_base64(ours)));
  // The rejected inputs are: not base64, a single short line, the real file cut 10 characters
  // short, and a well-formed file whose key line is 42 'A' bytes.
  for (const std::string& text :
       {std::string("%%%"), to_base64("RWQ\n"), to_base64(good.substr(0, good.size() - 10)),
        to_base64("untrusted comment: k\n" + to_base64(std::string(42, 'A')) + "\n")}) {
    SCOPED_TRACE(text);
    auto key = decode_public_key(text);
    ASSERT_FALSE(key);
    // Every rejection shares this prefix; only the reason after it differs.
    EXPECT_TRUE(key.error().text().starts_with("the update public key is not a minisign public key: "));
  }
}

}  // namespace
