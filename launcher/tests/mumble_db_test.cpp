/*
 * Tests mumble_db::seed_all. It creates the client's sqlite database and tables under APPDATA,
 * pins a certificate, registers one server row, and then writes five values under current-user
 * registry keys. Each test gets a fresh temporary home with APPDATA and WINEPREFIX pointed into
 * it. The database is inspected with the sqlite3 command-line program, and registry values are
 * read back as type plus raw UTF-16LE bytes. The tests check that a second run only skips, that
 * matching rows and text-typed values are kept, and that each failing step is named while earlier
 * steps stay done. An empty, relative or unset APPDATA must touch nothing.
 */
#include "src/mumble_db.h"

#include "command_output.h"
#include "common/testing/log_capture.h"
#include "test_app.h"

#include "deployment.h"
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

using namespace app_lib;
using app_lib::testing::ScopedEnv;
using app_lib::testing::TempDir;
using common::testing::ModuleLogCapture;
namespace fs = std::filesystem;

namespace {

// The sqlite3 command-line program's output for one statement.
std::string sqlite_cli(const fs::path& db, const std::string& sql) {
  // The SQL sits inside double quotes on a shell line, so statements passed here use only single
  // quotes. -batch keeps prompts out of the output.
  return app_lib::testing::command_output("sqlite3 -batch '" + db.string() + "' \"" + sql + "\"");
}

// Maps success to "ok" so both outcomes compare as plain strings.
std::string failure(const Result<void>& r) {
  return r ? "ok" : r.error().display();
}

// Members are built in declaration order: the temp home exists before both variables point into
// it, and m_db is derived from the same home.
class MumbleDb : public ::testing::Test {
 protected:
  TempDir m_home{"mumble-db"};
  ScopedEnv m_appdata{"APPDATA", (m_home.path() / "Roaming").string()};
  ScopedEnv m_wine{"WINEPREFIX", (m_home.path() / "wine").string()};
  fs::path m_db = m_home.path() / "Roaming" / "Mumble" / "Mumble" / "mumble.sqlite";

  // sqlite3 prints nothing on success, so any output is an error and fails the test.
  void make_db(const std::string& sql) {
    fs::create_directories(m_db.parent_path());
    ASSERT_EQ(sqlite_cli(m_db, sql), "");
  }
};

namespace reg = platform::registry;

// The value as the registry layer reads it back: its type and its UTF-16LE bytes.
std::string reg_value(std::string_view key, std::string_view name) {
  // Tells apart a missing key, a missing value (an error or an empty result) and a present value.
  // A present value prints as its type number, a colon and its data bytes.
  auto k = reg::Key::open(reg::Hive::CurrentUser, key);
  if (!k) return "no key";
  auto v = k->query(name);
  if (!v || !*v) return "no value";
  return std::to_string((*v)->type) + ":" + std::string((*v)->data.begin(), (*v)->data.end());
}

// Widens ASCII to UTF-16LE by adding a zero byte after each char and then a two-byte terminator.
// For example, "2" becomes the four bytes '2', 0, 0, 0.
std::string utf16(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out + std::string(2, '\0');
}

// The expectations follow the deployment constants, so they hold whatever host and digest are
// built in.
const std::string host(deployment::voice_server_host);
const std::string digest(deployment::mumble_cert_digest);

}  // namespace

