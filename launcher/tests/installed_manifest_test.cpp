#include "src/installed_manifest.h"

#include "common/testing/files.h"
#include "folder_files.h"
#include "test_app.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

using namespace app_lib;
using app_lib::testing::write;
using common::testing::read_file;
using common::testing::TempDir;
namespace fs = std::filesystem;

namespace {

std::string text_of(const Result<void>& r) {
  return r ? "ok" : r.error().display();
}

}  // namespace

TEST(InstalledManifest, WrittenPrettyAndReadBackOrNull) {
  TempDir install("installed");
  manifest::ClientManifest m{"1.2", "2025-01-01", "1.2.3.4", 7777, {{"Data/a b.pex", "ab", 3, "/u"}}, {}};
  ASSERT_EQ(text_of(installed_manifest::write(install.path(), m)), "ok");
  EXPECT_EQ(
      read_file(installed_manifest::path(install.path())),
      "{\n  \"client_version\": \"1.2\",\n  \"released_at\": \"2025-01-01\",\n  \"server_ip\": \"1.2.3.4\",\n"
      "  \"server_port\": 7777,\n  \"files\": [\n    {\n      \"path\": \"Data/a b.pex\",\n"
      "      \"sha256\": \"ab\",\n      \"size\": 3,\n      \"url\": \"/u\"\n    }\n  ],\n"
      "  \"managed_prefixes\": []\n}");
  auto back = installed_manifest::read(install.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(common::json::dump(manifest::to_json(*back)), common::json::dump(manifest::to_json(m)));
  EXPECT_EQ(common::testing::names_in(install.path() / "Data/Platform"),
            std::set<std::string>{"embervale-installed.json"});

  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: a folder in its place
    bool reads;
  };
  const Case cases[] = {
      {"{}", "{}", false},
      {"bom",
       "\xEF\xBB\xBF{\"client_version\":\"1\",\"released_at\":\"d\",\"server_ip\":\"i\",\"server_port\":1}",
       false},
      {"truncated", R"({"client_version":"1","released_at":"d",)", false},
      {"folder", std::nullopt, false},
      {"no files, extra key",
       R"({"client_version":"1","released_at":"d","server_ip":"i","server_port":1,"x":2})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("installed");
    if (c.content) {
      write(installed_manifest::path(dir.path()), *c.content);
    } else {
      fs::create_directories(installed_manifest::path(dir.path()));
    }
    EXPECT_EQ(installed_manifest::read(dir.path()).has_value(), c.reads);
  }
  TempDir empty("installed");
  EXPECT_FALSE(installed_manifest::read(empty.path()));
}

// An apply killed inside the record's replace, after the old file moved aside.
TEST(InstalledManifest, TheVersionReadAfterAnInterruptedReplaceIsTheOldOne) {
  TempDir install("installed");
  manifest::ClientManifest m{"1.2", "2025-01-01", "1.2.3.4", 7777, {}, {}};
  ASSERT_EQ(text_of(installed_manifest::write(install.path(), m)), "ok");
  const fs::path file = installed_manifest::path(install.path());
  fs::rename(file, file.string() + ".embervale-4242-1.replaced");

  app_lib::testing::TestApp app;
  auto installed = app.call("read_installed_version", nlohmann::json{{"installPath", install.path()}}.dump());
  const auto* version = std::get_if<shell::Resolved>(&*installed.outcome);
  ASSERT_TRUE(version);
  EXPECT_EQ(nlohmann::json::parse(version->json)["client_version"], "1.2");
  EXPECT_EQ(common::testing::names_in(file.parent_path()), std::set<std::string>{"embervale-installed.json"});
}
