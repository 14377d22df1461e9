// The voice client's database rows and registry values, each seeded only when absent.
#include "src/mumble_db.h"

#include "src/mumble_settings.h"
#include "src/sqlite.h"

#include "common/log.h"
#include "deployment.h"
#include "platform/known_folders.h"
#include "platform/registry.h"

#include <sqlite3.h>

#include <system_error>

namespace app_lib::mumble_db {
namespace {

namespace fs = std::filesystem;

// Written only into a new servers row; existing rows are matched by host and port, never by name.
constexpr std::string_view server_name = "Brannoc Embervale RP";
// NOMUTEX puts the connection in multi-thread mode, which fits because it lives only inside one
// call of seed_database.
constexpr int open_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// A statement waits up to 5000 ms for a lock held by another connection before failing as busy.
constexpr int busy_timeout_ms = 5000;

// IF NOT EXISTS leaves tables that already exist as they are, so a database the client made
// earlier keeps its own columns.
constexpr const char* schema =
    "CREATE TABLE IF NOT EXISTS `servers` (\n"
    "`id` INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "`name` TEXT,\n"
    "`hostname` TEXT,\n"
    "`port` INTEGER DEFAULT 64738,\n"
    "`username` TEXT,\n"
    "`password` TEXT\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS `cert` (\n"
    "`id` INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "`hostname` TEXT,\n"
    "`port` INTEGER,\n"
    "`digest` TEXT\n"
    ");";

// A deployment digest of any other length fails the build.
static_assert(deployment::mumble_cert_digest.size() == 40);

std::shared_ptr<spdlog::logger> logger() {
  return common::log::get("app_lib::mumble_db");
}

error::Other fail(std::string step, std::string_view detail) {
  step += detail;
  return error::Other{std::move(step)};
}

// A 1-based positional parameter (?1, ?2 …) with its text or integer value.
struct Param {
  int index;
  std::variant<std::string_view, std::int64_t> value;
};

sqlite::Result<sqlite::Statement> prepared(sqlite::Database& db, std::string_view sql,
                                           std::initializer_list<Param> params) {
  auto stmt = db.prepare(sql);
  if (!stmt) return stmt.error();
  for (const auto& p : params) {
    // visit picks the bind overload by the held type; the first failed bind ends preparation with
    // its error.
    auto bound = std::visit([&](auto v) { return stmt->bind(p.index, v); }, p.value);
    if (!bound) return bound.error();
  }
  return stmt;
}

// A failing count counts as absent: the insert that follows decides.
bool present(sqlite::Database& db, std::string_view sql, std::initializer_list<Param> params) {
  auto stmt = prepared(db, sql, params);
  if (!stmt) return false;
  // Counts as present only when the step succeeds, yields a row, and that row's first column is
  // nonzero.
  auto row = stmt->step();
  return row && *row && stmt->column_int64(0) != 0;
}

sqlite::Result<void> run(sqlite::Database& db, std::string_view sql, std::initializer_list<Param> params) {
  auto stmt = prepared(db, sql, params);
  if (!stmt) return stmt.error();
  // One step runs an INSERT; its row flag is not looked at.
  auto done = stmt->step();
  if (!done) return done.error();
  return {};
}

Result<void> seed_database() {
  auto dir = mumble_settings::appdata_dir();
  if (!dir) return error::Other{"APPDATA env var no seteada \u2014 perfil Windows roto"};
  const fs::path db_path = *dir / "Mumble" / "Mumble" / "mumble.sqlite";
  std::error_code ec;
  // Unlike in mumble.cpp, a failure here is checked and ends seeding before the database is
  // opened.
  fs::create_directories(db_path.parent_path(), ec);
  if (ec) return fail("mkdir mumble appdata: ", platform::OsError(ec).text());

  auto db = sqlite::Database::open(db_path, open_flags, busy_timeout_ms);
  if (!db) {
    return fail("open sqlite " + platform::known_folders::path_to_utf8(db_path) + ": ", db.error().message);
  }
  if (auto made = db->exec(schema); !made) return fail("create tables: ", made.error().message);

  const std::string_view host = deployment::voice_server_host;
  const std::int64_t port = deployment::voice_server_port;
  const std::string_view digest = deployment::mumble_cert_digest;
  // Matched on all three values, so a different digest for the same host and port adds a second
  // cert row rather than changing the first.
  if (present(*db, "SELECT COUNT(*) FROM cert WHERE hostname=?1 AND port=?2 AND digest=?3",
              {{1, host}, {2, port}, {3, digest}})) {
    logger()->info("[mumble-db] cert already pinned, skip");
  } else {
    auto pinned = run(*db, "INSERT INTO cert (hostname, port, digest) VALUES (?1, ?2, ?3)",
                      {{1, host}, {2, port}, {3, digest}});
    if (!pinned) return fail("insert cert: ", pinned.error().message);
    logger()->info("[mumble-db] cert pinned for {}", host);
  }

  // Matched on host and port only; a new row gets empty strings for username and password.
  if (present(*db, "SELECT COUNT(*) FROM servers WHERE hostname=?1 AND port=?2", {{1, host}, {2, port}})) {
    logger()->info("[mumble-db] server already registered, skip");
  } else {
    auto added =
        run(*db, "INSERT INTO servers (name, hostname, port, username, password) VALUES (?1, ?2, ?3, ?4, ?5)",
            {{1, server_name}, {2, host}, {3, port}, {4, std::string_view("")}, {5, std::string_view("")}});
    if (!added) return fail("insert server: ", added.error().message);
    logger()->info("[mumble-db] server registered: {}", server_name);
  }
  return {};
}

struct RegistryEntry {
  std::string_view key;
  std::string_view name;
  std::string_view data;
};

// Every value is written as a string, the number "2" included; entries run in order and the first
// failure stops the rest.
constexpr RegistryEntry registry_entries[] = {
    {R"(Software\Mumble\Mumble\plugins\link)", "enabled", "true"},
    {R"(Software\Mumble\Mumble\plugins\link)", "positional", "true"},
    {R"(Software\Mumble\Mumble\audio)", "transmit", "2"},
    {R"(Software\Mumble\Mumble\ui)", "audiowizard", "false"},
    {R"(Software\Mumble\Mumble\ui)", "firstrun", "false"},
};

// A value of any text type counts as set, whatever it says; one of another type, or one that
// cannot be read, is written over.
Result<void> seed_registry() {
  namespace registry = platform::registry;
  for (const auto& entry : registry_entries) {
    auto key = registry::Key::create(registry::Hive::CurrentUser, entry.key);
    if (!key) return fail("create regkey " + std::string(entry.key) + ": ", key.error().text());
    auto value = key->query(entry.name);
    // query gives an error, an absent value or a value; only a readable value of a text type skips
    // the write.
    if (value && *value && registry::text_of(**value)) {
      logger()->info("[mumble-db] reg {}\\{} already set, skip", entry.key, entry.name);
      continue;
    }
    auto set = key->set_string(entry.name, entry.data);
    if (!set) return fail("set value " + std::string(entry.name) + ": ", set.error().text());
    logger()->info("[mumble-db] reg seeded: {}\\{} = {}", entry.key, entry.name, entry.data);
  }
  return {};
}

}  // namespace

Result<void> seed_all() {
  // The database comes first; a failure there returns before any registry value is touched.
  auto seeded = seed_database();
  if (!seeded) return seeded.error();
  return seed_registry();
}

}  // namespace app_lib::mumble_db
