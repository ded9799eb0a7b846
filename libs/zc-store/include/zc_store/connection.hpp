#pragma once
// A thin layer over one SQLite connection: prepared statements with bound parameters, rows read by
// column name, and transactions that roll back unless committed. Not thread-safe: the store's
// mutex serialises every use (see store.hpp).
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zc_core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace zc_store {

// A failure reported by SQLite; the message is SQLite's own text.
class SqliteError : public zc_core::Error {
 public:
  SqliteError(const std::string& message, int code) : zc_core::Error(message), code_(code) {}
  // The extended result code (SQLITE_CONSTRAINT_FOREIGNKEY, SQLITE_BUSY, ...).
  int code() const { return code_; }

 private:
  int code_;
};

class Connection;

// One prepared statement in use. Parameters are numbered from 1, columns from 0. Dropping it resets
// the statement and hands it back to its connection for reuse. Move-only.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, std::nullopt_t);
  Statement& bind_blob(int index, std::span<const std::byte> value);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, std::nullopt);
  }

  // Steps once: true when a row is ready, false when the statement is done. Throws SqliteError.
  bool step();
  // Steps to the end, ignoring rows (for writes).
  void run();

  int column_count() const;
  // The index of the result column with this name; throws zc_core::Error when there is none.
  int column_index(std::string_view name) const;
  bool is_null(int col) const;
  std::int64_t int64(int col) const;
  double real(int col) const;
  std::string text(int col) const;
  // The column's text without a copy; valid until the next step or until the statement goes.
  std::string_view text_view(int col) const;
  std::optional<std::string> opt_text(int col) const;
  std::optional<std::int64_t> opt_int64(int col) const;
  std::vector<std::byte> blob(int col) const;

  // The same, by column name.
  bool is_null(std::string_view name) const { return is_null(column_index(name)); }
  std::int64_t int64(std::string_view name) const { return int64(column_index(name)); }
  double real(std::string_view name) const { return real(column_index(name)); }
  std::string text(std::string_view name) const { return text(column_index(name)); }
  std::optional<std::string> opt_text(std::string_view name) const {
    return opt_text(column_index(name));
  }
  std::optional<std::int64_t> opt_int64(std::string_view name) const {
    return opt_int64(column_index(name));
  }

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(Connection* conn, sqlite3_stmt* stmt, std::string key)
      : conn_(conn), stmt_(stmt), key_(std::move(key)) {}
  void check(int rc) const;

  Connection* conn_;
  sqlite3_stmt* stmt_;
  std::string key_;
};

// An open SQLite connection. Statements are prepared once per SQL text and kept for reuse (nothing
// depends on that beyond speed). Not copyable; closes the connection when destroyed.
class Connection {
 public:
  // Opens `path` with the given sqlite3_open_v2 flags. Throws SqliteError with SQLite's message;
  // nothing stays open on failure.
  static std::unique_ptr<Connection> open(const std::string& path, int flags);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Prepares (or takes from the cache) a statement of exactly one SQL statement.
  Statement prepare(std::string_view sql);
  // Runs SQL text of one or more statements without parameters (schema batches, BEGIN/COMMIT).
  void exec(const char* sql);
  // Rows changed by the last finished INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  bool in_transaction() const;

  sqlite3* handle() const { return db_; }
  // Throws SqliteError with the connection's current message when `rc` is an error code.
  void check(int rc) const;

 private:
  friend class Statement;
  explicit Connection(sqlite3* db) : db_(db) {}
  void give_back(std::string key, sqlite3_stmt* stmt);

  sqlite3* db_;
  std::multimap<std::string, sqlite3_stmt*, std::less<>> idle_;
};

// One transaction on a connection: BEGIN on construction, ROLLBACK on destruction unless commit()
// succeeded. A failed COMMIT rolls back too.
class Transaction {
 public:
  enum class Mode { kDeferred, kImmediate };
  explicit Transaction(Connection& conn, Mode mode = Mode::kDeferred);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  void commit();

 private:
  Connection& conn_;
  bool open_ = true;
};

}  // namespace zc_store
