// Replacing files on both systems: a replace in one step, a folder refused as the target, and a
// replace while one of our readers holds the target.
#include "platform/file.h"

#include "common/testing/files.h"

#include <gtest/gtest.h>

#include <string>

namespace file = platform::file;
namespace fs = std::filesystem;

namespace {

std::string read_all(const file::Handle& handle) {
  std::string out;
  char buf[64];
  for (;;) {
    auto n = file::read(handle, buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

class Replace : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(file::write_whole(target, "old contents"));
    ASSERT_TRUE(file::write_whole(incoming, "new"));
  }
  common::testing::TempDir dir{"file-replace"};
  fs::path target = dir.path() / "plugin.dll";
  fs::path incoming = dir.path() / "plugin.part";
};

TEST_F(Replace, PutsTheNewFileInPlaceAndLeavesNoSibling) {
  ASSERT_TRUE(file::replace(incoming, target));
  EXPECT_EQ(file::read_whole(target).value(), "new");
  EXPECT_FALSE(fs::exists(incoming));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(Replace, AFolderAsTargetIsRefusedAndBothStay) {
  const fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);
  auto replaced = file::replace(incoming, folder);
  ASSERT_FALSE(replaced);
  EXPECT_FALSE(replaced.error().message().empty());
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(file::read_whole(incoming).value(), "new");
}

TEST_F(Replace, SucceedsWhileOurReaderHoldsTheTargetAndTheReaderKeepsTheOldFile) {
  auto reader = file::open_read_shared(target);
  ASSERT_TRUE(reader) << reader.error().text();
  auto replaced = file::replace(incoming, target);
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_EQ(file::read_whole(target).value(), "new");
  EXPECT_EQ(read_all(*reader), "old contents");

  // And again while the first reader still holds the file it replaced.
  ASSERT_TRUE(file::write_whole(incoming, "newer"));
  auto second = file::open_read_shared(target);
  ASSERT_TRUE(second);
  ASSERT_TRUE(file::replace(incoming, target));
  EXPECT_EQ(file::read_whole(target).value(), "newer");
  EXPECT_EQ(read_all(*second), "new");
}

TEST(OpenReadShared, AFolderOrAMissingFileIsAnError) {
  common::testing::TempDir dir("file-open");
  EXPECT_FALSE(file::open_read_shared(dir.path()));
  auto missing = file::open_read_shared(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), 2);  // ENOENT, ERROR_FILE_NOT_FOUND
}

TEST(Seek, MovesFromEachOriginAndReadsGoOnFromThere) {
  common::testing::TempDir dir("file-seek");
  const fs::path path = dir.path() / "archive.zip";
  ASSERT_TRUE(file::write_whole(path, "0123456789"));
  auto handle = file::open_read_shared(path);
  ASSERT_TRUE(handle);
  struct Case {
    std::int64_t offset;
    file::SeekFrom from;
    std::uint64_t at;
    std::string rest;
  };
  for (const Case& c : {Case{4, file::SeekFrom::Start, 4, "456789"}, Case{-3, file::SeekFrom::End, 7, "789"},
                        Case{-5, file::SeekFrom::Current, 5, "56789"}}) {
    SCOPED_TRACE(c.at);
    auto at = file::seek(*handle, c.offset, c.from);
    ASSERT_TRUE(at) << at.error().text();
    EXPECT_EQ(*at, c.at);
    EXPECT_EQ(read_all(*handle), c.rest);
  }
  EXPECT_FALSE(file::seek(*handle, -100, file::SeekFrom::Start));
}

}  // namespace
