// SQLite handles and their error texts.
#include "src/sqlite.h"

#include "platform/known_folders.h"

#include <sqlite3.h>

#include <stdexcept>

namespace app_lib::sqlite {

// Only the SQLite message survives; the source location is dropped.
void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.message);
}

void Statement::Finalize::operator()(sqlite3_stmt* s) const noexcept {
  sqlite3_finalize(s);
}

void Database::Close::operator()(sqlite3* db) const noexcept {
  sqlite3_close(db);
}

// Reads the connection's latest error, so it must be called right after the failing call, before
// any other call on the same database.
Error Statement::error() const {
  return Error{sqlite3_errmsg(m_db)};
}

Result<void> Statement::bind(int index, std::string_view text) {
  // A null pointer would bind NULL; an empty text stays a text.
  const char* data = text.data() != nullptr ? text.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so `text` need not outlive the bind.
  if (sqlite3_bind_text64(m_stmt.get(), index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    return error();
  }
  return {};
}

Result<void> Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(m_stmt.get(), index, value) != SQLITE_OK) return error();
  return {};
}

Result<bool> Statement::step() {
  switch (sqlite3_step(m_stmt.get())) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    default:
      // Any other code, such as a busy or constraint failure, becomes an Error carrying SQLite's
      // message.
      return error();
  }
}

std::int64_t Statement::column_int64(int column) const {
  // No error is reported. A NULL column reads as 0.
  return sqlite3_column_int64(m_stmt.get(), column);
}

Result<Database> Database::open(const std::filesystem::path& path, int flags, int busy_timeout_ms) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(platform::known_folders::path_to_utf8(path).c_str(), &raw, flags, nullptr);
  // A handle comes back even when opening fails; it carries the message and must be closed.
  Database db(raw);
  if (rc != SQLITE_OK) {
    // With no handle (for example, when memory runs out) only the generic text for the result code
    // is available.
    return Error{raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)};
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, busy_timeout_ms);
  return db;
}

Result<void> Database::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(m_db.get(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
    // SQLite allocates the message; it is copied into the Error before sqlite3_free releases it.
    Error e{message != nullptr ? message : sqlite3_errmsg(m_db.get())};
    sqlite3_free(message);
    return e;
  }
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Passing the length means the SQL need not end in a NUL. Only the first statement is compiled
  // and any following text is ignored.
  if (sqlite3_prepare_v2(m_db.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    // On failure `stmt` is usually null, which sqlite3_finalize accepts.
    sqlite3_finalize(stmt);
    return Error{sqlite3_errmsg(m_db.get())};
  }
  return Statement(m_db.get(), stmt);
}

}  // namespace app_lib::sqlite
