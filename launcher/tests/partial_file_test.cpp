#include "src/partial_file.h"

#include "common/testing/files.h"
#include "folder_files.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace app_lib;
using app_lib::partial_file::Expected;
using app_lib::partial_file::Flush;
using app_lib::partial_file::Hashing;
using app_lib::partial_file::Options;
using app_lib::partial_file::PartialFile;
using app_lib::testing::sha_of;
using common::testing::names_in;
using common::testing::read_file;
using common::testing::TempDir;
namespace fs = std::filesystem;
using namespace std::string_view_literals;

namespace {

// A failure throws, which fails the test.
PartialFile create(const fs::path& target, Options options = {}) {
  return std::move(PartialFile::create(target, options).value());
}
}  // namespace

TEST(PartialFile, CommitReplacesTheTargetInEveryMode) {
  const Options modes[] = {{Hashing::Inline, Flush::No},
                           {Hashing::Background, Flush::No},
                           {Hashing::Inline, Flush::BeforeReplace},
                           {Hashing::Background, Flush::BeforeReplace}};
  const std::string content = std::string(200'000, 'x') + "tail";
  for (const auto& mode : modes) {
    SCOPED_TRACE(static_cast<int>(mode.hashing) * 2 + static_cast<int>(mode.flush));
    TempDir dir("partial");
    const fs::path target = dir.path() / "x.dll";
    std::ofstream(target) << "old";
    auto part = create(target, mode);
    EXPECT_EQ(part.path().parent_path(), dir.path());
    EXPECT_TRUE(part.path().filename().string().ends_with(".part"));
    // Chunks as a download delivers them.
    for (std::size_t at = 0; at < content.size(); at += 65536) {
      ASSERT_TRUE(part.write(std::string_view(content).substr(at, 65536)));
    }
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(part.size(), content.size());
    auto committed = part.commit({"Data/x.dll", content.size(), sha_of(content)});
    ASSERT_TRUE(committed) << committed.error().display();
    EXPECT_EQ(read_file(target), content);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"x.dll"});
  }
}

TEST(PartialFile, AFailedCheckRemovesThePartialAndKeepsTheOldTarget) {
  const std::string content = "new bytes";
  struct Case {
    std::string name;
    Expected expected;
    std::string error;
  };
  const Case cases[] = {
      {"digest differs",
       {"Data/x.dll", content.size(), sha_of("other")},
       "hash mismatch on Data/x.dll: expected " + sha_of("other") + ", got " + sha_of(content)},
      {"upper-case digest",
       {"Data/x.dll", std::nullopt, "ABC"},
       "hash mismatch on Data/x.dll: expected ABC, got " + sha_of(content)},
      {"shorter than announced",
       {"http://h/x.zip", content.size() + 1, sha_of(content)},
       "size mismatch on http://h/x.zip: expected 10 bytes, got 9"},
      {"longer than announced",
       {"Data/x.dll", content.size() - 1, sha_of(content)},
       "size mismatch on Data/x.dll: expected 8 bytes, got 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("partial");
    const fs::path target = dir.path() / "x.dll";
    std::ofstream(target) << "old";
    auto part = create(target);
    ASSERT_TRUE(part.write(content));
    auto committed = part.commit(c.expected);
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().display(), c.error);
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"x.dll"});
  }
}

TEST(PartialFile, DroppedWithoutCommitLeavesNothing) {
  TempDir dir("partial");
  const fs::path kept = dir.path() / "kept.exe";
  std::ofstream(kept) << "old";
  {
    auto part = create(kept, {Hashing::Background, Flush::BeforeReplace});
    ASSERT_TRUE(part.write("half of it"sv));
    EXPECT_TRUE(fs::exists(part.path()));
  }
  {
    auto moved_from = create(dir.path() / "absent.exe");
    PartialFile moved = std::move(moved_from);
    ASSERT_TRUE(moved.write("x"sv));
    // Assigning over a live partial file drops it.
    moved = create(dir.path() / "other.exe");
  }
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"kept.exe"});
  EXPECT_EQ(read_file(kept), "old");
}

TEST(PartialFile, TwoWritersOfOneTargetNeverShareAPartial) {
  TempDir dir("partial");
  const fs::path target = dir.path() / "skse64_loader.exe";
  auto first = create(target);
  auto second = create(target);
  EXPECT_NE(first.path(), second.path());
  ASSERT_TRUE(first.write("first"sv));
  ASSERT_TRUE(second.write("second, longer"sv));
  auto committed = first.commit({"a", 5, sha_of("first")});
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_EQ(read_file(target), "first");
  // The first commit did not touch the second writer's bytes.
  committed = second.commit({"a", 14, sha_of("second, longer")});
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_EQ(read_file(target), "second, longer");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"skse64_loader.exe"});
}

TEST(PartialFile, ErrorsAreIoAndLeaveNoPartial) {
  TempDir dir("partial");
  const fs::path folder = dir.path() / "Data";
  fs::create_directories(folder / "inside");
  auto over_folder = create(folder);
  ASSERT_TRUE(over_folder.write("x"sv));
  auto committed = over_folder.commit_unchecked();
  ASSERT_FALSE(committed);
  EXPECT_TRUE(committed.error().display().starts_with("io: ")) << committed.error().display();
  EXPECT_TRUE(fs::is_directory(folder / "inside"));
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"Data"});

  auto in_missing_folder = PartialFile::create(dir.path() / "missing" / "x.dll");
  ASSERT_FALSE(in_missing_folder);
  EXPECT_EQ(in_missing_folder.error().code(), ENOENT);
}

TEST(PartialFile, AbandonedPartialsGoInterruptedReplacesAreUndoneAndEverythingElseStays) {
  TempDir dir("partial");
  const std::set<std::string> abandoned = {
      "x.dll.embervale-4242-0.part", "skse64_loader.exe.embervale-1-17.part",
      "settings.json.embervale-4242-1.tmp", partial_file::partial_sibling("x.dll").string()};
  const std::set<std::string> kept = {
      "x.dll",      "notes.part",        "x.dll.part", "x.12.part",
      "x.a-1.part", "x.dll.4242-0.part", ".1-2.part",  "x.embervale-1-2.partial"};
  for (const auto& name : abandoned) std::ofstream(dir.path() / name) << "half";
  for (const auto& name : kept) std::ofstream(dir.path() / name) << "mine";
  // A replace killed after it moved its target aside.
  std::ofstream(dir.path() / "embervale-installed.json.embervale-4242-2.replaced") << "installed";
  fs::create_directories(dir.path() / "folder.embervale-3-4.part");
  fs::create_directories(dir.path() / "sub");
  std::ofstream(dir.path() / "sub" / "y.dll.embervale-5-6.part") << "below";
  partial_file::remove_abandoned(dir.path());
  std::set<std::string> expected = kept;
  expected.insert({"folder.embervale-3-4.part", "sub", "embervale-installed.json"});
  EXPECT_EQ(names_in(dir.path()), expected);
  EXPECT_EQ(read_file(dir.path() / "embervale-installed.json"), "installed");
  EXPECT_TRUE(fs::exists(dir.path() / "sub" / "y.dll.embervale-5-6.part"));
}
