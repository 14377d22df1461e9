/*
 * Exercises the diagnose module. write_bundle gathers log files from the game folder, the
 * Documents SKSE folder and the local app-data folder into a zip named diagnose-YYYYMMDD-HHMMSS
 * beside the launcher's log, then adds system.json from system_info. collect_and_upload writes
 * such a bundle and POSTs it to a vendor host whose base URL comes from an environment variable.
 * The Diagnose fixture sets environment variables so every folder the module reads or writes lies
 * under one temporary root. Zip contents and headers are checked through the external zipinfo and
 * unzip tools.
 */
#include "src/diagnose.h"

#include "command_output.h"
#include "test_app.h"
#include "vendor_host.h"

#include "platform/build_target.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

using namespace app_lib;
using app_lib::testing::command_output;
using app_lib::testing::read_file;
using app_lib::testing::ScopedEnv;
using app_lib::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Missing parent folders are created first, so a log can be dropped at any depth; binary mode
// keeps the bytes unchanged.
void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A final line without a trailing newline is still returned, and an empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Entry names in archive order, as zipinfo lists them.
std::vector<std::string> names(const fs::path& zip) {
  // The path is wrapped in single quotes for the shell, so it must not itself contain a single
  // quote.
  return lines_of(command_output("zipinfo -1 '" + zip.string() + "'"));
}

// Builds the exact text system_info is expected to produce: keys in alphabetical order, no spaces,
// with arch and os taken from the build target.
std::string system_json(const std::string& user) {
  return R"({"arch":")" + std::string(platform::build_target::arch) +
         R"(","launcher_version":"0.2.7","os":")" + std::string(platform::build_target::os) +
         R"(","user":")" + user + R"("})";
}

// A profile of its own: LOCALAPPDATA, HOME and the user name inside a temporary folder, and no
// USERPROFILE.
class Diagnose : public ::testing::Test {
 protected:
  // Clearing USERPROFILE leaves the test's HOME as the profile in use, which is where
  // documents_skse looks.
  Diagnose() { ::unsetenv("USERPROFILE"); }

  // Members are built in declaration order, so m_root exists before the paths derived from it and
  // before the ScopedEnv members point variables at them.
  TempDir m_root{"diagnose"};
  fs::path m_game = m_root.path() / "game";
  fs::path m_local = m_root.path() / "local";
  fs::path m_home = m_root.path() / "home";
  ScopedEnv m_local_env{"LOCALAPPDATA", m_local.string()};
  ScopedEnv m_home_env{"HOME", m_home.string()};
  ScopedEnv m_user{"USERNAME", "ana"};
  // Logs written here are stored under the same SKSE/ prefix as the game's Data/SKSE logs, as the
  // expected listing below shows.
  fs::path documents_skse() const {
    return m_home / "Documents" / "My Games" / "Skyrim Special Edition" / "SKSE";
  }
};

}  // namespace

