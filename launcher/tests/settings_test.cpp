/*
 * Exercises reading and writing the client settings file under settings::plugins_dir, both
 * directly and through TestApp's "read_client_settings" and "write_client_settings" commands.
 * Direct calls check the exact bytes and key order written, the per-member fallback to
 * default_prefs on read, and the error prefixes. Command calls check that bad arguments are
 * refused before the file is touched and that extra members are dropped. Concurrent saves are run
 * beside apply_plan pruning the same folder and behind folder_lock, and reads are shown to recover
 * from the .replaced and .tmp siblings an interrupted save can leave.
 */
#include "src/settings.h"

#include "src/folder_lock.h"
#include "src/updater.h"

#include "folder_files.h"
#include "test_app.h"

#include "deployment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

using namespace app_lib::testing;
namespace fs = std::filesystem;
namespace settings = app_lib::settings;
namespace updater = app_lib::updater;

namespace {

// The line breaks are the two characters backslash and n, because the key is compared as it
// appears inside a JSON string in the file.
const std::string pem =
    "-----BEGIN PUBLIC KEY-----\\n" + std::string(deployment::server_pubkey) + "\\n-----END PUBLIC KEY-----";

// Compares the four members the tests set, field by field.
bool same(const settings::ClientPrefs& a, const settings::ClientPrefs& b) {
  return a.server_ip == b.server_ip && a.server_port == b.server_port &&
         a.server_master_key == b.server_master_key && a.master == b.master;
}

}  // namespace

TEST(ClientSettings, WritesTheExactFileAndReadsItBack) {
  TempDir dir;
  const fs::path plugins = settings::plugins_dir(dir.path() / "game");
  // The quote, backslash and non-ASCII characters make the writer's escaping visible: quotes and
  // backslashes are escaped, while ñ and é are written as raw UTF-8.
  const settings::ClientPrefs prefs{"10.0.0.\"7\"\\ \u00f1", 7777, "key-\u00e9", "https://master.example"};
  ASSERT_TRUE(settings::write_client_settings(dir.path() / "game", prefs));
  // Keys are sorted, indented by two spaces and not followed by a final newline. Three fixed
  // members that ClientPrefs does not carry are always included.
  EXPECT_EQ(read_file(plugins / "embervale5-client-settings.txt"),
            "{\n"
            "  \"ignoreLoadOrderMismatch\": true,\n"
            "  \"master\": \"https://master.example\",\n"
            "  \"server-info-ignore\": true,\n"
            "  \"server-ip\": \"10.0.0.\\\"7\\\"\\\\ \u00f1\",\n"
            "  \"server-master-key\": \"key-\u00e9\",\n"
            "  \"server-port\": 7777,\n"
            "  \"server-public-keys\": {\n"
            "    \"brannoc\": \"" +
                pem +
                "\"\n"
                "  }\n"
                "}");
  // Each escaped line feed takes two characters instead of one, hence the extra 2.
  EXPECT_EQ(pem.size(), 112u + 2u) << "two line feeds, escaped";
  // Only the settings file is left, so no temporary sibling survives a successful write.
  EXPECT_EQ(common::testing::names_in(plugins), std::set<std::string>{"embervale5-client-settings.txt"});

  auto back = settings::read_client_settings(dir.path() / "game");
  ASSERT_TRUE(back) << back.error().display();
  // The outer result is for errors and the inner one for whether the file exists; both must hold
  // before the prefs are compared.
  ASSERT_TRUE(*back);
  EXPECT_TRUE(same(**back, prefs));
}

