/*
 * Gives each test that derives from StoreTest its own folder and database, so rows and triggers do
 * not carry over between tests. The creation helpers chain from a source to a recording id, which
 * tests then pass to the store calls under test. Raw SQL runs through count and exec on the
 * connection that locked hands out.
 */
#pragma once
// A store on a real file in a fresh temporary folder, and helpers that create recordings.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "zc_core/ids.hpp"
#include "zc_store/store.hpp"

namespace zc_store::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zc-store-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and tmpl holds
    // the real folder name only after success.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the test program.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class StoreTest : public ::testing::Test {
 protected:
  std::string db_path() const { return (dir_.path() / "zc.db").string(); }

  std::string new_source(const std::string& title = "Meeting") {
    return store_->create_source(NewSource{"mic", title, std::nullopt, std::nullopt, std::nullopt,
                                           std::nullopt});
  }
  std::string new_recording(const std::string& title = "Meeting") {
    return new_recording_for(new_source(title));
  }
  std::string new_recording_for(const std::string& source_id) {
    return store_->begin_context_session(
        source_id, "after", 16000, 16,
        {}, zc_core::context::ContextPhase::initial({}, std::nullopt), std::nullopt);
  }
  // Runs one statement of fixed text with the recording id as ?1 and returns the first column of
  // the first row as an integer (0 when there is no row).
  std::int64_t count(const char* sql, const std::string& id = {}) {
    return store_->locked([&](Connection& c) {
      auto st = c.prepare(sql);
      // SQLite rejects a bind to ?1 when the statement has no parameter, so the id is bound only
      // if one exists.
      if (sqlite3_bind_parameter_count(st.handle()) > 0) st.bind(1, id);
      return st.step() ? st.int64(0) : std::int64_t{0};
    });
  }
  void exec(const char* sql) {
    store_->locked([&](Connection& c) { c.exec(sql); });
  }

  // Must stay declared before store_, whose initialiser calls db_path() and so reads dir_.
  // Destruction runs in reverse, releasing this reference to the store before the folder is
  // removed.
  TempDir dir_;
  std::shared_ptr<Store> store_ = Store::open(db_path());
};

// Builds the value only; a test must still insert it. Each call makes a new id, so equal texts and
// times remain separate events.
inline zc_core::TranscriptEvent event(const std::string& session, std::int64_t start,
                                      std::int64_t end, const std::string& text,
                                      const std::string& state = "final",
                                      std::optional<std::string> supersedes = std::nullopt) {
  zc_core::TranscriptEvent e;
  e.id = zc_core::new_id();
  e.session_id = session;
  e.start_ms = start;
  e.end_ms = end;
  e.revision = 1;
  e.state = state;
  e.supersedes = std::move(supersedes);
  e.text = text;
  e.lang = "en";
  e.engine = "test";
  return e;
}

}  // namespace zc_store::testing