TEST_F(Diagnose, BundleHoldsTheLogsInOrderWithUtcTimesAndNoZip64) {
  ScopedEnv tz("TZ", "America/Argentina/Buenos_Aires");  // UTC-3: catches a local-time DOS stamp
  ::tzset();
  // Game logs under Data/Platform/Logs keep their subfolders beneath the Logs/ prefix.
  write_file(m_game / "Data/Platform/Logs/client.log", std::string(200000, 'c'));
  write_file(m_game / "Data/Platform/Logs/old/client.1.log", "older");
  write_file(m_game / "Data/SKSE/skse64.log", "game skse");
  // This maps to the same entry name as the game's skse64.log; the listing and the content check
  // show the game's copy is kept and the bundle still succeeds.
  write_file(documents_skse() / "skse64.log", "documents skse, refused as a repeated name");
  write_file(documents_skse() / "skse64_loader.log", "loader");
  write_file(m_local / "SkyrimSE/crash.log", "crash");
  write_file(m_local / "BrannocEmbervale/launcher.log", "launcher");
  // An older zip in the output folder; the expected listing shows only launcher.log taken from
  // BrannocEmbervale, so earlier bundles are not collected.
  write_file(m_local / "BrannocEmbervale/diagnose-20200101-000000.zip", "an earlier bundle");

  // before and after bracket the call, so the stamp check can accept any second the call may have
  // used.
  const std::time_t before = std::time(nullptr);
  auto bundle = diagnose::write_bundle(m_game);
  const std::time_t after = std::time(nullptr);
  ::unsetenv("TZ");
  ::tzset();
  ASSERT_TRUE(bundle) << bundle.error().display();
  EXPECT_EQ(bundle->parent_path(), m_local / "BrannocEmbervale");
  EXPECT_TRUE(std::regex_match(bundle->filename().string(), std::regex(R"(diagnose-\d{8}-\d{6}\.zip)")));

  // Entries come in source order: game Logs, game SKSE, Documents SKSE, local SkyrimSE, local
  // BrannocEmbervale, and system.json last.
  EXPECT_EQ(names(*bundle),
            (std::vector<std::string>{"Logs/client.log", "Logs/old/client.1.log", "SKSE/skse64.log",
                                      "SKSE/skse64_loader.log", "SkyrimSE/crash.log",
                                      "BrannocEmbervale/launcher.log", "system.json"}));
  EXPECT_EQ(command_output("unzip -p '" + bundle->string() + "' system.json"), system_json("ana"));
  EXPECT_EQ(command_output("unzip -p '" + bundle->string() + "' SKSE/skse64.log"), "game skse");
  EXPECT_EQ(command_output("unzip -p '" + bundle->string() + "' Logs/client.log"), std::string(200000, 'c'));

  // No entry may use Zip64. Each of the seven entries must be deflated and need version 2.0 to
  // extract, so each label appears seven times.
  const std::string verbose = command_output("zipinfo -v '" + bundle->string() + "'");
  EXPECT_EQ(verbose.find("Zip64"), std::string::npos);
  EXPECT_EQ(verbose.find("64-bit"), std::string::npos);
  std::size_t methods = 0, versions = 0;
  std::set<std::string> stamps;
  for (const auto& line : lines_of(verbose)) {
    if (line.find("compression method:") != std::string::npos) {
      ++methods;
      EXPECT_NE(line.find("deflated"), std::string::npos) << line;
    }
    if (line.find("minimum software version required to extract:") != std::string::npos) {
      ++versions;
      EXPECT_NE(line.find("2.0"), std::string::npos) << line;
    }
    if (auto at = line.find("file last modified on (DOS date/time):"); at != std::string::npos) {
      // Keeps the text after the colon that follows the label, that is, the date and time.
      stamps.insert(line.substr(line.find(':', at) + 1));
    }
  }
  EXPECT_EQ(methods, 7u);
  EXPECT_EQ(versions, 7u);
  ASSERT_EQ(stamps.size(), 1u);  // one time for every entry
  // DOS times have two-second steps; the stamp must be one of the UTC times around the call.
  bool matched = false;
  // Only year through minute is compared, formatted in UTC. With TZ at UTC-3, a local-time stamp
  // would be three hours off and match no t.
  for (std::time_t t = before - 2; t <= after + 1; ++t) {
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char text[64];
    std::strftime(text, sizeof text, " %Y %b %d %H:%M:", &utc);
    if (stamps.begin()->find(text) != std::string::npos) matched = true;
  }
  EXPECT_TRUE(matched) << *stamps.begin();
}

TEST_F(Diagnose, UserNameAndMissingLogs) {
  struct Case {
    // username and user hold the USERNAME and USER values, with nullopt meaning unset; expected is
    // the user that system_info should report.
    std::optional<std::string> username, user;
    std::string expected;
  };
  const Case cases[] = {
      {"ana", "bob", "ana"}, {std::nullopt, "bob", "bob"}, {std::nullopt, std::nullopt, ""}};
  for (const auto& c : cases) {
    if (c.username)
      ::setenv("USERNAME", c.username->c_str(), 1);
    else
      ::unsetenv("USERNAME");
    if (c.user)
      ::setenv("USER", c.user->c_str(), 1);
    else
      ::unsetenv("USER");
    EXPECT_EQ(diagnose::system_info(), system_json(c.expected));
  }
  // With no log anywhere the bundle holds the description alone.
  auto bundle = diagnose::write_bundle(m_game);
  ASSERT_TRUE(bundle) << bundle.error().display();
  EXPECT_EQ(names(*bundle), std::vector<std::string>{"system.json"});
}

