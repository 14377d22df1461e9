// Manifest paths inside a game folder named in non-ASCII text: built from UTF-8 pieces, they name
// the files on disk and read back as the same UTF-8. Also built with MinGW and run under wine.
#include "src/client_path.h"

#include "common/testing/files.h"
#include "platform/file.h"
#include "platform/known_folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace client_path = app_lib::client_path;
namespace fs = std::filesystem;
using platform::known_folders::path_from_utf8;
using platform::known_folders::path_to_utf8;

namespace {

TEST(ClientPath, PiecesInsideANonAsciiGameFolderNameTheFilesOnDisk) {
  common::testing::TempDir base("client-path");
  const fs::path game = base.path() / path_from_utf8("Skyrim Edición 日本");
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  struct Case {
    const char* text;
    const char* relative;  // the pieces joined with the system's separator
  };
  const Case cases[] = {
      {"Data/Édición.esp", "Data|Édición.esp"},
      {"Data\\Scripts\\ñandú.pex", "Data|Scripts|ñandú.pex"},
      {"Data/日本/語.dll", "Data|日本|語.dll"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto inside = client_path::inside(game, c.text);
    ASSERT_TRUE(inside) << inside.error().display();
    std::string relative = c.relative;
    for (std::size_t at; (at = relative.find('|')) != std::string::npos;) relative.replace(at, 1, sep);
    expected.push_back(path_to_utf8(game) + sep + relative);
    EXPECT_EQ(path_to_utf8(*inside), expected.back());

    fs::create_directories(inside->parent_path());
    ASSERT_TRUE(platform::file::write_whole(*inside, c.text));
    EXPECT_EQ(client_path::key_of_path(inside->lexically_relative(game)), client_path::key_of_text(c.text));
  }
  // Nothing was made outside the game folder, and each file is where its UTF-8 name says.
  EXPECT_EQ(std::distance(fs::directory_iterator(base.path()), fs::directory_iterator()), 1);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto text = platform::file::read_whole(path_from_utf8(expected[i]));
    ASSERT_TRUE(text) << expected[i] << ": " << text.error().text();
    EXPECT_EQ(*text, cases[i].text);
  }
}

TEST(ClientPath, UnsafeTextIsRefusedWithTheTextItself) {
  for (const char* text : {"", "/abs/x", "\\\\server\\x", "C:x.dll", "Data/../../x", "./.."}) {
    SCOPED_TRACE(text);
    auto inside = client_path::inside(path_from_utf8("Edición"), text);
    ASSERT_FALSE(inside);
    EXPECT_EQ(inside.error().display(), std::string("unsafe manifest path: ") + text);
  }
}

}  // namespace
