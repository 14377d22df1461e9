// Known folders and the environment on both systems: non-ASCII text survives the trip through
// paths and variables as UTF-8, and the executable's own path.
#include "platform/known_folders.h"

#include "common/testing/files.h"
#include "platform/file.h"
#include "system.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kf = platform::known_folders;
namespace fs = std::filesystem;

namespace {

// The names cover plain ASCII, accented Latin, CJK, and an emoji. The emoji takes four bytes in
// UTF-8 and a surrogate pair in UTF-16.
const std::vector<std::string> names = {"plain", "Edición", "日本語", "Ünïcödé ñ", "emoji 🎮"};

TEST(KnownFolders, NonAsciiNamesRoundTripThroughPathsAndTheFileSystem) {
  common::testing::TempDir dir("known-folders");
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const fs::path path = kf::path_from_utf8(name);
    EXPECT_EQ(kf::path_to_utf8(path), name);
    // Joining adds exactly one preferred separator and leaves the name's bytes unchanged.
    EXPECT_EQ(kf::path_to_utf8(dir.path() / path),
              kf::path_to_utf8(dir.path()) + static_cast<char>(fs::path::preferred_separator) + name);
    ASSERT_TRUE(platform::file::write_whole(dir.path() / path, name));
  }
  std::vector<std::string> listed;
  // The listing comes from std::filesystem, not from the layer. Each file holds its own name, so
  // reading it checks that the listed name reaches the same file.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = kf::path_to_utf8(entry.path().filename());
    listed.push_back(name);
    auto text = platform::file::read_whole(entry.path());
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(*text, name) << "the listed name opens the file written under it";
  }
  // Directory order is unspecified, so both lists are sorted before comparing.
  std::sort(listed.begin(), listed.end());
  auto expected = names;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
}

TEST(KnownFolders, EnvironmentValuesComeBackAsUtf8) {
  for (const auto& value : names) {
    // Each value overwrites the same variable, so every read also shows that the previous value
    // was replaced.
    platform::testing::set_environment("EMBERVALE_TEST_VALUE", value);
    EXPECT_EQ(kf::environment_variable("EMBERVALE_TEST_VALUE"), value);
  }
  EXPECT_EQ(kf::environment_variable("EMBERVALE_TEST_NEVER_SET"), std::nullopt);
}

TEST(KnownFolders, ExecutablePathIsThisTestAndItsFolder) {
  auto exe = kf::executable_path();
  ASSERT_TRUE(exe) << exe.error().text();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->stem(), "platform_known_folders_contract_test");
  EXPECT_TRUE(fs::is_regular_file(*exe));
  auto dir = kf::executable_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, exe->parent_path());

  auto local = kf::local_app_data();
  ASSERT_TRUE(local) << local.error().text();
  EXPECT_TRUE(local->is_absolute());
}

}  // namespace
