#include "src/hash.h"

#include "common/testing/files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

using namespace app_lib;
namespace fs = std::filesystem;

namespace {

// The digest as coreutils computes it, as a reference independent of our OpenSSL use.
std::string sha256sum(const fs::path& p) {
  std::FILE* pipe = ::popen(("sha256sum '" + p.string() + "'").c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char out[65] = {};
  const std::size_t n = std::fread(out, 1, 64, pipe);
  ::pclose(pipe);
  return std::string(out, n);
}

void write_random(const fs::path& p, std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(gen());
  std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace

TEST(Sha256File, MatchesAReferenceAroundTheBlockSize) {
  common::testing::TempDir dir("hash");
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                                 std::size_t{65537}, std::size_t{3 * 65536}, std::size_t{10 << 20}}) {
    SCOPED_TRACE(size);
    const fs::path p = dir.path() / ("f" + std::to_string(size));
    write_random(p, size, static_cast<unsigned>(size));
    auto digest = hash::sha256_file(p);
    ASSERT_TRUE(digest) << digest.error().display();
    EXPECT_EQ(*digest, sha256sum(p));
    EXPECT_EQ(digest->find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST(Sha256File, FoldersAndMissingFilesAreIo) {
  common::testing::TempDir dir("hash");
  struct Case {
    fs::path path;
    std::string text;
  };
  const Case cases[] = {
      {dir.path(), "io: Is a directory (os error 21)"},
      {dir.path() / "missing", "io: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto digest = hash::sha256_file(c.path);
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().display(), c.text);
  }
}

TEST(Sha256, StreamedBytesHashLikeTheFile) {
  common::testing::TempDir dir("hash");
  const fs::path p = dir.path() / "f";
  write_random(p, 200'000, 7);
  const std::string bytes = common::testing::read_file(p);
  hash::Sha256 sha;
  for (std::size_t at = 0; at < bytes.size(); at += 777) {
    sha.update(std::span(bytes.data() + at, std::min<std::size_t>(777, bytes.size() - at)));
  }
  EXPECT_EQ(sha.finish(), sha256sum(p));
  // finish() starts over from empty input.
  EXPECT_EQ(sha.finish(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}
