#include "src/folder_lock.h"

#include "common/testing/files.h"

#include <gtest/gtest.h>

using namespace app_lib;
namespace fs = std::filesystem;

TEST(FolderLock, EverySpellingOfAFolderSharesOneLock) {
  common::testing::TempDir dir("folder-lock");
  const fs::path game = dir.path() / "Game";
  fs::create_directories(game / "Data");
  fs::create_directory_symlink(game, dir.path() / "link");
  const auto lock = folder_lock::of(game);
  for (const fs::path& spelling : {game / "", game / "." / "", game / "Data" / "..", dir.path() / "link"}) {
    SCOPED_TRACE(spelling);
    EXPECT_EQ(folder_lock::of(spelling), lock);
  }
  EXPECT_NE(folder_lock::of(game / "Data"), lock);
  EXPECT_NE(folder_lock::of(dir.path() / "not yet made"), lock);
}
