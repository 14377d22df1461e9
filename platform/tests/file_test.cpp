/*
 * Checks that platform::file::replace_whole swaps a file's content as one step. A writer thread
 * alternates between two versions of different lengths while the main thread keeps reading, and
 * each read must equal one whole version. Targets that cannot be replaced must keep what was
 * there, report their error code and failing step, and leave no temporary file behind.
 */
#include "platform/file.h"

#include "common/testing/files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using common::testing::names_in;
using common::testing::read_file;
using common::testing::TempDir;

// A reader that opens the file while it is being replaced over and over sees one whole version
// each time, never an empty or cut-short file.
TEST(ReplaceWhole, ReadersSeeTheOldOrTheNewContentNeverAPart) {
  TempDir dir("replace-whole");
  const fs::path target = dir.path() / "settings.json";
  // The two versions differ in length, so a truncated or mixed read shows up as a size that
  // matches neither.
  const std::string versions[] = {std::string(100'000, 'a'), std::string(300'000, 'b')};
  ASSERT_TRUE(platform::file::replace_whole(target, versions[0]));
  std::atomic<bool> done = false;
  std::thread writer([&] {
    // With 200 writes, the last uses i = 200, which is even, so versions[0] is what the final
    // check expects.
    for (int i = 1; i <= 200; ++i) {
      if (!platform::file::replace_whole(target, versions[i % 2])) break;
    }
    done = true;
  });
  int reads = 0;
  // done is atomic, so this loop sees the writer finish; reads counts the checks made while
  // writing was still going on.
  while (!done) {
    const std::string seen = read_file(target);
    ASSERT_TRUE(seen == versions[0] || seen == versions[1]) << "a read of " << seen.size() << " bytes";
    ++reads;
  }
  writer.join();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(read_file(target), versions[0]);
  // Only the target remains, so no temporary file is left after the writes.
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"settings.json"});
}

TEST(ReplaceWhole, RefusedTargetsKeepWhatWasThereAndLeaveNoTemporary) {
  TempDir dir("replace-whole");
  // A non-empty folder sits at the target name, so the temporary is written but the rename over
  // the folder fails with EISDIR.
  fs::create_directories(dir.path() / "user.reg" / "inside");
  using platform::file::ReplaceStep;
  struct Case {
    fs::path target;
    int code;
    ReplaceStep step;
  };
  const Case cases[] = {
      {dir.path() / "user.reg", EISDIR, ReplaceStep::Rename},
      {dir.path() / "missing" / "system.reg", ENOENT, ReplaceStep::WriteTemporary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto replaced = platform::file::replace_whole(c.target, "new");
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().code(), c.code);
    EXPECT_EQ(replaced.error().step, c.step);
  }
  EXPECT_TRUE(fs::is_directory(dir.path() / "user.reg" / "inside"));
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"user.reg"});
}
