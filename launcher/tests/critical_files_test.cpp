/*
 * Checks the verify_critical_files command. Given an install folder and a JSON list of relative
 * paths, it resolves with the entries that do not exist there. Each entry is spelled exactly as
 * sent, with order and repeats kept. A `paths` value that is not a list is rejected.
 */
#include "test_app.h"

#include "platform/known_folders.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace app_lib::testing;
namespace fs = std::filesystem;

TEST(CriticalFiles, ReportsMissingEntriesAsGiven) {
  TestApp app;
  TempDir base;
  // A game folder named in non-ASCII text, as the page sends it (UTF-8).
  const fs::path game = base.path() / platform::known_folders::path_from_utf8("Skyrim Edición 日本");
  fs::create_directories(game / "a" / "b");
  std::ofstream(game / "a" / "b" / "f.dll") << "x";
  std::ofstream(game / "a" / platform::known_folders::path_from_utf8("Edición.esp")) << "x";
  const std::string install = platform::known_folders::path_to_utf8(game);
  struct Case {
    std::string_view paths;
    std::string_view missing;
  };
  // Leading, doubled and trailing slashes, an empty string and "///" all count as present. A
  // backslash stays part of a single name rather than acting as a separator. "." and ".." steps
  // are resolved before the check.
  const Case cases[] = {
      {"[]", "[]"},
      {R"(["a/b/f.dll","a/b","a"])", "[]"},
      {R"(["/a/b/f.dll","a//b/f.dll","a/b/","",  "///"])", "[]"},
      {R"(["x/y.dll","/x//y.dll/","a/b/f.dll","x/y.dll"])", R"(["x/y.dll","/x//y.dll/","x/y.dll"])"},
      {R"(["a\\b"])", R"(["a\\b"])"},
      {R"(["a/./b/../b/f.dll"])", "[]"},
      {R"(["a/Edición.esp","a/Otro ñ.esp"])", R"(["a/Otro ñ.esp"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paths);
    EXPECT_EQ(describe(app.call("verify_critical_files", R"({"installPath":")" + install + R"(","paths":)" +
                                                             std::string(c.paths) + "}")
                           .outcome),
              resolved(c.missing));
  }
  // When the install folder does not exist, every entry is reported missing, even empty strings,
  // which otherwise name the folder itself.
  EXPECT_EQ(describe(app.call("verify_critical_files",
                              R"({"installPath":")" + install + R"(/none","paths":["a","",""]})")
                         .outcome),
            resolved(R"(["a","",""])"));
  EXPECT_EQ(
      describe(
          app.call("verify_critical_files", R"({"installPath":")" + install + R"(","paths":"a"})").outcome),
      rejected(
          "invalid args `paths` for command `verify_critical_files`: invalid type: string \"a\", expected a "
          "sequence"));
}
