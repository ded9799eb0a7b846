#include "zc_store/store.hpp"

#include <sqlite3.h>

#include <filesystem>

#include "schema.hpp"
#include "zc_core/ids.hpp"

namespace zc_store {

std::shared_ptr<Store> Store::open(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) throw zc_core::Error(ec.message());
  }
  // The store's own mutex serialises every use, so SQLite's per-connection mutex is left out.
  auto conn = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                         SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  conn->check(sqlite3_busy_timeout(conn->handle(), 5000));
  conn->exec("PRAGMA journal_mode = WAL");
  conn->exec("PRAGMA synchronous = NORMAL");
  conn->exec("PRAGMA foreign_keys = ON");
  // The default 2 MB page cache holds little of a store of hundreds of hours; 32 MB keeps the
  // index pages that appends and transcript reads touch.
  conn->exec("PRAGMA cache_size = -32768");
  schema::create(*conn);
  schema::upgrade(*conn);
  schema::finish(*conn);
  return std::shared_ptr<Store>(new Store(std::move(conn)));
}

std::shared_ptr<Store> Store::open_readonly(const std::string& path) {
  auto conn = Connection::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  conn->check(sqlite3_busy_timeout(conn->handle(), 5000));
  return std::shared_ptr<Store>(new Store(std::move(conn)));
}

std::vector<std::string> Store::recover_on_start() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  {
    auto st = conn_->prepare(
        "SELECT id FROM capture_sessions WHERE status IN "
        "('starting','waiting','capturing','paused','reconnecting','stopping','processing')");
    while (st.step()) ids.push_back(st.text(0));
  }
  const std::string now = zc_core::now_iso();
  auto st = conn_->prepare(
      "UPDATE capture_sessions SET status = 'stopped', failure = COALESCE(failure, 'app_restart'), "
      "ended_at = COALESCE(ended_at, ?1) WHERE status IN "
      "('starting','waiting','capturing','paused','reconnecting','stopping','processing')");
  st.bind(1, now).run();
  return ids;
}

}  // namespace zc_store