TEST(ClientSettings, ReaderFallsBackMemberByMember) {
  TempDir dir;
  const fs::path file = settings::plugins_dir(dir.path()) / "embervale5-client-settings.txt";
  const settings::ClientPrefs d = settings::default_prefs();
  EXPECT_EQ(d.server_port, 25565);
  EXPECT_EQ(d.server_master_key, "brannoc-embervale");

  struct Case {
    std::string_view text;
    settings::ClientPrefs expected;
  };
  // Top-level values that are not objects give all defaults. Wrong-typed, fractional and
  // out-of-range members fall back one by one, while an empty IP string is kept. Port 0 and 65535
  // are accepted as the ends of the range, unknown members are ignored, and a repeated key keeps
  // its last value ("b").
  const Case cases[] = {
      {"[]", d},
      {" 5 ", d},
      {R"({"server-ip":"","server-port":"25565"})", {"", 25565, d.server_master_key, d.master}},
      {R"({"server-ip":1,"server-port":-1,"server-master-key":null,"master":true})", d},
      {R"({"server-port":1.5})", d},
      {R"({"server-port":70000})", d},
      {R"({"server-port":0,"master":"m","server-master-key":"k","x":[1,{"y":2}]})",
       {d.server_ip, 0, "k", "m"}},
      {R"({"server-port":65535,"server-ip":"a","server-ip":"b"})",
       {"b", 65535, d.server_master_key, d.master}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(file, c.text);
    auto prefs = settings::read_client_settings(dir.path());
    ASSERT_TRUE(prefs) << prefs.error().display();
    ASSERT_TRUE(*prefs);
    EXPECT_TRUE(same(**prefs, c.expected)) << settings::to_json(**prefs).dump();
  }
}

TEST(ClientSettings, ReaderErrors) {
  TempDir dir;
  const fs::path file = settings::plugins_dir(dir.path()) / "embervale5-client-settings.txt";
  auto none = settings::read_client_settings(dir.path() / "missing");
  // A missing file is success with an empty result, not an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  struct Case {
    std::string_view name;
    std::string bytes;
    std::string display_prefix;
  };
  // A byte order mark, an unfinished value and trailing text are JSON errors, while bytes that are
  // not UTF-8 are reported under "io: ".
  const Case cases[] = {
      {"byte order mark", "\xEF\xBB\xBF{}", "json: "},
      {"syntax error", "{\"server-ip\":", "json: "},
      {"trailing text", "{} x", "json: "},
      {"invalid UTF-8", "{\"server-ip\":\"\xff\"}", "io: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(file, c.bytes);
    auto prefs = settings::read_client_settings(dir.path());
    ASSERT_FALSE(prefs);
    EXPECT_TRUE(prefs.error().display().starts_with(c.display_prefix)) << prefs.error().display();
  }
  fs::remove(file);
  // A folder standing at the file's name is an I/O error (21), not an absent file.
  fs::create_directories(file);
  auto folder = settings::read_client_settings(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().display(), "io: Is a directory (os error 21)");

  // The writer cannot create the folder where a file stands.
  write(dir.path() / "game" / "Data", "");
  auto blocked = settings::write_client_settings(dir.path() / "game", settings::default_prefs());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().display(), "io: Not a directory (os error 20)");
}

