/*
 * Checks platform::registry on top of Wine hive files. A Prefix points WINEPREFIX at a temporary
 * folder, and hive text is written there directly: system.reg for LocalMachine and user.reg for
 * CurrentUser. The reads cover each value syntax the hive text uses, plus missing keys and values
 * and CRLF lines. The writes compare the rewritten file byte for byte, to prove that untouched
 * lines stay as they were. Each test builds its Prefix before any Key call, since the hives are
 * found through that variable.
 */
#include "platform/registry.h"

#include "common/testing/files.h"
#include "contract/system.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>

namespace fs = std::filesystem;
namespace reg = platform::registry;
using common::testing::read_file;
using common::testing::TempDir;
using platform::testing::utf16le;

namespace {

// A Wine prefix of the test's own, with the hives it writes.
class Prefix {
 public:
  // WINEPREFIX is set for the object's lifetime and unset when it is destroyed.
  Prefix() { ::setenv("WINEPREFIX", m_dir.path().c_str(), 1); }
  ~Prefix() { ::unsetenv("WINEPREFIX"); }
  Prefix(const Prefix&) = delete;
  Prefix& operator=(const Prefix&) = delete;

  [[nodiscard]] fs::path system() const { return m_dir.path() / "system.reg"; }
  [[nodiscard]] fs::path user() const { return m_dir.path() / "user.reg"; }
  void write(const fs::path& hive, std::string_view text) const {
    // Binary mode writes the text exactly as given, so the CRLF lines stay CRLF.
    std::ofstream(hive, std::ios::binary) << text;
  }

 private:
  TempDir m_dir{"registry-test"};
};

// The hive uses escaped backslashes and quotes, \x escapes mixed with raw UTF-8, a lone surrogate
// and str(2). It also has a hex(2) run continued onto a second line with a trailing backslash,
// hex(7), dword, hex, the @ default value, and a last key whose lines end in CRLF.
constexpr std::string_view machine_hive =
    "WINE REGISTRY Version 2\n"
    ";; All keys relative to \\\\Machine\n"
    "\n"
    "#arch=win64\n"
    "\n"
    "[Software\\\\Valve\\\\Steam\\\\Apps\\\\489830] 1700000000\n"
    "#time=1da0a0a0a0a0a0a\n"
    "\"InstallLocation\"=\"C:\\\\Games\\\\Sky \\\"rim\\\"\"\n"
    "\"Wide\"=\"\\x3000caf\\x00e9 \xc3\xb1\"\n"
    "\"Lone\"=\"a\\xd800b\"\n"
    "\"Expand\"=str(2):\"%ProgramFiles%\\\\x\"\n"
    "\"ExpandHex\"=hex(2):25,00,41,00,25,00,\\\n"
    "  00,00\n"
    "\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"
    "\"Number\"=dword:0000002a\n"
    "\"Blob\"=hex:01,02,ff\n"
    "@=\"default\"\n"
    "\n"
    "[Software\\\\Wow6432Node\\\\Crlf\\\\Key] 1700000000\r\n"
    "\"Path\"=\"/games/crlf\"\r\n";

}  // namespace

