// The registry as its callers use it, on both systems: seeded values of every type read back
// with their types and texts, names in any letter case, missing keys and values, and the writes
// that seeding the voice program's settings makes.
#include "platform/registry.h"

#include "system.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace reg = platform::registry;
using namespace std::literals;
using platform::testing::RegistrySeed;
using platform::testing::utf16le;

namespace {

// One seeded value: the raw type and bytes handed to RegistrySeed::put, and what reg::text_of must
// return for them, which is nullopt for the kinds that have no text.
struct Seeded {
  const char* name;
  std::uint32_t type;
  std::vector<std::uint8_t> data;
  std::optional<std::string> text;  // what text_of gives
};

// A function-local static, so SetUp and every case share one table that is built once. Each text
// value's bytes include the terminating NUL, which the expected text leaves out. The multi-string
// ends in a double NUL and reads back with its parts joined by a newline. The empty name is the
// key's default value.
const std::vector<Seeded>& seeded() {
  static const std::vector<Seeded> values = {
      {"InstallLocation", reg::type_sz, utf16le(u"C:\\Juegos\\Edición \"Aniversario\"\0"sv),
       "C:\\Juegos\\Edición \"Aniversario\""},
      {"Expand", reg::type_expand_sz, utf16le(u"%ProgramFiles%\\x\0"sv), "%ProgramFiles%\\x"},
      {"Multi", reg::type_multi_sz, utf16le(u"a\0日本\0\0"sv), "a\n日本"},
      {"Number", reg::type_dword, {0x2a, 0, 0, 0}, std::nullopt},
      {"Blob", reg::type_binary, {1, 2, 0xff}, std::nullopt},
      {"", reg::type_sz, utf16le(u"default\0"sv), "default"},
  };
  return values;
}

class Registry : public ::testing::TestWithParam<reg::Hive> {
 protected:
  void SetUp() override {
    // SetUp runs once per case, so each case writes all six values under one key below the fresh
    // root of its own RegistrySeed, in whichever hive the parameter names.
    for (const auto& v : seeded()) seed.put(GetParam(), "Steam\\Apps", v.name, v.type, v.data);
  }
  RegistrySeed seed;
};

TEST_P(Registry, EverySeededValueReadsBackWithItsTypeBytesAndText) {
  auto key = reg::Key::open(GetParam(), seed.root() + "\\Steam\\Apps");
  ASSERT_TRUE(key) << key.error().text();
  for (const auto& v : seeded()) {
    SCOPED_TRACE(v.name);
    // query succeeds with an empty optional for a missing value, so the call and the presence of
    // the value are checked separately.
    auto value = key->query(v.name);
    ASSERT_TRUE(value) << value.error().text();
    ASSERT_TRUE(value->has_value());
    EXPECT_EQ((*value)->type, v.type);
    EXPECT_EQ((*value)->data, v.data);
    EXPECT_EQ(reg::text_of(**value), v.text);
  }
}

TEST_P(Registry, KeyAndValueNamesIgnoreLetterCase) {
  // The path's parts are cased unlike the seeded key, and the value name below is all lower case,
  // so a match here needs case-blind comparison of both.
  std::string path = seed.root() + "\\STEAM\\apps";
  auto key = reg::Key::open(GetParam(), path);
  ASSERT_TRUE(key) << key.error().text();
  auto value = key->query("installlocation");
  ASSERT_TRUE(value && value->has_value());
  EXPECT_EQ(reg::text_of(**value), "C:\\Juegos\\Edición \"Aniversario\"");
}

TEST_P(Registry, AMissingValueIsNoneAndAMissingKeyIsFileNotFound) {
  auto key = reg::Key::open(GetParam(), seed.root() + "\\Steam\\Apps");
  ASSERT_TRUE(key);
  auto value = key->query("NotThere");
  ASSERT_TRUE(value) << value.error().text();
  EXPECT_FALSE(value->has_value());

  // One path lacks only its last part and the other lacks a middle part; both must fail with code
  // 2 on each system.
  for (const std::string& missing : {seed.root() + "\\Steam\\Gone", seed.root() + "\\Gone\\Deeper"}) {
    auto gone = reg::Key::open(GetParam(), missing);
    ASSERT_FALSE(gone) << missing;
    EXPECT_EQ(gone.error().code(), 2) << gone.error().text();  // ENOENT, ERROR_FILE_NOT_FOUND
    // message() is checked apart from text(), so the bare system message must not be empty either.
    EXPECT_FALSE(gone.error().message().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(BothHives, Registry,
                         ::testing::Values(reg::Hive::LocalMachine, reg::Hive::CurrentUser),
                         [](const ::testing::TestParamInfo<reg::Hive>& hive) {
                           // Names the two instantiations by hive, so failures read as
                           // LocalMachine or CurrentUser rather than as an index.
                           return hive.param == reg::Hive::LocalMachine ? "LocalMachine" : "CurrentUser";
                         });

TEST(RegistryWrite, CreatedKeysHoldTextValuesThatReadBackAsRegSz) {
  RegistrySeed seed;
  // A value in a sibling key below the same root, written first; the last checks prove that
  // creating and writing the voice settings key leaves it intact.
  seed.put(reg::Hive::CurrentUser, "Kept", "Other", reg::type_dword, {7, 0, 0, 0});
  const std::string path = seed.root() + "\\Voice\\Settings";
  {
    auto key = reg::Key::create(reg::Hive::CurrentUser, path);
    ASSERT_TRUE(key) << key.error().text();
    ASSERT_TRUE(key->set_string("shortcut/linux/ptt", "Mayús+Ñ"));
    // Writing the empty string and then a differently cased name must leave one value holding
    // "second", since names ignore case.
    ASSERT_TRUE(key->set_string("audio/input", ""));
    ASSERT_TRUE(key->set_string("Audio/Input", "second"));  // the same name, replaced
  }
  auto key = reg::Key::open(reg::Hive::CurrentUser, path);
  ASSERT_TRUE(key) << key.error().text();
  auto ptt = key->query("shortcut/linux/ptt");
  ASSERT_TRUE(ptt && ptt->has_value());
  EXPECT_EQ((*ptt)->type, reg::type_sz);
  // set_string stores UTF-16LE text with a terminating NUL, the same bytes that a seeded type_sz
  // value carries.
  EXPECT_EQ((*ptt)->data, utf16le(u"Mayús+Ñ\0"sv));
  auto input = key->query("audio/input");
  ASSERT_TRUE(input && input->has_value());
  EXPECT_EQ(reg::text_of(**input), "second");

  auto kept = reg::Key::open(reg::Hive::CurrentUser, seed.root() + "\\Kept");
  ASSERT_TRUE(kept);
  auto other = kept->query("Other");
  ASSERT_TRUE(other && other->has_value());
  EXPECT_EQ((*other)->data, (std::vector<std::uint8_t>{7, 0, 0, 0}));
}

}  // namespace