TEST_F(MumbleDb, SeedsAFreshProfileOnceAndThenOnlySkips) {
  {
    ModuleLogCapture log("app_lib::mumble_db");
    ASSERT_EQ(failure(mumble_db::seed_all()), "ok");
    EXPECT_EQ(log.count_starting("info [mumble-db] cert pinned for " + host), 1u);
    EXPECT_EQ(log.count_starting("info [mumble-db] server registered: Brannoc Embervale RP"), 1u);
    // Five registry values in all; transmit is also checked by its full log line.
    EXPECT_EQ(log.count_starting("info [mumble-db] reg seeded: "), 5u);
    EXPECT_EQ(
        log.count_starting("info [mumble-db] reg seeded: Software\\Mumble\\Mumble\\audio\\transmit = 2"), 1u);
  }
  EXPECT_EQ(reg_value(R"(Software\Mumble\Mumble\plugins\link)", "enabled"), "1:" + utf16("true"));
  EXPECT_EQ(reg_value(R"(Software\Mumble\Mumble\plugins\link)", "positional"), "1:" + utf16("true"));
  EXPECT_EQ(reg_value(R"(Software\Mumble\Mumble\audio)", "transmit"), "1:" + utf16("2"));
  EXPECT_EQ(reg_value(R"(Software\Mumble\Mumble\ui)", "audiowizard"), "1:" + utf16("false"));
  EXPECT_EQ(reg_value(R"(Software\Mumble\Mumble\ui)", "firstrun"), "1:" + utf16("false"));
  // The schema is searched rather than compared whole; this checks the backquoted column layout
  // the seeder creates.
  const std::string schema = sqlite_cli(m_db, ".schema");
  EXPECT_NE(schema.find("CREATE TABLE `servers` (\n`id` INTEGER PRIMARY KEY AUTOINCREMENT,\n`name` TEXT,"),
            std::string::npos)
      << schema;
  EXPECT_NE(schema.find("CREATE TABLE `cert` ("), std::string::npos) << schema;
  // typeof and length show that port is stored as an integer and that username and password are
  // empty text, not NULL.
  const std::string servers =
      "SELECT "
      "name,hostname,port,typeof(port),typeof(username),length(username),typeof(password),length(password) "
      "FROM servers";
  EXPECT_EQ(sqlite_cli(m_db, servers), "Brannoc Embervale RP|" + host + "|64738|integer|text|0|text|0\n");
  EXPECT_EQ(sqlite_cli(m_db, "SELECT hostname,port,typeof(port),digest FROM cert"),
            host + "|64738|integer|" + digest + "\n");

  // The second run uses a new capture. Every step logs a skip, and each table keeps exactly one
  // row.
  ModuleLogCapture log("app_lib::mumble_db");
  ASSERT_EQ(failure(mumble_db::seed_all()), "ok");
  EXPECT_EQ(log.count_starting("info [mumble-db] cert already pinned, skip"), 1u);
  EXPECT_EQ(log.count_starting("info [mumble-db] server already registered, skip"), 1u);
  EXPECT_EQ(log.count_starting("info [mumble-db] reg "), 5u);
  EXPECT_EQ(
      log.count_starting("info [mumble-db] reg Software\\Mumble\\Mumble\\ui\\firstrun already set, skip"),
      1u);
  EXPECT_EQ(sqlite_cli(m_db, "SELECT (SELECT COUNT(*) FROM servers), (SELECT COUNT(*) FROM cert)"), "1|1\n");
}

TEST_F(MumbleDb, ExistingRowsDecideByTheirMatchingRules) {
  // A server row for the host and port counts whatever its name and user; a pin counts only with
  // the same digest, so an older one gets a second row beside it.
  make_db(
      "CREATE TABLE servers (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, hostname TEXT, port INTEGER, "
      "username TEXT, password TEXT);"
      "CREATE TABLE cert (id INTEGER PRIMARY KEY AUTOINCREMENT, hostname TEXT, port INTEGER, digest TEXT);"
      "INSERT INTO servers (name, hostname, port, username, password) VALUES ('Mine', '" +
      host +
      "', 64738, 'me', NULL);"
      "INSERT INTO cert (hostname, port, digest) VALUES ('" +
      host + "', 64738, 'OLD');");
  ASSERT_EQ(failure(mumble_db::seed_all()), "ok");
  EXPECT_EQ(sqlite_cli(m_db, "SELECT name,username FROM servers"), "Mine|me\n");
  // ORDER BY id shows the old pin first and the new digest appended after it.
  EXPECT_EQ(sqlite_cli(m_db, "SELECT digest FROM cert ORDER BY id"), "OLD\n" + digest + "\n");
}

TEST_F(MumbleDb, RegistryValuesOfATextTypeStayAndOthersAreReplaced) {
  fs::create_directories(m_home.path() / "wine");
  // The registry file under WINEPREFIX is written by hand with three values of different types
  // before seeding runs.
  std::ofstream(m_home.path() / "wine" / "user.reg", std::ios::binary)
      << "WINE REGISTRY Version 2\n"
         ";; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n\n"
         "#arch=win64\n\n"
         "[Software\\\\Mumble\\\\Mumble\\\\audio] 1700000000\n"
         "\"transmit\"=str(2):\"%X%\"\n\n"
         "[Software\\\\Mumble\\\\Mumble\\\\plugins\\\\link] 1700000000\n"
         "\"enabled\"=dword:00000001\n"
         "\"positional\"=\"false\"\n";
  ASSERT_EQ(failure(mumble_db::seed_all()), "ok");
  EXPECT_EQ(reg_value(R"(Software\Mumble\Mumble\plugins\link)", "enabled"), "1:" + utf16("true"));
  EXPECT_EQ(reg_value(R"(Software\Mumble\Mumble\plugins\link)", "positional"), "1:" + utf16("false"));
  // transmit is a str(2) value, a text type, so it stays as type 2. The dword enabled is replaced
  // by the text "true". positional is already plain text "false" and is kept.
  EXPECT_EQ(reg_value(R"(Software\Mumble\Mumble\audio)", "transmit"), "2:" + utf16("%X%"));
}