TEST(Registry, ReadsEveryValueKindOfAWineHive) {
  Prefix prefix;
  prefix.write(prefix.system(), machine_hive);
  // Key and value names compare without regard to case.
  auto key = reg::Key::open(reg::Hive::LocalMachine, "SOFTWARE\\valve\\Steam\\APPS\\489830");
  ASSERT_TRUE(key) << key.error().text();

  struct Case {
    std::string_view name;
    std::uint32_t type;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"installlocation", reg::type_sz, "C:\\Games\\Sky \"rim\""},
      {"Wide", reg::type_sz, "\u3000caf\u00e9 \u00f1"},
      {"Lone", reg::type_sz, "a\uFFFDb"},
      {"Expand", reg::type_expand_sz, "%ProgramFiles%\\x"},
      {"ExpandHex", reg::type_expand_sz, "%A%"},
      {"Multi", reg::type_multi_sz, "a\nb"},
      {"Number", reg::type_dword, std::nullopt},
      {"Blob", reg::type_binary, std::nullopt},
      {"", reg::type_sz, "default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = key->query(c.name);
    ASSERT_TRUE(value) << value.error().text();
    ASSERT_TRUE(value->has_value());
    EXPECT_EQ((*value)->type, c.type);
    EXPECT_EQ(reg::text_of(**value), c.text);
  }
  // dword data is the four little-endian bytes.
  EXPECT_EQ((*key->query("Number"))->data, (std::vector<std::uint8_t>{0x2a, 0, 0, 0}));
  EXPECT_EQ((*key->query("Blob"))->data, (std::vector<std::uint8_t>{1, 2, 0xff}));
  // Text data is what RegQueryValueExW gives: UTF-16LE with the terminating NUL.
  EXPECT_EQ((*key->query("Lone"))->data, utf16le(std::u16string_view(u"a\xd800"
                                                                     u"b\0",
                                                                     4)));

  // A missing value is a success holding an empty optional, not an error.
  auto absent = key->query("Installed Path");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  // The key is written with Wow6432Node but opened with WOW6432Node. Its value must come back from
  // the CRLF lines without a trailing \r.
  auto crlf = reg::Key::open(reg::Hive::LocalMachine, "Software\\WOW6432Node\\Crlf\\Key");
  ASSERT_TRUE(crlf) << crlf.error().text();
  EXPECT_EQ(reg::text_of(**crlf->query("Path")), "/games/crlf");
}

TEST(Registry, OpeningKeys) {
  Prefix prefix;
  // Before any hive file exists, opening fails with ENOENT.
  EXPECT_EQ(reg::Key::open(reg::Hive::LocalMachine, "Software").error().code(), ENOENT) << "no hive file";
  prefix.write(prefix.system(), machine_hive);
  // A parent that has no line of its own exists, and holds no values.
  auto parent = reg::Key::open(reg::Hive::LocalMachine, "Software\\Valve");
  ASSERT_TRUE(parent) << parent.error().text();
  EXPECT_FALSE(parent->query("InstallLocation")->has_value());
  // Names that are only prefixes of real keys, such as Val for Valve, do not match, and neither
  // does a name that is not in the file.
  for (std::string_view path : {"Software\\Val", "Software\\Valve\\Steam\\Apps\\48983", "Other"}) {
    SCOPED_TRACE(path);
    auto key = reg::Key::open(reg::Hive::LocalMachine, path);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().code(), ENOENT);
  }
  // HKEY_CURRENT_USER is the other file.
  EXPECT_FALSE(reg::Key::open(reg::Hive::CurrentUser, "Software\\Valve"));
}

