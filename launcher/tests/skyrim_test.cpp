/*
 * Tests Skyrim detection by writing a Wine-style system.reg into the test app's prefix, then
 * checking what skyrim::detect and the detect_skyrim command report. Games builds a temporary tree
 * of folders, some with and some without the game executable, and substitutes their paths for
 * @name@ marks in the hive text. write_hive turns a list of key sections into that file. Each case
 * rewrites the file before detecting, and the command test shows detection reads it afresh on
 * every call. The trimming test calls trim_unicode_space directly.
 */
#include "src/skyrim.h"

#include "test_app.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace app_lib::testing;
namespace fs = std::filesystem;
namespace skyrim = app_lib::skyrim;

namespace {

// Key paths use single backslashes here; write_hive doubles each one when it writes the bracketed
// key line.
constexpr std::string_view key1 = "SOFTWARE\\WOW6432Node\\Bethesda Softworks\\Skyrim Special Edition";
constexpr std::string_view key2 = "SOFTWARE\\Bethesda Softworks\\Skyrim Special Edition";
constexpr std::string_view key4 = "SOFTWARE\\Valve\\Steam\\Apps\\489830";

// A game folder tree: "game" and "other" hold SkyrimSE.exe, "empty" does not, "skse" also holds
// the loader, and "g\uFFFD" is the folder a lone surrogate turns into.
class Games {
 public:
  Games() {
    // Each of these four folders gets a one-byte SkyrimSE.exe, while "empty" is created without
    // one, so a value pointing there must be passed over.
    for (const char* name : {"game", "other", "skse", "g\uFFFD"}) touch(m_dir.path() / name / "SkyrimSE.exe");
    touch(m_dir.path() / "skse" / "skse64_loader.exe");
    fs::create_directories(m_dir.path() / "empty");
  }
  [[nodiscard]] std::string path(std::string_view name) const { return (m_dir.path() / name).string(); }
  [[nodiscard]] const fs::path& root() const { return m_dir.path(); }

  // Replaces @name@ by the folder's path.
  [[nodiscard]] std::string expand(std::string text) const {
    // Only these four names are marks; the surrogate folder is reached as @root@/g... in its own
    // case.
    for (const char* name : {"game", "other", "skse", "empty"}) {
      const std::string mark = std::string("@") + name + "@";
      // Searching again from the start after each replacement replaces every occurrence of the
      // mark.
      for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark))
        text.replace(at, mark.size(), path(name));
    }
    // Six is the length of "@root@".
    for (auto at = text.find("@root@"); at != std::string::npos; at = text.find("@root@")) {
      text.replace(at, 6, m_dir.path().string());
    }
    return text;
  }

 private:
  // Parent folders are created first, so a nested file can be touched in one call.
  static void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  TempDir m_dir{"skyrim-games"};
};

// One bracketed key of the hive and the value lines written under it.
struct Section {
  std::string_view key;
  std::string lines;  // value lines of the hive, @name@ marks expanded
};

// Writes prefix/system.reg anew, truncating any earlier one, as a header and then, for each
// section, "[key] 1700000000", a #time line and its expanded lines; key2, for example, becomes
// [SOFTWARE\\Bethesda Softworks\\Skyrim Special Edition].
void write_hive(const fs::path& prefix, const Games& games, const std::vector<Section>& sections) {
  std::string text = "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n#arch=win64\n";
  for (const auto& s : sections) {
    std::string key;
    for (char c : s.key) key += c == '\\' ? std::string("\\\\") : std::string(1, c);
    text += "\n[" + key + "] 1700000000\n#time=1d9\n" + games.expand(s.lines);
  }
  fs::create_directories(prefix);
  std::ofstream(prefix / "system.reg", std::ios::binary) << text;
}

}  // namespace

