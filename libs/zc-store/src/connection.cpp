/*
 * Wraps the SQLite C API in owning objects: a connection with a cache of prepared statements, the
 * statements lent from it, and transactions. Preparing takes an idle statement with the same SQL
 * text out of the cache or compiles a new one; the caller binds, steps and reads columns, and the
 * destructor resets the statement and hands it back. A statement points to its connection, so the
 * connection must outlive it. The functions here take no lock, so callers that share a connection
 * between threads must serialise its use, as Store does with its mutex.
 */
#include "zc_store/connection.hpp"

#include <sqlite3.h>

#include <cstring>

namespace zc_store {

// ---- Statement ---------------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_), stmt_(other.stmt_), key_(std::move(other.key_)) {
  // Leaves the source empty so that its destructor does nothing; otherwise one handle would be
  // given back twice and later finalised twice.
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (!stmt_) return;
  // Reset ends an unfinished read, which could otherwise hold a lock on the database, but it keeps
  // bound values. They are cleared separately so that the next borrower starts with every
  // parameter NULL.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  conn_->give_back(std::move(key_), stmt_);
}

void Statement::check(int rc) const {
  if (rc != SQLITE_OK) conn_->check(rc);
}

Statement& Statement::bind(int index, std::int64_t value) {
  check(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  check(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's string may be
  // gone by the time the statement steps. The length is passed along, so no terminating NUL is
  // needed.
  check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
  check(sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind_blob(int index, std::span<const std::byte> value) {
  check(sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT));
  return *this;
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The connection's message belongs to this failure; reset afterwards so that the statement is
  // reusable, without letting the reset overwrite the message first.
  const std::string message = sqlite3_errmsg(conn_->handle());
  const int code = sqlite3_extended_errcode(conn_->handle());
  sqlite3_reset(stmt_);
  throw SqliteError(message, code);
}

// Steps to the end and drops any rows. A statement that writes takes effect only through stepping,
// so binding alone changes nothing.
void Statement::run() {
  while (step()) {
  }
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

// Matches the exact bytes, so case counts, and returns the first of several equal names. The
// lengths are compared first because a string_view need not end in NUL. The scan is linear; for
// many rows look the positions up once, as EventColumns does.
int Statement::column_index(std::string_view name) const {
  const int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(stmt_, i);
    if (c && std::strlen(c) == name.size() && std::memcmp(c, name.data(), name.size()) == 0)
      return i;
  }
  throw zc_core::Error("no column named " + std::string(name));
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::int64_t Statement::int64(int col) const { return sqlite3_column_int64(stmt_, col); }

double Statement::real(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::text(int col) const { return std::string(text_view(col)); }

// The view points into memory owned by SQLite and ends with the next step, reset or type
// conversion of that column; use text() to keep the value. NULL reads as an empty view.
std::string_view Statement::text_view(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (!p) return {};
  // The byte count is asked for after the text, because fetching the text may convert the value
  // and change its length.
  return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Statement::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

std::optional<std::int64_t> Statement::opt_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return int64(col);
}

std::vector<std::byte> Statement::blob(int col) const {
  // SQLite returns a null pointer for a zero-length BLOB as well as for NULL, so both come back as
  // an empty vector.
  const auto* p = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, col));
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
  if (!p) return {};
  return std::vector<std::byte>(p, p + n);
}

// ---- Connection --------------------------------------------------------------------------------

std::unique_ptr<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // SQLite usually hands out a handle even when opening fails. The error is read from it before it
  // is closed; without a handle (out of memory) the message comes from the code alone.
  if (rc != SQLITE_OK) {
    const std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const int code = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    throw SqliteError(message, code);
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() {
  // Idle statements are finalised before the close, since an unfinalised one would keep the
  // database handle alive.
  for (auto& [key, stmt] : idle_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

void Connection::check(int rc) const {
  if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return;
  throw SqliteError(sqlite3_errmsg(db_), sqlite3_extended_errcode(db_));
}

Statement Connection::prepare(std::string_view sql) {
  if (auto it = idle_.find(sql); it != idle_.end()) {
    // Taking the entry out of the cache ensures that two live statements with equal SQL never
    // share a handle, so a nested query cannot reset an outer one. The handle is read before
    // extract removes the entry.
    sqlite3_stmt* stmt = it->second;
    std::string key = std::move(idle_.extract(it).key());
    return Statement(this, stmt, std::move(key));
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    check(rc);
  }
  // Text holding only blanks or comments compiles without error but yields no statement.
  if (!stmt) throw zc_core::Error("empty SQL statement");
  return Statement(this, stmt, std::string(sql));
}

void Connection::give_back(std::string key, sqlite3_stmt* stmt) {
  idle_.emplace(std::move(key), stmt);
}

void Connection::exec(const char* sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string message = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw SqliteError(message, sqlite3_extended_errcode(db_));
  }
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// SQLite leaves autocommit mode at BEGIN and returns to it when the transaction ends, by COMMIT,
// ROLLBACK or its own rollback after some errors.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- Transaction -------------------------------------------------------------------------------

Transaction::Transaction(Connection& conn, Mode mode) : conn_(conn) {
  // IMMEDIATE claims the write lock now, so contention shows up here; DEFERRED waits until the
  // first statement needs a lock. If BEGIN throws, the destructor does not run and nothing is
  // rolled back.
  conn_.exec(mode == Mode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

Transaction::~Transaction() {
  // A failed COMMIT can leave the transaction open; ROLLBACK when SQLite has not already ended it.
  if (open_ && conn_.in_transaction()) sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  conn_.exec("COMMIT");
  // Reached only when COMMIT succeeded; after a throw the flag stays set and the destructor rolls
  // back.
  open_ = false;
}

}  // namespace zc_store
