// Putting a self-update package in place on Linux: the rename over the executable and a failure
// that leaves nothing behind.
#include "platform/self_update.h"

#include "common/testing/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

namespace {

using common::testing::read_file;

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(SelfUpdate, ReplacesTheExecutableWithAnExecutableFileAndLeavesNoSibling) {
  common::testing::TempDir dir("embervale-self-update");
  const auto exe = dir.path() / "brannoc-embervale-launcher";
  std::ofstream(exe) << "old";
  // A file that stays open keeps the old contents, as the running program keeps its image.
  std::ifstream running(exe);
  const std::string package = "#!/bin/sh\necho new\n";

  ASSERT_TRUE(platform::self_update::install(exe, bytes(package)));
  EXPECT_EQ(read_file(exe), package);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(running), {}), "old");
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(SelfUpdate, FailsWithTheOsTextWhenTheFolderIsGone) {
  common::testing::TempDir dir("embervale-self-update");
  auto installed = platform::self_update::install(dir.path() / "gone" / "launcher", bytes("x"));
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text(), "No such file or directory (os error 2)");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
}

}  // namespace