TEST_F(Diagnose, LaterBundlesLeaveEarlierOnesOutAndFolderLoopsEnd) {
  write_file(m_game / "Data/SKSE/skse64.log", "x");
  // loop points back at its own parent, so following it would recurse without end. The expected
  // set shows it adds nothing, while the link to an outside folder is followed and its file is
  // stored under the link's name.
  fs::create_directory_symlink(m_game / "Data/SKSE", m_game / "Data/SKSE/loop");
  fs::create_directory_symlink(m_root.path() / "elsewhere", m_game / "Data/SKSE/linked");
  write_file(m_root.path() / "elsewhere/linked.log", "followed");
  // The first bundle lands in the local BrannocEmbervale folder, and the second bundle's listing
  // must not contain it.
  auto first = diagnose::write_bundle(m_game);
  ASSERT_TRUE(first) << first.error().display();
  // A second later, so the second bundle has its own name.
  ::sleep(1);
  auto second = diagnose::write_bundle(m_game);
  ASSERT_TRUE(second) << second.error().display();
  // Names carry one-second resolution, so the sleep is what makes them differ.
  EXPECT_NE(*first, *second);
  const auto listed = names(*second);
  std::set<std::string> got(listed.begin(), listed.end());
  EXPECT_EQ(got, (std::set<std::string>{"SKSE/skse64.log", "SKSE/linked/linked.log", "system.json"}));
}

TEST_F(Diagnose, ALogPathThatIsAFileIsStoredByNameAndARepeatRejects) {
  // A plain file where the SkyrimSE folder is expected is stored as one entry named after that
  // folder.
  write_file(m_local / "SkyrimSE", "a file in place of the folder");
  auto bundle = diagnose::write_bundle(m_game);
  ASSERT_TRUE(bundle) << bundle.error().display();
  EXPECT_EQ(names(*bundle), (std::vector<std::string>{"SkyrimSE", "system.json"}));

  // Two log paths that are files of the same name: the second is refused and the call fails;
  // the bundle written so far stays on disk.
  fs::remove_all(m_local / "BrannocEmbervale");
  // Both Data/SKSE and the Documents SKSE path are now plain files, so both map to the entry name
  // SKSE.
  write_file(m_game / "Data/SKSE", "game");
  write_file(documents_skse(), "documents");
  auto refused = diagnose::write_bundle(m_game);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "zip: duplicate entry name: SKSE");
  EXPECT_EQ(std::distance(fs::directory_iterator(m_local / "BrannocEmbervale"), fs::directory_iterator()), 1);
}

// Without LOCALAPPDATA the bundle goes where the launcher's logs went, and collects them there.
TEST_F(Diagnose, WithoutLocalAppDataTheBundleGoesToTheDataHomeNeverTheWorkingFolder) {
  ::unsetenv("LOCALAPPDATA");
  // This file is reachable only through LOCALAPPDATA, so it must not appear in any listing below.
  write_file(m_local / "SkyrimSE/crash.log", "not collected without LOCALAPPDATA");
  const fs::path work = m_root.path() / "cwd";
  fs::create_directories(work);
  struct Case {
    const char* name;
    std::optional<std::string> xdg;
    fs::path folder;
  };
  // XDG_DATA_HOME is the folder when set; otherwise the folder is HOME/.local/share.
  const Case cases[] = {
      {"XDG_DATA_HOME", (m_root.path() / "xdg").string(), m_root.path() / "xdg"},
      {"home", std::nullopt, m_home / ".local" / "share"},
  };
  const fs::path old = fs::current_path();
  // Running from an empty working folder lets the final check show that nothing was written
  // relative to it.
  fs::current_path(work);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedEnv> xdg;
    if (c.xdg)
      xdg.emplace("XDG_DATA_HOME", *c.xdg);
    else
      xdg.emplace("XDG_DATA_HOME", std::nullopt);
    write_file(c.folder / "SkyrimSE/crash.log", "crash");
    write_file(c.folder / "BrannocEmbervale/launcher.log", "launcher");
    auto bundle = diagnose::write_bundle(m_game);
    // continue rather than an assertion, so the loop finishes and the working folder is still
    // restored.
    if (!bundle) {
      ADD_FAILURE() << bundle.error().display();
      continue;
    }
    EXPECT_EQ(bundle->parent_path(), c.folder / "BrannocEmbervale");
    EXPECT_EQ(names(*bundle), (std::vector<std::string>{"SkyrimSE/crash.log", "BrannocEmbervale/launcher.log",
                                                        "system.json"}));
  }
  fs::current_path(old);
  EXPECT_TRUE(fs::is_empty(work));
}

