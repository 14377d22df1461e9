#include "test_app.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace app_lib::testing;
namespace fs = std::filesystem;

TEST(CriticalFiles, ReportsMissingEntriesAsGiven) {
  TestApp app;
  TempDir game;
  fs::create_directories(game.path() / "a" / "b");
  std::ofstream(game.path() / "a" / "b" / "f.dll") << "x";
  const std::string install = game.path().string();
  struct Case {
    std::string_view paths;
    std::string_view missing;
  };
  const Case cases[] = {
      {"[]", "[]"},
      {R"(["a/b/f.dll","a/b","a"])", "[]"},
      {R"(["/a/b/f.dll","a//b/f.dll","a/b/","",  "///"])", "[]"},
      {R"(["x/y.dll","/x//y.dll/","a/b/f.dll","x/y.dll"])", R"(["x/y.dll","/x//y.dll/","x/y.dll"])"},
      {R"(["a\\b"])", R"(["a\\b"])"},
      {R"(["a/./b/../b/f.dll"])", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paths);
    EXPECT_EQ(describe(app.call("verify_critical_files", R"({"installPath":")" + install + R"(","paths":)" +
                                                             std::string(c.paths) + "}")
                           .outcome),
              resolved(c.missing));
  }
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