// Each case starts from an empty Roaming folder. Every expected text is the step name followed by
// the underlying sqlite or OS message.
TEST_F(MumbleDb, FailuresNameTheirStep) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string text;
  };
  const std::string db_text = m_db.string();
  const Case cases[] = {
      {"no username column",
       [&] {
         make_db(
             "CREATE TABLE servers (id INTEGER PRIMARY KEY, name TEXT, hostname TEXT, port INTEGER, password "
             "TEXT);");
       },
       "insert server: table servers has no column named username"},
      {"not a database",
       [&] {
         fs::create_directories(m_db.parent_path());
         // 4096 bytes of 'x' sit where the database header would be, so the open succeeds and the
         // first statement, creating the tables, is the one that fails.
         std::ofstream(m_db) << std::string(4096, 'x');
       },
       "create tables: file is not a database"},
      {"a folder in the way", [&] { fs::create_directories(m_db); },
       "open sqlite " + db_text + ": unable to open database file"},
      {"a file where the folder goes",
       [&] {
         fs::create_directories(m_home.path() / "Roaming");
         std::ofstream(m_home.path() / "Roaming" / "Mumble") << "x";
       },
       "mkdir mumble appdata: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m_home.path() / "Roaming");
    c.arrange();
    EXPECT_EQ(failure(mumble_db::seed_all()), c.text);
  }
  // The pin made before the server insert failed stays, and the registry is not touched.
  fs::remove_all(m_home.path() / "Roaming");
  // Replays the no-username case to see what the failed run left behind.
  cases[0].arrange();
  (void)mumble_db::seed_all();
  EXPECT_EQ(sqlite_cli(m_db, "SELECT COUNT(*) FROM cert"), "1\n");
  EXPECT_FALSE(fs::exists(m_home.path() / "wine"));

  // A registry that cannot be written fails after the database stage, which stays done.
  fs::remove_all(m_home.path() / "Roaming");
  // A plain file named wine sits where WINEPREFIX points, so the registry stage cannot create its
  // first key.
  std::ofstream(m_home.path() / "wine") << "a file where the prefix folder goes";
  const std::string text = failure(mumble_db::seed_all());
  EXPECT_TRUE(text.starts_with(R"(create regkey Software\Mumble\Mumble\plugins\link: )")) << text;
  EXPECT_EQ(sqlite_cli(m_db, "SELECT COUNT(*) FROM servers"), "1\n");
}

TEST_F(MumbleDb, WithoutAProfileFolderNothingIsTouched) {
  // Empty and relative values get the same message as an unset variable.
  for (const char* value : {"", "relative/path"}) {
    SCOPED_TRACE(value);
    ScopedEnv appdata("APPDATA", value);
    EXPECT_EQ(failure(mumble_db::seed_all()), "APPDATA env var no seteada \u2014 perfil Windows roto");
  }
  ::unsetenv("APPDATA");
  EXPECT_EQ(failure(mumble_db::seed_all()), "APPDATA env var no seteada \u2014 perfil Windows roto");
  // Nothing is created under either Roaming or the WINEPREFIX path.
  EXPECT_FALSE(fs::exists(m_home.path() / "Roaming"));
  EXPECT_FALSE(fs::exists(m_home.path() / "wine"));
}

// Slow: another process holds the database for seven seconds.
TEST_F(MumbleDb, ALockHeldLongerThanTheBusyTimeoutFails) {
  // The database file must exist so the holding sqlite3 can lock it.
  make_db("CREATE TABLE t (x);");
  const fs::path marker = m_home.path() / "locked";
  // The holder touches the marker only after BEGIN EXCLUSIVE. Waiting for the marker therefore
  // makes sure the lock is held before seeding starts.
  auto holder = platform::process::spawn(
      {.program = "/usr/bin/sqlite3",
       .args = {m_db.string(), "BEGIN EXCLUSIVE;", ".system touch '" + marker.string() + "'",
                ".system sleep 7", "COMMIT;"}});
  ASSERT_TRUE(holder);
  ASSERT_TRUE(app_lib::testing::wait_for_file(marker));
  const auto start = std::chrono::steady_clock::now();
  const std::string text = failure(mumble_db::seed_all());
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(text, "create tables: database is locked");
  // At least 4.9 s shows seed_all waited for a busy timeout before failing, rather than failing at
  // once. The seven-second hold outlasts that wait.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  (void)holder->wait();
}
