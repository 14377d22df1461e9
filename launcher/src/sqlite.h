// A thin owner of the SQLite C API: one open database and its prepared statements, closed and
// finalised on every path. Values only ever reach SQL as bound parameters.
#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace app_lib::sqlite {

// SQLite's own message for the failure (sqlite3_errmsg), e.g. "database is locked".
struct Error {
  std::string message;
};

[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Error>;

class Statement {
 public:
  // Parameters are numbered from 1, as ?1, ?2 … in the statement text.
  [[nodiscard]] Result<void> bind(int index, std::string_view text);
  [[nodiscard]] Result<void> bind(int index, std::int64_t value);
  // One step: true while it yields a row, false once it is done.
  [[nodiscard]] Result<bool> step();
  [[nodiscard]] std::int64_t column_int64(int column) const;

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* s) const noexcept;
  };
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : m_db(db), m_stmt(stmt) {}
  [[nodiscard]] Error error() const;
  sqlite3* m_db;  // borrowed from the Database, which must outlive the statement
  std::unique_ptr<sqlite3_stmt, Finalize> m_stmt;
};

class Database {
 public:
  // sqlite3_open_v2 with `flags` and the default file-system layer, extended result codes on
  // and a busy time-out of `busy_timeout_ms`.
  [[nodiscard]] static Result<Database> open(const std::filesystem::path& path, int flags,
                                             int busy_timeout_ms);

  // A batch of statements without parameters (schema).
  [[nodiscard]] Result<void> exec(const char* sql);
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);

 private:
  struct Close {
    void operator()(sqlite3* db) const noexcept;
  };
  explicit Database(sqlite3* db) : m_db(db) {}
  std::unique_ptr<sqlite3, Close> m_db;
};

}  // namespace app_lib::sqlite