TEST(Registry, TextOfTrimsNulsAndJoinsMultiStrings) {
  struct Case {
    std::string_view name;
    reg::Value value;
    std::optional<std::string> text;
  };
  // An odd trailing byte is dropped, so {0x41, 0, 0x42} gives "A". A surrogate pair joins into one
  // code point, a lone low surrogate gives U+FFFD, and a dword has no text.
  const Case cases[] = {
      {"sz with NULs", {reg::type_sz, utf16le(std::u16string_view(u"ab\0\0", 4))}, "ab"},
      {"empty", {reg::type_sz, {}}, ""},
      {"odd byte dropped", {reg::type_sz, {0x41, 0, 0x42}}, "A"},
      {"multi", {reg::type_multi_sz, utf16le(std::u16string_view(u"x\0y\0\0", 5))}, "x\ny"},
      {"surrogate pair", {reg::type_sz, utf16le(u"\xd83d\xde00")}, "\U0001F600"},
      {"lone low surrogate", {reg::type_expand_sz, utf16le(u"\xdc00z")}, "\uFFFDz"},
      {"dword", {reg::type_dword, {1, 0, 0, 0}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reg::text_of(c.value), c.text);
  }
}

TEST(Registry, WritesKeepTheRestOfTheHive) {
  Prefix prefix;
  // The hive has a #time line, a hex value continued onto a second line, and a second key; the
  // rewrite must keep all of them.
  const std::string before =
      "WINE REGISTRY Version 2\n"
      ";; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n"
      "\n"
      "[Software\\\\Mumble\\\\Mumble\\\\audio] 1700000000\n"
      "#time=1d9\n"
      "\"transmit\"=dword:00000001\n"
      "\"keep\"=hex:01,\\\n"
      "  02\n"
      "\n"
      "[Software\\\\Other] 1700000001\n"
      "\"x\"=\"y\"\n";
  prefix.write(prefix.user(), before);

  auto audio = reg::Key::create(reg::Hive::CurrentUser, "software\\mumble\\mumble\\AUDIO");
  ASSERT_TRUE(audio) << audio.error().text();
  // Creating a key that already exists leaves the file as it was.
  EXPECT_EQ(read_file(prefix.user()), before) << "creating an existing key changes nothing";
  // Replacing a value of another type, then adding one to the same key.
  ASSERT_TRUE(audio->set_string("Transmit", "2"));
  // A new value is appended at the end of its key's block, before the blank line. The é is written
  // as \x00e9, and the quote and backslash are escaped.
  ASSERT_TRUE(audio->set_string("wizard", "caf\u00e9 \"q\" \\"));
  EXPECT_EQ(read_file(prefix.user()),
            "WINE REGISTRY Version 2\n"
            ";; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n"
            "\n"
            "[Software\\\\Mumble\\\\Mumble\\\\audio] 1700000000\n"
            "#time=1d9\n"
            "\"Transmit\"=\"2\"\n"
            "\"keep\"=hex:01,\\\n"
            "  02\n"
            "\"wizard\"=\"caf\\x00e9 \\\"q\\\" \\\\\"\n"
            "\n"
            "[Software\\\\Other] 1700000001\n"
            "\"x\"=\"y\"\n");
  EXPECT_EQ(reg::text_of(**audio->query("WIZARD")), "caf\u00e9 \"q\" \\");
  EXPECT_EQ((*audio->query("keep"))->data, (std::vector<std::uint8_t>{1, 2}));

  // A new key goes at the end, with the values written into it.
  auto link = reg::Key::create(reg::Hive::CurrentUser, "Software\\Mumble\\Mumble\\plugins\\link");
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->set_string("enabled", "true"));
  const std::string after = read_file(prefix.user());
  // Everything before the changed value is unchanged.
  EXPECT_TRUE(after.starts_with(before.substr(0, before.find("\"transmit\""))));
  EXPECT_NE(after.find("\"x\"=\"y\"\n\n[Software\\\\Mumble\\\\Mumble\\\\plugins\\\\link] "),
            std::string::npos);
  EXPECT_TRUE(after.ends_with("\"enabled\"=\"true\"\n"));
  EXPECT_EQ(reg::text_of(**reg::Key::open(reg::Hive::CurrentUser, "Software\\Mumble\\Mumble\\plugins\\link")
                               ->query("enabled")),
            "true");
  // No .tmp file is left behind by the rewrites.
  for (const auto& name : common::testing::names_in(prefix.user().parent_path())) {
    EXPECT_FALSE(name.ends_with(".tmp")) << name;
  }
}

TEST(Registry, CreatesAMissingHiveAndRefusesWritesToReadKeys) {
  Prefix prefix;
  auto key = reg::Key::create(reg::Hive::CurrentUser, "Software\\New");
  ASSERT_TRUE(key) << key.error().text();
  // Creating a key with no user.reg present creates the file, starting with the version line.
  EXPECT_TRUE(read_file(prefix.user()).starts_with("WINE REGISTRY Version 2\n"));
  // The empty name is the key's default value.
  ASSERT_TRUE(key->set_string("", "d"));
  EXPECT_EQ(reg::text_of(**key->query("")), "d");

  auto read_only = reg::Key::open(reg::Hive::CurrentUser, "Software\\New");
  ASSERT_TRUE(read_only);
  // A key obtained through open refuses writes.
  EXPECT_FALSE(read_only->set_string("v", "x"));

  // A hive that cannot be replaced: its name is taken by a folder.
  fs::remove(prefix.system());
  // A folder now takes system.reg's name, so create in LocalMachine fails with EISDIR.
  fs::create_directories(prefix.system());
  auto blocked = reg::Key::create(reg::Hive::LocalMachine, "Software\\X");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code(), EISDIR);
}
