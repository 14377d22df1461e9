// Replacing files on both systems: a replace in one step, a folder refused as the target, a
// replace while one of our readers holds the target, and the recovery of what killed replaces
// leave beside their targets; a folder's entries by kind, deep below the classic path limit.
#include "platform/file.h"
#include "platform/known_folders.h"

#include "common/testing/files.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace file = platform::file;
namespace known_folders = platform::known_folders;
namespace fs = std::filesystem;

namespace {

// Reads from wherever the handle's position stands, in 64-byte chunks, until a read returns zero
// bytes or fails. A failed read ends the text just as end of file does, so a test sees a short
// string instead of an error. Because each read moves the position, the Seek cases below rely on
// it leaving the handle at the end.
std::string read_all(const file::Handle& handle) {
  std::string out;
  char buf[64];
  for (;;) {
    auto n = file::read(handle, buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Each test gets its own temporary folder, holding a target with "old contents" and an incoming
// file with "new". dir must stay declared before target and incoming, because members are
// initialised in declaration order and both paths are built from dir.path().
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
  // A count of one means the incoming name is gone and no marked sibling of the target was left
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A refused replace must leave the folder and the incoming file as they were, with an error that
// carries a message.
TEST_F(Replace, AFolderAsTargetIsRefusedAndBothStay) {
  const fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);
  auto replaced = file::replace(incoming, folder);
  ASSERT_FALSE(replaced);
  EXPECT_FALSE(replaced.error().message().empty());
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(file::read_whole(incoming).value(), "new");
}

// While a shared reader holds the target, the replace still succeeds. The open handle keeps
// reading the file it opened ("old contents"), not the one now under the name.
TEST_F(Replace, SucceedsWhileOurReaderHoldsTheTargetAndTheReaderKeepsTheOldFile) {
  auto reader = file::open_read_shared(target);
  ASSERT_TRUE(reader) << reader.error().text();
  auto replaced = file::replace(incoming, target);
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_EQ(file::read_whole(target).value(), "new");
  EXPECT_EQ(read_all(*reader), "old contents");

  // And again while the first reader still holds the file it replaced.
  ASSERT_TRUE(file::write_whole(incoming, "newer"));
  // Now two readers hold files at once: the first holds the oldest file, and this one holds "new".
  // The second replace must succeed anyway, and this reader must still read "new".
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
  // The cases run in order on one handle, and each read_all leaves the position at 10, the end of
  // the file. Start+4 lands at 4 and reads "456789". End-3 lands at 7 and reads "789". Current-5
  // then moves from 10 to 5 and reads "56789".
  for (const Case& c : {Case{4, file::SeekFrom::Start, 4, "456789"}, Case{-3, file::SeekFrom::End, 7, "789"},
                        Case{-5, file::SeekFrom::Current, 5, "56789"}}) {
    SCOPED_TRACE(c.at);
    auto at = file::seek(*handle, c.offset, c.from);
    ASSERT_TRUE(at) << at.error().text();
    EXPECT_EQ(*at, c.at);
    EXPECT_EQ(read_all(*handle), c.rest);
  }
  // A position before the start of the file is refused rather than clamped.
  EXPECT_FALSE(file::seek(*handle, -100, file::SeekFrom::Start));
}

// sibling_target gives back the target only for the suffix that unique_sibling was given. A name
// that merely contains ".replaced" before another extension yields no target.
TEST(SiblingTarget, ReadsTheNamesUniqueSiblingMakes) {
  const fs::path made = file::unique_sibling(fs::path("Data") / "x.dll", ".replaced");
  EXPECT_EQ(file::sibling_target(made, ".replaced"), fs::path("Data") / "x.dll");
  EXPECT_FALSE(file::sibling_target(made, ".tmp"));
  EXPECT_FALSE(file::sibling_target("x.dll.embervale-1-2.replaced.old", ".replaced"));
  EXPECT_TRUE(file::has_sibling_mark(made.filename().string()));
  struct Case {
    const char* name;
    bool marked;
  };
  // These cases expect the mark to be ".embervale-", then two non-empty digit runs joined by "-",
  // matched regardless of letter case. It must follow a non-empty name and may come last or before
  // a suffix. Dates and number pairs without that word are not marks.
  const Case cases[] = {
      {"x.dll.embervale-12-3.part", true},
      {"X.DLL.EMBERVALE-12-3.PART", true},
      {"x.embervale-1-2", true},
      {"a.embervale-x.embervale-1-2.tmp", true},
      // A player's names, also of the form "<name>.<digits>-<digits>" and a sibling's suffix.
      {"notes.2024-05.tmp", false},
      {"video.1-2.part", false},
      {"mod.ini.2023-11.replaced", false},
      {"x.dll.replaced", false},
      {"x.embervale-a-1.replaced", false},
      {"x.embervale-1-.replaced", false},
      {"x.embervale--1.replaced", false},
      {"x.embervale-1-2b.replaced", false},
      {"x.embervale-12.replaced", false},
      {".embervale-1-2.replaced", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(file::has_sibling_mark(c.name), c.marked);
    // An unmarked name must yield no target for any of the four sibling suffixes, so recovery
    // cannot mistake it for a sibling of its own.
    if (c.marked) continue;
    for (std::string_view suffix : {".tmp", ".part", ".replaced", ".superseded"}) {
      EXPECT_FALSE(file::sibling_target(c.name, suffix)) << suffix;
    }
  }
}

// The expected outcomes follow from the comments in before. A moved-aside file whose name is empty
// goes back under that name. A moved-aside file whose name is filled again is removed. Superseded
// and .tmp siblings are removed. Every unmarked name stays.
TEST(RecoverInterruptedReplaces, PutsMovedAsideFilesBackAndRemovesTheRest) {
  common::testing::TempDir dir("file-recover");
  const std::map<std::string, std::string> before = {
      // Killed between the move aside and the move in: the name holds nothing.
      {"settings.json.embervale-41-0.replaced", "old settings"},
      // Killed after the move in: the name holds the new file.
      {"x.dll", "new x"},
      {"x.dll.embervale-41-1.replaced", "old x"},
      // The old file of a finished replace, kept while it was loaded; its name was emptied since.
      {"old.dll.embervale-41-2.superseded", "old module"},
      // A replace_whole killed before its rename.
      {"embervale-installed.json", "installed"},
      {"embervale-installed.json.embervale-7-3.tmp", "half"},
      // Names of other forms are not ours.
      {"notes.tmp", "mine"},
      {"x.replaced", "mine"},
      {"x.12.tmp", "mine"},
      {"x.dll.part", "mine"},
      {"notes.2024-05.tmp", "my notes"},
      {"video.1-2.part", "my video"},
      {"mod.ini.2023-11.replaced", "my old settings"},
      // Differs from a moved-aside name's target by letter case alone.
      {"Q.DLL", "new q"},
      {"q.dll.embervale-9-9.replaced", "old q"},
  };
  for (const auto& [name, text] : before) ASSERT_TRUE(file::write_whole(dir.path() / name, text));
  // A folder with a marked name and a marked file inside sub are both expected to survive, so
  // recovery only touches files directly in the given folder.
  fs::create_directories(dir.path() / "cache.embervale-1-2.tmp");
  fs::create_directories(dir.path() / "sub");
  ASSERT_TRUE(file::write_whole(dir.path() / "sub" / "y.dll.embervale-5-6.replaced", "below"));

  auto recovered = file::recover_interrupted_replaces(dir.path());
  ASSERT_TRUE(recovered) << recovered.error().text();
  // Listed here are exactly the names expected after recovery, each with its contents. A name that
  // went missing reads as "<missing>" and fails on its own line.
  std::map<std::string, std::string> after = {
      {"settings.json", "old settings"},
      {"x.dll", "new x"},
      {"embervale-installed.json", "installed"},
      {"notes.tmp", "mine"},
      {"x.replaced", "mine"},
      {"x.12.tmp", "mine"},
      {"x.dll.part", "mine"},
      {"notes.2024-05.tmp", "my notes"},
      {"video.1-2.part", "my video"},
      {"mod.ini.2023-11.replaced", "my old settings"},
      {"Q.DLL", "new q"},
  };
  // Where names differ by case, "q.dll" is a name of its own.
  if (!file::names_ignore_case) after["q.dll"] = "old q";
  // The folders are not in after, because they cannot be read as files, so they are added to the
  // expected listing by hand.
  std::set<std::string> names = {"cache.embervale-1-2.tmp", "sub"};
  for (const auto& [name, text] : after) {
    names.insert(name);
    auto read = file::read_whole(dir.path() / name);
    EXPECT_EQ(read ? *read : "<missing>", text) << name;
  }
  // Comparing the complete set of names also catches siblings that recovery was meant to remove
  // but left in place.
  EXPECT_EQ(common::testing::names_in(dir.path()), names);
  EXPECT_TRUE(fs::exists(dir.path() / "sub" / "y.dll.embervale-5-6.replaced"));
}

// A missing folder counts as empty and succeeds, while a path that names a file is an error.
TEST(RecoverInterruptedReplaces, AMissingFolderHoldsNothingAndAFileIsNoFolder) {
  common::testing::TempDir dir("file-recover");
  EXPECT_TRUE(file::recover_interrupted_replaces(dir.path() / "missing"));
  ASSERT_TRUE(file::write_whole(dir.path() / "file", "x"));
  EXPECT_FALSE(file::recover_interrupted_replaces(dir.path() / "file"));
}

TEST(FileOperations, ListRemoveAndRenameUnlessTaken) {
  common::testing::TempDir dir("file-ops");
  ASSERT_TRUE(file::write_whole(dir.path() / "a", "a"));
  ASSERT_TRUE(file::write_whole(dir.path() / "b", "b"));
  ASSERT_TRUE(file::create_directories(dir.path() / "folder" / "inside"));
  auto names = file::list_files(dir.path());
  ASSERT_TRUE(names) << names.error().text();
  EXPECT_EQ(std::set<fs::path>(names->begin(), names->end()), (std::set<fs::path>{"a", "b"}));
  auto none = file::list_files(dir.path() / "missing");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());

  // rename_unless_taken distinguishes three outcomes. If the destination exists, it returns false
  // and leaves b intact. If the destination is free, it returns true. If the source is gone, it
  // returns an error.
  EXPECT_FALSE(file::rename_unless_taken(dir.path() / "a", dir.path() / "b").value());
  EXPECT_EQ(file::read_whole(dir.path() / "b").value(), "b");
  EXPECT_TRUE(file::rename_unless_taken(dir.path() / "a", dir.path() / "c").value());
  EXPECT_EQ(file::read_whole(dir.path() / "c").value(), "a");
  EXPECT_FALSE(file::rename_unless_taken(dir.path() / "a", dir.path() / "d")) << "a is gone";

  // Removing a missing file succeeds, but remove refuses a folder and leaves it and its contents
  // in place.
  ASSERT_TRUE(file::remove(dir.path() / "c"));
  EXPECT_TRUE(file::remove(dir.path() / "c")) << "a missing file is no error";
  EXPECT_FALSE(file::remove(dir.path() / "folder"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "folder" / "inside"));
  EXPECT_TRUE(file::create_directories(dir.path() / "folder")) << "an existing folder is no error";
  EXPECT_FALSE(file::create_directories(dir.path() / "b" / "below")) << "below a file";
}

// What pruning walks: a folder's entries by kind and folders removed only once empty, below a
// path past MAX_PATH (where the standard library of MinGW lists another folder), so the tree goes
// through the layer's own calls alone. (Wine's CreateSymbolicLinkW makes nothing, so links are
// left to the posix cases of pruning.)
TEST(FolderEntries, ListedByKindAndRemovedOnceEmptyBelowAPathPastMaxPath) {
  using Kind = file::EntryKind;
  common::testing::TempDir dir("file-entries");
  std::vector<fs::path> folders{dir.path() / "Data"};
  // Five components of 52 letters, 'a' to 'e', each add 53 characters with their separator. "Data"
  // plus 265 characters already passes 260 before the temporary folder's own path is counted,
  // which the next line checks.
  for (char c = 'a'; c < 'f'; ++c) folders.push_back(folders.back() / std::string(52, c));
  const fs::path& deep = folders.back();
  ASSERT_GT(deep.native().size(), 260u);
  ASSERT_TRUE(file::create_directories(deep / "Sub"));
  ASSERT_TRUE(file::write_whole(deep / "orphan.dll", "o"));
  ASSERT_TRUE(file::write_whole(deep / "Sub" / "listed.dll", "l"));

  // When a listing fails, kinds_in records a failed expectation and returns an empty map. The
  // missing-folder check below therefore passes only if list_entries succeeds with no entries.
  const auto kinds_in = [](const fs::path& folder) {
    std::map<std::string, Kind> kinds;
    auto entries = file::list_entries(folder);
    EXPECT_TRUE(entries) << entries.error().text();
    if (entries) {
      for (const auto& e : *entries) kinds[known_folders::path_to_utf8(e.name)] = e.kind;
    }
    return kinds;
  };
  EXPECT_EQ(kinds_in(deep), (std::map<std::string, Kind>{{"Sub", Kind::Folder}, {"orphan.dll", Kind::File}}));
  // list_files keeps plain files only, so Sub is left out here although list_entries reported it.
  EXPECT_EQ(file::list_files(deep).value(), std::vector<fs::path>{"orphan.dll"});
  EXPECT_TRUE(kinds_in(deep / "missing").empty()) << "a missing folder lists as empty";
  EXPECT_FALSE(file::list_entries(deep / "orphan.dll")) << "a file is no folder";

  EXPECT_FALSE(file::remove_empty_folder(deep / "Sub")) << "it holds a file";
  EXPECT_EQ(kinds_in(deep / "Sub"), (std::map<std::string, Kind>{{"listed.dll", Kind::File}}));
  ASSERT_TRUE(file::remove(deep / "Sub" / "listed.dll"));
  ASSERT_TRUE(file::remove(deep / "orphan.dll"));
  EXPECT_TRUE(file::remove_empty_folder(deep / "Sub"));
  EXPECT_TRUE(kinds_in(deep).empty());
  // Removing from the deepest folder upward works because each parent is empty only once its child
  // is gone. Going the other way would fail at the first folder.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    EXPECT_TRUE(file::remove_empty_folder(*it)) << known_folders::path_to_utf8(*it);
  }
  EXPECT_TRUE(kinds_in(dir.path()).empty());
}

}  // namespace
