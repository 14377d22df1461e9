// Manifest paths inside a game folder named in non-ASCII text: built from UTF-8 pieces, they name
// the files on disk and read back as the same UTF-8; and the forms of path text that are refused.
// Also built with MinGW and run under wine.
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

// Every form of a manifest path (and of a managed prefix, read the same way): refused with the
// text itself when some system would read it as another file, a device or a stream, or the sweep
// of abandoned temporary files would take it for one of the launcher's own.
TEST(ClientPath, PathFormsAreJudgedAsEverySystemReadsThem) {
  enum Verdict { Refused, Accepted };
  struct Case {
    std::string text;
    Verdict verdict;
  };
  const Case cases[] = {
      {"", Refused},
      {"/abs/x", Refused},
      {"\\\\server\\x", Refused},
      {"C:x.dll", Refused},
      {"Data/../../x", Refused},
      {"./..", Refused},
      {std::string("Data/x\0.dll", 11), Refused},
      // Windows drops a trailing dot or blank: these name Data/x.dll, or a folder without them.
      {"Data/x.dll.", Refused},
      {"Data/x.dll ", Refused},
      {"Data/x.dll. .", Refused},
      {"Data./x.dll", Refused},
      {"Data /x.dll", Refused},
      {"Data/...", Refused},
      {"x.part.", Refused},
      // Devices, in any case, with or without an extension, as a file or as a folder.
      {"Data/NUL.txt", Refused},
      {"Data/com1", Refused},
      {"con", Refused},
      {"Data/Aux.tar.gz", Refused},
      {"Data/pRn", Refused},
      {"Data/LPT9.log", Refused},
      {"Data/nul .txt", Refused},
      {"Data/COM\u00b9.dll", Refused},
      {"Data\\CON\\x.dll", Refused},
      // A colon anywhere in a piece: a drive or an alternate stream.
      {"Data/x.dll:stream", Refused},
      {"Data/a:b/x.dll", Refused},
      {"Data/x.dll::$DATA", Refused},
      // The mark of the launcher's temporary siblings, in any letter case, however the path ends.
      {"Data/x.dll.embervale-12-3.part", Refused},
      {"Data/x.embervale-1-2.tmp", Refused},
      {"Data/Platform/Plugins/mod.ini.EMBERVALE-7-0.Replaced", Refused},
      {"Data/a.dll.embervale-1-1.superseded/", Refused},
      {"Data\\a.dll.embervale-1-1.part\\.\\", Refused},
      {"Data/a.embervale-1-1.part/y.dll", Refused},
      // Names that only look like the forms above.
      {"Data/x.dll", Accepted},
      {"Data//x.dll/", Accepted},
      {"Data/./x.dll", Accepted},
      {"Data/.hidden", Accepted},
      {"Data/ x.dll", Accepted},
      {"Data/x..dll", Accepted},
      {"Data/console.txt", Accepted},
      {"Data/com10", Accepted},
      {"Data/lpt", Accepted},
      {"Data/nul_x.txt", Accepted},
      {"Data/x.part/y.dll", Accepted},
      {"Data/x.partial", Accepted},
      {"x.part", Accepted},
      {"Data/X.DLL.PART", Accepted},
      {"Data/notes.2024-05.tmp", Accepted},
      {"Data/a.dll.1-1.part/", Accepted},
      {"Data/embervale-1-2.part", Accepted},
      {"Data/x.embervale-1.part", Accepted},
      {"Data/x.embervale-1-2b.tmp", Accepted},
  };
  const fs::path root = path_from_utf8("Edici\u00f3n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto inside = client_path::inside(root, c.text);
    if (c.verdict == Refused) {
      ASSERT_FALSE(inside);
      EXPECT_EQ(inside.error().display(), "unsafe manifest path: " + c.text);
    } else {
      EXPECT_TRUE(inside) << inside.error().display();
    }
  }
}

}  // namespace