TEST(SkyrimDetect, RegistryKeysAndValuesInOrder) {
  TestApp app;
  Games games;
  struct Case {
    std::string_view name;
    std::vector<Section> hive;
    std::optional<std::string> install_path;  // @name@ expanded; nullopt: not found
  };
  // Read together, the cases show key2 winning over key4 whatever their order in the file. Within
  // a key, names are tried in turn and a folder without SkyrimSE.exe is skipped. Quoted and str(n)
  // values count, while dword and hex values do not.
  const Case cases[] = {
      {"only the store's key, last name", {{key4, "\"InstallLocation\"=\"@game@\"\n"}}, "@game@"},
      {"a wrong folder moves to the next name of the same key",
       {{key1, "\"installed path\"=\"@empty@\"\n\"Path\"=\"@game@\"\n"},
        {key2, "\"installed path\"=\"@other@\"\n"}},
       "@game@"},
      {"publisher before store",
       {{key4, "\"Path\"=\"@other@\"\n"}, {key2, "\"Path\"=\"@game@\"\n"}},
       "@game@"},
      {"spaces and a trailing line break", {{key2, "\"Path\"=\"  @game@\\r\\n\"\n"}}, "@game@"},
      {"Unicode white space", {{key2, "\"Path\"=\"\\x3000@game@\\x00a0\\x2029\"\n"}}, "@game@"},
      {"trailing separator kept", {{key2, "\"Path\"=\"@game@/\"\n"}}, "@game@/"},
      {"a number under a name is skipped",
       {{key1, "\"Path\"=dword:00000001\n\"InstallLocation\"=\"@game@\"\n"}},
       "@game@"},
      {"binary data is no text", {{key1, "\"Path\"=hex:2f,00\n"}}, std::nullopt},
      {"expand and multi strings count",
       {{key1, "\"installed path\"=str(2):\"@empty@\"\n\"Path\"=str(7):\"@game@\\0\"\n"}},
       "@game@"},
      {"a lone surrogate becomes U+FFFD", {{key1, "\"Path\"=\"@root@/g\\xd800\"\n"}}, "@root@/g\uFFFD"},
      {"empty and relative values are skipped",
       {{key1, "\"installed path\"=\"\"\n\"Path\"=\"game\"\n"}},
       std::nullopt},
      {"no entry anywhere", {{"SOFTWARE\\Other", "\"Path\"=\"@game@\"\n"}}, std::nullopt},
  };
  // A relative candidate would be found in the working folder.
  const fs::path old_cwd = fs::current_path();
  // With the working folder holding a real "game" folder, the relative "game" value of the skipped
  // case would resolve to a valid install, so a not-found result shows relative values are
  // refused.
  fs::current_path(games.root());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hive is rewritten for every case, so no section of an earlier case carries over.
    write_hive(app.wine_prefix(), games, c.hive);
    auto info = skyrim::detect();
    if (!c.install_path) {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().display(),
                "skyrim not detected \u2014 install Skyrim Special Edition via Steam first");
      continue;
    }
    ASSERT_TRUE(info) << info.error().display();
    const std::string expected = games.expand(*c.install_path);
    EXPECT_EQ(info->install_path, expected);
    // The derived paths add one slash only when needed: "@game@/" stays as given in install_path,
    // yet data_dir is ".../Data", not "...//Data".
    const std::string base = expected.ends_with("/") ? expected : expected + "/";
    EXPECT_EQ(info->data_dir, base + "Data");
    EXPECT_EQ(info->plugins_dir, base + "Data/Platform/Plugins");
    EXPECT_EQ(info->skse_loader, base + "skse64_loader.exe");
    // Only "skse" holds the loader, and no case points there.
    EXPECT_FALSE(info->skse_present);
  }
  fs::current_path(old_cwd);
}

TEST(SkyrimDetect, ReplyThroughTheCommand) {
  TestApp app;
  Games games;
  // The "skse" folder holds skse64_loader.exe, so the reply has skse_present true; exe_version is
  // null for these one-byte executables.
  write_hive(app.wine_prefix(), games, {{key4, "\"InstallLocation\"=\"@skse@\"\n"}});
  const std::string dir = games.path("skse");
  EXPECT_EQ(describe(app.call("detect_skyrim", "{}").outcome),
            resolved("{\"install_path\":\"" + dir + "\",\"exe_version\":null,\"data_dir\":\"" + dir +
                     "/Data\",\"plugins_dir\":\"" + dir + "/Data/Platform/Plugins\",\"skse_loader\":\"" +
                     dir + "/skse64_loader.exe\",\"skse_present\":true}"));

  // Detection runs afresh: the same app sees the entry go.
  fs::remove(app.wine_prefix() / "system.reg");
  EXPECT_EQ(describe(app.call("detect_skyrim", "{}").outcome),
            rejected("skyrim not detected \u2014 install Skyrim Special Edition via Steam first"));
}

// Trimming treats U+0085, U+00A0 and the U+2000 range as white space at either end, keeps inner
// spaces and leaves U+200B untouched.
TEST(SkyrimDetect, TrimsOnlyWhiteSpace) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\u0085a b\u00a0", "a b"},
      {"\u1680\u2000\u200a\u2028\u202f\u205f\u3000x\u3000", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // a zero-width space is not white space
      {"caf\u00e9 ", "caf\u00e9"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(skyrim::trim_unicode_space(in), out);
  }
}
