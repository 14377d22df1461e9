#include "src/mumble_settings.h"

#include "test_app.h"

#include "deployment.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

using namespace app_lib::testing;
namespace fs = std::filesystem;
namespace seeding = app_lib::mumble_settings;

namespace {

fs::path settings_file(const fs::path& appdata) {
  return appdata / "Mumble" / "Mumble" / "mumble_settings.json";
}

void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The file a first seeding writes for "ana".
std::string golden() {
  return "{\n"
         "  \"audio\": {\n"
         "    \"transmit_mode\": \"voice_activity\",\n"
         "    \"vad_max\": 0.05,\n"
         "    \"vad_min\": 0.005,\n"
         "    \"vad_source\": \"amplitude\"\n"
         "  },\n"
         "  \"last_connection\": {\n"
         "    \"server\": {\n"
         "      \"hostname\": \"" +
         std::string(deployment::voice_server_host) +
         "\",\n"
         "      \"port\": 64738\n"
         "    },\n"
         "    \"username\": \"ana\"\n"
         "  },\n"
         "  \"misc\": {\n"
         "    \"audio_wizard_has_been_shown\": true,\n"
         "    \"first_run_complete\": true\n"
         "  },\n"
         "  \"network\": {\n"
         "    \"auto_connect_to_last_server\": true,\n"
         "    \"reconnect_automatically\": true\n"
         "  },\n"
         "  \"plugins\": {\n"
         "    \"link\": {\n"
         "      \"enabled\": true,\n"
         "      \"positional_data_enabled\": true\n"
         "    }\n"
         "  },\n"
         "  \"settings_version\": 1,\n"
         "  \"ui\": {\n"
         "    \"display_talking_state_in_tray\": false,\n"
         "    \"hide_in_tray\": true\n"
         "  }\n"
         "}";
}

}  // namespace

TEST(MumbleSettings, SeedsOnlyWhatIsAbsent) {
  struct Case {
    std::string_view name;
    std::optional<std::string> before;  // nullopt: no file
    // Checked against the written document.
    std::function<void(const nlohmann::json&)> check;
  };
  const Case cases[] = {
      {"no folder, no file", std::nullopt, nullptr},
      {"empty object", "{}", nullptr},
      {"empty file", "", nullptr},
      {"a present key keeps its value, the rest of its section is added",
       R"({"audio":{"transmit_mode":"continuous"}})",
       [](const nlohmann::json& d) {
         EXPECT_EQ(d["audio"]["transmit_mode"], "continuous");
         EXPECT_EQ(d["audio"]["vad_min"], 0.005);
       }},
      {"null counts as present", R"({"last_connection":{"username":null}})",
       [](const nlohmann::json& d) { EXPECT_TRUE(d["last_connection"]["username"].is_null()); }},
      {"extra sections and keys survive, sorted",
       R"({"zeta":{"b":1,"a":[true]},"audio":{"x":"y"},"settings_version":7})",
       [](const nlohmann::json& d) {
         EXPECT_EQ(d["zeta"].dump(), R"({"a":[true],"b":1})");
         EXPECT_EQ(d["audio"]["x"], "y");
         EXPECT_EQ(d["settings_version"], 7);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir appdata;
    const fs::path file = settings_file(appdata.path());
    if (c.before) write(file, *c.before);
    ASSERT_TRUE(seeding::seed_settings_at(appdata.path(), "ana"));
    const std::string text = read_file(file);
    EXPECT_EQ(common::testing::names_in(file.parent_path()), std::set<std::string>{"mumble_settings.json"});
    if (!c.check) {
      EXPECT_EQ(text, golden());
      continue;
    }
    c.check(nlohmann::json::parse(text));
    // A second run with another name changes nothing.
    ASSERT_TRUE(seeding::seed_settings_at(appdata.path(), "bob"));
    EXPECT_EQ(read_file(file), text);
  }
}

TEST(MumbleSettings, SecondSeedingKeepsTheFirstName) {
  TempDir appdata;
  ASSERT_TRUE(seeding::seed_settings_at(appdata.path(), "ana"));
  ASSERT_TRUE(seeding::seed_settings_at(appdata.path(), "bob"));
  EXPECT_EQ(read_file(settings_file(appdata.path())), golden());
}

TEST(MumbleSettings, FilesThatWouldLoseSettingsAreLeftAlone) {
  struct Case {
    std::string_view name;
    std::string before;
    std::string message;
  };
  const Case cases[] = {
      {"array root", "[1,2]", "mumble_settings.json root no es objeto"},
      {"null root", "null", "mumble_settings.json root no es objeto"},
      {"not JSON", "not json",
       "parse settings.json: syntax error while parsing value - invalid literal; last read: 'no' at line 1 "
       "column 2"},
      {"invalid UTF-8", "{\"a\":\"\xff\"}", "read settings.json: stream did not contain valid UTF-8"},
      {"a section that is not an object", R"({"audio":"loud"})", "mumble_settings.json audio no es objeto"},
      {"a nested one", R"({"plugins":{"link":[]}})", "mumble_settings.json plugins.link no es objeto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir appdata;
    const fs::path file = settings_file(appdata.path());
    write(file, c.before);
    auto r = seeding::seed_settings_at(appdata.path(), "ana");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.message);
    EXPECT_EQ(read_file(file), c.before);
    EXPECT_EQ(common::testing::names_in(file.parent_path()), std::set<std::string>{"mumble_settings.json"});
  }
}

TEST(MumbleSettings, FailuresOfTheSteps) {
  {
    auto r = seeding::seed_settings_at(std::nullopt, "ana");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().debug(), "Other(\"APPDATA env var no seteada\")");
  }
  for (const char* value : {"", "relative/dir"}) {
    ScopedEnv env("APPDATA", value);
    EXPECT_FALSE(seeding::appdata_dir()) << value;
  }
  {
    ScopedEnv env("APPDATA", std::nullopt);
    EXPECT_EQ(seeding::seed_settings_json("ana").error().display(), "APPDATA env var no seteada");
  }
  TempDir root;
  {
    write(root.path() / "file", "");
    EXPECT_EQ(seeding::seed_settings_at(root.path() / "file", "ana").error().display(),
              "mkdir mumble appdata: Not a directory (os error 20)");
  }
  {
    const fs::path appdata = root.path() / "target-is-a-folder";
    fs::create_directories(settings_file(appdata) / "inside");
    EXPECT_EQ(seeding::seed_settings_at(appdata, "ana").error().display(),
              "read settings.json: Is a directory (os error 21)");
    EXPECT_TRUE(fs::exists(settings_file(appdata) / "inside"));
  }
}
