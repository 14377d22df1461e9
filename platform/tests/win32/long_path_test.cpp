// Paths longer than MAX_PATH: the form the layer passes them in, a client file deep below the
// game folder installed as the updater installs one (a partial file written, flushed and put in
// place), read back and replaced again while a reader holds it, the recovery of a killed replace
// in such a folder, and the manifest that declares the executables aware of long paths.
#include "platform/file.h"
#include "platform/known_folders.h"

#include "../../win32/long_path.h"
#include "common/testing/files.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace file = platform::file;
using platform::known_folders::path_from_utf8;
using platform::known_folders::path_to_utf8;

namespace {

std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& name : file::list_files(folder).value()) names.push_back(path_to_utf8(name));
  return names;
}

// The standard library's removal cannot reach below MAX_PATH with MinGW's run time, so the
// folders go through the layer's own calls and RemoveDirectoryW, from the deepest up.
void remove_tree(const std::vector<fs::path>& folders_from_top) {
  for (auto it = folders_from_top.rbegin(); it != folders_from_top.rend(); ++it) {
    for (const auto& name : file::list_files(*it).value()) ASSERT_TRUE(file::remove(*it / name));
    ASSERT_TRUE(RemoveDirectoryW((LR"(\\?\)" + it->native()).c_str())) << GetLastError();
  }
}

// Writes `bytes` to a partial sibling of `target` and puts it in place, as the updater does.
void install(const fs::path& target, const std::string& bytes) {
  const fs::path part = file::unique_sibling(target, ".part");
  {
    auto written = file::create_truncate(part);
    ASSERT_TRUE(written) << written.error().text();
    ASSERT_TRUE(file::write_all(*written, bytes));
    ASSERT_TRUE(file::flush(*written));
  }
  auto replaced = file::replace(part, target);
  ASSERT_TRUE(replaced) << replaced.error().text();
}

TEST(LongPath, OnlyLongPathsTakeTheExtendedLengthFormWhichIsFull) {
  wchar_t current[1024];
  const DWORD n = GetCurrentDirectoryW(1024, current);
  ASSERT_GT(n, 0u);
  std::wstring cwd(current, n);
  if (!cwd.ends_with(L'\\')) cwd += L'\\';
  const std::wstring deep(260, L'd');
  struct Case {
    std::wstring given, expected;
  };
  const Case cases[] = {
      {LR"(C:\Games\Skyrim\Data\x.dll)", LR"(C:\Games\Skyrim\Data\x.dll)"},
      {L"Data/x.dll", L"Data/x.dll"},
      {LR"(\\server\share\x.dll)", LR"(\\server\share\x.dll)"},
      {LR"(C:\Games\)" + deep + LR"(\x.dll)", LR"(\\?\C:\Games\)" + deep + LR"(\x.dll)"},
      {L"C:/Games/" + deep + L"/./skip/../x.dll", LR"(\\?\C:\Games\)" + deep + LR"(\x.dll)"},
      {LR"(\\server\share\)" + deep, LR"(\\?\UNC\server\share\)" + deep},
      {LR"(\\?\C:\Games\x.dll)", LR"(\\?\C:\Games\x.dll)"},
      {deep + LR"(\x.dll)", LR"(\\?\)" + cwd + deep + LR"(\x.dll)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(path_to_utf8(c.given));
    EXPECT_EQ(path_to_utf8(platform::win32::long_form(c.given)), path_to_utf8(c.expected));
  }
}

TEST(LongPath, AClientFileDeeperThanMaxPathIsInstalledReadBackAndReplacedAgain) {
  common::testing::TempDir dir("long-path");
  std::vector<fs::path> folders{dir.path() / "Data"};
  for (char c = 'a'; c < 'f'; ++c) {
    folders.push_back(folders.back() / path_from_utf8("Edición " + std::string(52, c)));
  }
  const fs::path& folder = folders.back();
  const fs::path target = folder / "plugin.dll";
  ASSERT_GT(path_to_utf8(target).size(), 300u);
  auto made = file::create_directories(folder);
  ASSERT_TRUE(made) << made.error().text();

  install(target, "first release");
  EXPECT_EQ(file::read_whole(target).value(), "first release");
  {
    // A reader of the installed file while the next release replaces it.
    auto reader = file::open_read_shared(target);
    ASSERT_TRUE(reader) << reader.error().text();
    install(target, "second release");
  }
  EXPECT_EQ(file::read_whole(target).value(), "second release");
  EXPECT_FALSE(file::is_link(target));
  const fs::path settings = folder / "settings.json";
  ASSERT_TRUE(file::replace_whole(settings, "{}"));
  ASSERT_TRUE(file::recover_interrupted_replaces(folder));
  EXPECT_EQ(files_in(folder), (std::vector<std::string>{"plugin.dll", "settings.json"}));

  // A replace killed between its steps in this folder: the recovery lists it and sets it right.
  ASSERT_TRUE(file::rename_unless_taken(target, file::unique_sibling(target, ".replaced")).value());
  ASSERT_TRUE(file::write_whole(file::unique_sibling(settings, ".tmp"), "half"));
  auto recovered = file::recover_interrupted_replaces(folder);
  ASSERT_TRUE(recovered) << recovered.error().text();
  EXPECT_EQ(files_in(folder), (std::vector<std::string>{"plugin.dll", "settings.json"}));
  EXPECT_EQ(file::read_whole(target).value(), "second release");

  remove_tree(folders);
}

TEST(LongPath, TheExecutableDeclaresItselfLongPathAware) {
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  ASSERT_NE(found, nullptr) << "no application manifest";
  HGLOBAL loaded = LoadResource(nullptr, found);
  ASSERT_NE(loaded, nullptr);
  const std::string manifest(static_cast<const char*>(LockResource(loaded)), SizeofResource(nullptr, found));
  EXPECT_NE(manifest.find("<ws2:longPathAware>true</ws2:longPathAware>"), std::string::npos) << manifest;
}

}  // namespace