TEST(ClientSettings, Commands) {
  TestApp app;
  TempDir game;
  const std::string install = game.path().string();
  const fs::path file = settings::plugins_dir(game.path()) / "embervale5-client-settings.txt";
  // Reading before any write resolves to null.
  EXPECT_EQ(describe(app.call("read_client_settings", R"({"installPath":")" + install + "\"}").outcome),
            resolved("null"));

  const std::string prefs =
      R"({"server_ip":"1.2.3.4","server_port":2,"server_master_key":"k","master":"m","x":0})";
  EXPECT_EQ(describe(app.call("write_client_settings",
                              R"({"installPath":")" + install + R"(","prefs":)" + prefs + "}")
                         .outcome),
            resolved("null"));
  const std::string written = read_file(file);
  // Extra members of an older file are gone after a write.
  write(file, R"({"server-ip":"9.9.9.9","extra":1})");
  // Missing members come back as defaults, the master default being deployment::master_base_url.
  // The command answers with underscore keys while the file uses hyphenated ones, and the stray
  // "extra" member is not returned.
  EXPECT_EQ(
      describe(app.call("read_client_settings", R"({"installPath":")" + install + "\"}").outcome),
      resolved(
          R"({"server_ip":"9.9.9.9","server_port":25565,"server_master_key":"brannoc-embervale","master":")" +
          std::string(deployment::master_base_url) + "\"}"));
  write(file, written);
  EXPECT_EQ(describe(app.call("read_client_settings", R"({"installPath":")" + install + "\"}").outcome),
            resolved(R"({"server_ip":"1.2.3.4","server_port":2,"server_master_key":"k","master":"m"})"));

  // Bad prefs are refused before the file is touched.
  const auto before = fs::last_write_time(file);
  // The first record lacks master and the second has port 65536; both are rejected with an invalid
  // args message.
  for (std::string_view bad :
       {R"({"server_ip":"a","server_port":2,"server_master_key":"k"})",
        R"({"server_ip":"a","server_port":65536,"server_master_key":"k","master":"m"})"}) {
    SCOPED_TRACE(bad);
    auto r = app.call("write_client_settings",
                      R"({"installPath":")" + install + R"(","prefs":)" + std::string(bad) + "}");
    ASSERT_TRUE(r.outcome);
    EXPECT_TRUE(std::holds_alternative<shell::Rejected>(*r.outcome));
    EXPECT_TRUE(std::get<shell::Rejected>(*r.outcome)
                    .text.starts_with("invalid args `prefs` for command `write_client_settings`"))
        << describe(r.outcome);
  }
  EXPECT_EQ(read_file(file), written);
  // Unchanged text and modification time show that nothing was written for a rejected call.
  EXPECT_EQ(fs::last_write_time(file), before);
  // The array form of the record is accepted.
  EXPECT_EQ(describe(app.call("write_client_settings",
                              R"({"installPath":")" + install + R"(","prefs":["5.6.7.8",1,"k2","m2"]})")
                         .outcome),
            resolved("null"));
  EXPECT_NE(read_file(file).find("\"server-ip\": \"5.6.7.8\""), std::string::npos);
}

// Saves through the command at once, while applies that prune the folder holding the file run
// beside them: every save succeeds, the file holds one save's prefs whole, and nothing else is left.
TEST(ClientSettings, SavesAtOnceAllSucceedBesideAppliesThatPruneTheirFolder) {
  TestApp app;
  TempDir game;
  const std::string install = game.path().string();
  const fs::path plugins = settings::plugins_dir(game.path());
  updater::UpdatePlan plan;
  // The plan manages Data/Platform and lists the settings file, so each apply prunes the folder
  // the saves write into.
  plan.manifest.managed_prefixes = {"Data/Platform"};
  plan.manifest.files.resize(1);
  plan.manifest.files[0].path = "Data/Platform/Plugins/embervale5-client-settings.txt";

  std::atomic<bool> saving = true;
  std::atomic<int> applies = 0;
  std::thread pruner([&] {
    while (saving) {
      EXPECT_TRUE(updater::apply_plan(app.handle(), game.path(), plan, "http://127.0.0.1:9"));
      ++applies;
    }
  });
  constexpr int savers = 4, saves = 40;
  // Each saver records only into its own vector, so no locking is needed.
  std::vector<std::string> failed[savers];
  {
    // The jthreads join when this block ends, so all saves finish before saving is cleared and the
    // pruner stops.
    std::vector<std::jthread> threads;
    for (int t = 0; t < savers; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < saves; ++i) {
          const std::string prefs = R"({"server_ip":"10.0.)" + std::to_string(t) + "." + std::to_string(i) +
                                    R"(","server_port":7,"server_master_key":"k","master":"m"})";
          const std::string outcome =
              describe(app.call("write_client_settings",
                                R"({"installPath":")" + install + R"(","prefs":)" + prefs + "}")
                           .outcome);
          if (outcome != resolved("null")) failed[t].push_back(outcome);
        }
      });
    }
  }
  saving = false;
  pruner.join();
  EXPECT_GT(applies, 0);
  for (const auto& of_one : failed)
    EXPECT_TRUE(of_one.empty()) << of_one.size() << " failed, as " << of_one[0];

  auto last = settings::read_client_settings(game.path());
  ASSERT_TRUE(last && *last) << (last ? "no file" : last.error().display());
  EXPECT_TRUE((*last)->server_ip.starts_with("10.0.")) << (*last)->server_ip;
  // Neither the pruning nor the concurrent saves leave temporary siblings behind.
  EXPECT_EQ(common::testing::names_in(plugins), std::set<std::string>{"embervale5-client-settings.txt"});
}