TEST_F(Diagnose, UploadPostsTheBundleAndReportsWhyItFailed) {
  // VendorHost serves on a local address; the module reaches it through
  // EMBERVALE_TEST_VENDOR_BASE_URL.
  app_lib::testing::VendorHost host;
  ScopedEnv base("EMBERVALE_TEST_VENDOR_BASE_URL", host.base_url());
  // Over a MiB, where a client would otherwise wait for "100 Continue".
  std::string big;
  // Varying digits keep the text from deflating to almost nothing, so the zip itself stays large.
  for (long i = 0; big.size() < 3'000'000; ++i) big += std::to_string(i * 7919 % 100003) + ",";
  write_file(m_game / "Data/Platform/Logs/client.log", big);
  struct Case {
    int status;
    std::string json_tail;
  };
  // 201 counts as uploaded. Other statuses give "HTTP <code> <reason>", with an unknown reason for
  // 599; the reply body plays no part.
  const Case cases[] = {{201, R"(,"uploaded":true,"upload_error":null})"},
                        {404, R"(,"uploaded":false,"upload_error":"HTTP 404 Not Found"})"},
                        {599, R"(,"uploaded":false,"upload_error":"HTTP 599 <unknown status code>"})"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    host.set("/embervale/report", app_lib::testing::Route{.status = c.status, .body = "ignored"});
    auto result = diagnose::collect_and_upload(m_game.string());
    ASSERT_TRUE(result) << result.error().display();
    // to_json emits zip_path, uploaded and upload_error in that order, with upload_error null
    // after a successful upload.
    EXPECT_EQ(common::json::dump(diagnose::to_json(*result)),
              R"({"zip_path":")" + result->zip_path + "\"" + c.json_tail);
    const auto requests = host.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().method, "POST");
    EXPECT_EQ(requests.back().header("Content-Type"), "application/zip");
    // With no Expect header, the body is sent without waiting for a 100 Continue reply.
    EXPECT_EQ(requests.back().header("Expect"), std::nullopt);
    EXPECT_EQ(requests.back().body, read_file(result->zip_path));
    ::sleep(1);  // the next bundle gets a name of its own
  }

  // A reply that never ends is cut at its cap, with the bundle uploaded whole.
  host.set("/embervale/report", app_lib::testing::Route{.body = std::string(4096, 'r'), .endless = true});
  auto endless = diagnose::collect_and_upload(m_game.string());
  ASSERT_TRUE(endless);
  // The reply is cut at 65536 bytes. collect_and_upload still succeeds and carries that cap error,
  // with the URL, in upload_error.
  EXPECT_EQ(endless->upload_error, "response body larger than the cap of 65536 bytes for url (" +
                                       host.url("/embervale/report") + ")");
  EXPECT_EQ(host.requests().back().body, read_file(endless->zip_path));
  ::sleep(1);

  // A port with nothing listening makes sending fail; the result still succeeds, reports the send
  // error and leaves the bundle on disk.
  const std::string dead = "http://127.0.0.1:" + std::to_string(app_lib::testing::closed_port());
  ScopedEnv closed("EMBERVALE_TEST_VENDOR_BASE_URL", dead);
  auto result = diagnose::collect_and_upload(m_game.string());
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->uploaded);
  EXPECT_EQ(result->upload_error, "error sending request for url (" + dead + "/embervale/report)");
  EXPECT_TRUE(fs::exists(result->zip_path));
}
