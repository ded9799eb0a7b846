#include "zc_store/store.hpp"

#include <sqlite3.h>

#include <filesystem>

#include "schema.hpp"
#include "zc_core/ids.hpp"

namespace zc_store {

namespace {

// The writer's connection, its settings made and its schema complete. `alone`: the file is held
// in exclusive locking mode, which keeps the WAL index in this process's memory instead of the
// shared-memory file beside the database.
std::unique_ptr<Connection> open_writer(const std::string& path, bool alone) {
  // The store's own mutex serialises every use, so SQLite's per-connection mutex is left out.
  auto conn = Connection::open(
      path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  conn->check(sqlite3_busy_timeout(conn->handle(), 5000));
  if (alone) conn->exec("PRAGMA locking_mode = EXCLUSIVE");
  conn->exec("PRAGMA journal_mode = WAL");
  conn->exec("PRAGMA synchronous = NORMAL");
  conn->exec("PRAGMA foreign_keys = ON");
  // The default 2 MB page cache holds little of a store of hundreds of hours; 32 MB keeps the
  // index pages that appends and transcript reads touch.
  conn->exec("PRAGMA cache_size = -32768");
  schema::create(*conn);
  schema::upgrade(*conn);
  schema::finish(*conn);
  return conn;
}

// An error that a full disk gives: out of room, or the shared-memory index not extended.
bool out_of_room(const SqliteError& e) {
  const int primary = e.code() & 0xFF;
  return primary == SQLITE_FULL || primary == SQLITE_IOERR;
}

}  // namespace

std::shared_ptr<Store> Store::open(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) throw zc_core::Error(ec.message());
  }
  std::unique_ptr<Connection> conn;
  try {
    conn = open_writer(path, false);
  } catch (const SqliteError& e) {
    if (!out_of_room(e)) throw;
    // The first connection to a WAL file makes its shared-memory index, which a full disk has no
    // room for. Holding the file alone needs no index file: the store opens (reads work, writes
    // fail until there is room) and the user can free space. Other processes cannot read it
    // meanwhile; the next open with room shares it again.
    const std::exception_ptr first = std::current_exception();
    try {
      conn = open_writer(path, true);
    } catch (const SqliteError&) {
      std::rethrow_exception(first);
    }
  }
  return std::shared_ptr<Store>(new Store(std::move(conn), false));
}

namespace {

// `path` as an SQLite file URI with the immutable flag; bytes that a URI gives a meaning to are
// percent-encoded.
std::string immutable_uri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (const unsigned char c : std::filesystem::absolute(path).string()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out + "?immutable=1";
}

}  // namespace

std::shared_ptr<Store> Store::open_readonly(const std::string& path) {
  // A reader of a WAL database creates its log and shared-memory files when they are missing,
  // and cannot remove them afterwards; where it may not write (a sandboxed reader) it cannot read
  // at all. Without a log there is no writer, and the file cannot change under the reader unless
  // one starts: it is opened as immutable, which touches nothing on disk. With a writer the
  // ordinary read-only open sees what the writer has committed.
  std::error_code ec;
  const bool writer = std::filesystem::exists(path + "-wal", ec) || ec;
  auto conn = writer
                  ? Connection::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX)
                  : Connection::open(immutable_uri(path),
                                     SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  conn->check(sqlite3_busy_timeout(conn->handle(), 5000));
  return std::shared_ptr<Store>(new Store(std::move(conn), true));
}

namespace {

// The statuses of recordings that were running; "processing" counts, unlike in the active list.
constexpr const char* kRunningStatuses =
    "('starting','waiting','capturing','paused','reconnecting','stopping','processing')";

}  // namespace

std::vector<std::string> Store::interrupted_sessions() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  auto st = conn_->prepare(std::string("SELECT id FROM capture_sessions WHERE status IN ") +
                           kRunningStatuses + " ORDER BY started_at, id");
  while (st.step()) ids.push_back(st.text(0));
  return ids;
}

std::vector<std::string> Store::recover_on_start(const std::map<std::string, KeptStatus>& kept) {
  std::lock_guard lock(mutex_);
  Transaction tx(*conn_, Transaction::Mode::kImmediate);
  std::vector<std::string> ids;
  {
    auto st = conn_->prepare(std::string("SELECT id FROM capture_sessions WHERE status IN ") +
                             kRunningStatuses + " ORDER BY started_at, id");
    while (st.step()) ids.push_back(st.text(0));
  }
  const std::string now = zc_core::now_iso();
  for (const auto& id : ids) {
    const auto found = kept.find(id);
    if (found == kept.end()) continue;
    auto st = conn_->prepare(
        "UPDATE capture_sessions SET status = ?2, failure = COALESCE(?3, failure), "
        "ended_at = COALESCE(ended_at, ?4) WHERE id = ?1");
    st.bind(1, id).bind(2, found->second.status).bind(3, found->second.failure).bind(4, now).run();
  }
  // Each row once: a kept status may itself be a running one ("processing").
  for (const auto& id : ids) {
    if (kept.contains(id)) continue;
    auto st = conn_->prepare(
        "UPDATE capture_sessions SET status = 'stopped', "
        "failure = COALESCE(failure, 'app_restart'), ended_at = COALESCE(ended_at, ?2) "
        "WHERE id = ?1");
    st.bind(1, id).bind(2, now).run();
  }
  tx.commit();
  return ids;
}

}  // namespace zc_store