// A save waits for whatever holds the game folder's lock (an apply, an SKSE install) and then
// completes; the later of two saves stays.
TEST(ClientSettings, ASaveWaitsForTheGameFoldersLock) {
  TestApp app;
  TempDir game;
  const auto save = [&](std::string_view ip) {
    return app.start("write_client_settings", R"({"installPath":")" + game.path().string() +
                                                  R"(","prefs":[")" + std::string(ip) + R"(",1,"k","m"]})");
  };
  auto waiting = [&] {
    // The guard is released when this lambda returns, which is what lets the first save finish.
    std::lock_guard held(*app_lib::folder_lock::of(game.path()));
    auto first = save("1.1.1.1");
    // Still blocked after 300 ms, and the absent plugins folder shows it has written nothing yet.
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_FALSE(fs::exists(settings::plugins_dir(game.path())));
    return first;
  }();
  EXPECT_EQ(describe(waiting.get()), resolved("null"));
  // Started only after the first completed, so its IP is the one that must remain.
  EXPECT_EQ(describe(save("2.2.2.2").get()), resolved("null"));
  auto prefs = settings::read_client_settings(game.path());
  ASSERT_TRUE(prefs && *prefs);
  EXPECT_EQ((*prefs)->server_ip, "2.2.2.2");
}

// What a save killed inside a replace that had to move the old file aside leaves: the old file
// under its moved-aside name, nothing at the name, and the new text in a temporary sibling.
TEST(ClientSettings, AReadAfterAnInterruptedReplaceFindsTheOldFile) {
  TempDir game;
  const settings::ClientPrefs old_prefs{"1.2.3.4", 7777, "k", "m"};
  ASSERT_TRUE(settings::write_client_settings(game.path(), old_prefs));
  const fs::path dir = settings::plugins_dir(game.path());
  // Reproduces what a killed replace leaves: the old file under a .replaced name, nothing at the
  // real name, and new text in a .tmp sibling.
  fs::rename(dir / "embervale5-client-settings.txt",
             dir / "embervale5-client-settings.txt.embervale-4242-1.replaced");
  write(dir / "embervale5-client-settings.txt.embervale-4242-2.tmp", "{\"server-ip\":\"new\"}");

  auto back = settings::read_client_settings(game.path());
  ASSERT_TRUE(back) << back.error().display();
  ASSERT_TRUE(*back);
  EXPECT_TRUE(same(**back, old_prefs));
  // The read moves the old file back and removes the temporary sibling, leaving only the settings
  // file.
  EXPECT_EQ(common::testing::names_in(dir), std::set<std::string>{"embervale5-client-settings.txt"});
}

// A save and a read sweep the launcher's own leftovers beside the settings file, by their mark
// alone: the player's files named in a like form stay as they are.
TEST(ClientSettings, SavesAndReadsLeaveThePlayersFilesNamedLikeTemporarySiblings) {
  TempDir game;
  const fs::path dir = settings::plugins_dir(game.path());
  // A map of file name to text; its entries must come through the save and the read byte for byte.
  for (const auto& [name, text] : player_files_named_like_siblings) write(dir / name, text);
  // This leftover carries the launcher's mark, so it is swept, and the expected map below has no
  // entry for it.
  write(dir / "embervale5-client-settings.txt.embervale-999999-1.tmp", "left by a killed save");
  ASSERT_TRUE(settings::write_client_settings(game.path(), settings::default_prefs()));
  auto back = settings::read_client_settings(game.path());
  ASSERT_TRUE(back && *back);
  auto expected = player_files_named_like_siblings;
  expected["embervale5-client-settings.txt"] = read_file(dir / "embervale5-client-settings.txt");
  EXPECT_EQ(contents_in(dir), expected);
}
