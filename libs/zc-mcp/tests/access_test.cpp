// The settings gate, the fixed answers while zc.db does not exist, and reads while the desktop
// writes.
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "mcp_test_support.hpp"
#include "zc_mcp/access.hpp"
#include "zc_store/store.hpp"

namespace zc_mcp::testing {
namespace {

// Sends tool calls and resource reads through call_tool() and request(), and checks how the
// answers depend on config.json, on whether zc.db exists and opens, and on what another SQLite
// connection holds at that moment. Suites built on FixtureTest share one store per suite, and its
// TearDown removes config.json, so a setting made in one test does not reach the next. The other
// tests make their own TempDir, because they start without a database or change its permissions.
// Writers in the shared store roll back, so it keeps its five recordings for whichever test comes
// next.
class GateTest : public FixtureTest {};

TEST_F(GateTest, DisabledAccessRefusesCallsButKeepsTheCatalogue) {
  set_config(R"({"mcp": {"enabled": false}})");
  // The unknown name is here to show that the gate comes before the name lookup: with access on it
  // gives a -32602 error, with access off the same refusal as a real tool.
  for (const char* name : {"list_speakers", "no_such_tool"}) {
    const auto reply = call_tool(dir(), name);
    ASSERT_TRUE(reply.is_error()) << name;
    EXPECT_EQ(reply.text(), "MCP access is disabled in Harkwell Settings.");
  }
  EXPECT_EQ(request(dir(), "tools/list")["result"]["tools"].size(), 6u);
  EXPECT_EQ(request(dir(), "resources/list")["result"]["resources"].size(), 1u);
  // A refused tool call is a result with isError set, but a refused resource read comes back as a
  // JSON-RPC error with the same words.
  const Json read = request(dir(), "resources/read", {{"uri", "harkwell://recordings/recent"}});
  EXPECT_EQ(read["error"].dump(),
            R"({"code":-32603,"message":"MCP access is disabled in Harkwell Settings."})");
  // Turning it back on takes effect at the next call, without a restart.
  set_config(R"({"mcp": {"enabled": true}})");
  EXPECT_FALSE(call_tool(dir(), "list_speakers").is_error());
}

TEST_F(GateTest, UnreadableSettingsCloseTheGate) {
  const std::string unreadable(kSettingsUnreadable);
  // Each document is refused for a different reason: broken JSON, a string for a boolean, a string
  // for the project list, a section given twice, an unknown key in "vad", and an empty file. The
  // fourth enables access both times and is still refused, so an ambiguous file closes the gate
  // rather than falling back to the defaults.
  const char* documents[] = {
      "{",
      R"({"mcp": {"enabled": "yes"}})",
      R"({"mcp": {"excluded_project_ids": "proj-secret"}})",
      R"({"mcp": {"enabled": true}, "mcp": {"enabled": true}})",
      R"({"vad": {"no_such_key": 1}})",
      "",
  };
  for (const char* text : documents) {
    set_config(text);
    const auto reply = call_tool(dir(), "list_recordings");
    ASSERT_TRUE(reply.is_error()) << text;
    EXPECT_EQ(reply.text(), unreadable) << text;
    const Json read = request(dir(), "resources/read", {{"uri", "harkwell://recordings/recent"}});
    EXPECT_EQ(read["error"]["code"], -32603) << text;
    EXPECT_EQ(read["error"]["message"], unreadable) << text;
  }
  // A folder where the file should be is not a settings document either.
  std::filesystem::remove(dir() / "config.json");
  // The file has to go first, since create_directory cannot replace a regular file.
  std::filesystem::create_directory(dir() / "config.json");
  EXPECT_EQ(call_tool(dir(), "list_recordings").text(), unreadable);
  // write_file() does not check its stream, so a folder left here would make the set_config()
  // calls below write nothing.
  std::filesystem::remove(dir() / "config.json");

  // Unknown keys in sections that allow them are fine, and so is a missing section.
  set_config(R"({"mcp": {"enabled": true, "future_key": 1}, "unknown_section": {}})");
  EXPECT_FALSE(call_tool(dir(), "list_recordings").is_error());
  set_config(R"({"output_lang": "en"})");
  EXPECT_FALSE(call_tool(dir(), "list_recordings").is_error());
  // A key given twice where no section reads it is as harmless as an unknown key.
  set_config(R"({"x": {"a": 1, "a": 2}, "mcp": {"enabled": true, "z": 0, "z": 0}})");
  // The doubled "z" passes although it sits inside "mcp", whereas doubling "mcp" itself is refused
  // in the list above.
  EXPECT_FALSE(call_tool(dir(), "list_recordings").is_error());
}

TEST(NoDatabase, FixedAnswersThenRealOnesOnceTheDesktopCreatesIt) {
  TempDir dir;
  // The prefix in `outcome` records which of the three reply shapes came back, so the right words
  // in the wrong shape still fail. For " abc " the id keeps its own spaces, which gives two after
  // the colon: "refusal:Recording not found:  abc ".
  struct Case {
    const char* name;
    Json args;
    const char* outcome;  // "ok:<text>", "refusal:<text>" or "error:<code> <message>"
  };
  // Arguments are checked even though there is nothing to search. A query of blanks counts as
  // missing, while "  budget " is accepted and echoed untrimmed; arguments that are not an object,
  // or an id that is a number, are also reported as a missing argument.
  const Case cases[] = {
      {"list_recordings", Json::object(), "ok:{\n  \"recordings\": [],\n  \"total\": 0\n}"},
      {"search_transcripts",
       {{"query", "  budget "}},
       "ok:{\n  \"insight_hits\": [],\n  \"query\": \"  budget \",\n  \"report_hits\": [],\n  "
       "\"transcript_hits\": []\n}"},
      {"search_transcripts", {{"query", "   "}}, "error:-32602 Missing required argument: query"},
      {"search_transcripts", "query", "error:-32602 Missing required argument: query"},
      {"get_transcript", {{"session_id", " abc "}}, "refusal:Recording not found:  abc "},
      {"get_recording_summary",
       {{"session_id", 1}},
       "error:-32602 Missing required argument: session_id"},
      {"list_speakers", Json::object(), "ok:{\n  \"speakers\": []\n}"},
      {"list_context_projects", Json::object(), "ok:{\n  \"projects\": []\n}"},
      {"nope", Json::object(), "error:-32602 Unknown tool: nope"},
  };
  for (const auto& c : cases) {
    const auto reply = call_tool(dir.path(), c.name, c.args);
    std::string got;
    // This has to be asked first: an error reply has no "result", so is_error() is false for it
    // and text() would have nothing to read.
    if (reply.is_rpc_error())
      got = "error:" + std::to_string(reply.code()) + " " + reply.message();
    else
      got = std::string(reply.is_error() ? "refusal:" : "ok:") + reply.text();
    EXPECT_EQ(got, c.outcome) << c.name << " " << c.args.dump();
  }
  const Json recent =
      request(dir.path(), "resources/read", {{"uri", "harkwell://recordings/recent"}});
  EXPECT_EQ(
      recent["result"].dump(),
      R"({"contents":[{"mimeType":"application/json","text":"[]","uri":"harkwell://recordings/recent"}]})");
  const Json report =
      request(dir.path(), "resources/read", {{"uri", "harkwell://recordings/x/report"}});
  EXPECT_EQ(report["error"]["message"], "Resource not found: harkwell://recordings/x/report");
  // Checked before the store is opened below, because that step creates the file.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "zc.db"))
      << "the server never creates the database";

  // A data folder that does not exist at all behaves the same.
  EXPECT_EQ(call_tool(dir.path() / "missing" / "deeper", "list_speakers").text(),
            "{\n  \"speakers\": []\n}");

  // The desktop's first start creates the store; the next call reads it.
  {
    // The block ends the store's life before the next call, so the read meets a database whose
    // writer has already closed it.
    auto store = zc_store::Store::open((dir.path() / "zc.db").string());
    const auto src = store->create_source({"mic", "First recording", {}, {}, {}, {}});
    store->begin_context_session(src, "after", 16000, 16, {},
                                 zc_core::context::ContextPhase::initial({}, std::nullopt), {});
  }
  const auto listed = call_tool(dir.path(), "list_recordings").value();
  // The same folder gave an empty list earlier in this process, so the absence of the database is
  // not remembered between calls.
  EXPECT_EQ(listed["total"], 1);
  EXPECT_EQ(listed["recordings"][0]["name"], "First recording");
}

TEST(NoDatabase, AFileThatIsNotADatabaseFailsInsideTheTool) {
  TempDir dir;
  // SQLite checks the header at the first read rather than on opening, so the error comes from the
  // listing query and not from the open. The file must not be empty, as SQLite takes a file of
  // zero bytes for an empty database.
  write_file(dir.path() / "zc.db", std::string(4096, 'x'));
  const auto reply = call_tool(dir.path(), "list_recordings");
  ASSERT_TRUE(reply.is_rpc_error());
  EXPECT_EQ(reply.code(), -32603);
  EXPECT_EQ(reply.message(), "Failed to list sessions: file is not a database");
}

TEST(NoDatabase, AnUnopenableFileIsReportedAsSuch) {
  TempDir dir;
  // A folder cannot be opened as a database file, so this fails one step earlier than the test
  // above and carries the other prefix.
  std::filesystem::create_directory(dir.path() / "zc.db");
  const auto reply = call_tool(dir.path(), "list_recordings");
  ASSERT_TRUE(reply.is_rpc_error());
  EXPECT_EQ(reply.code(), -32603);
  EXPECT_EQ(reply.message().rfind("Could not open Harkwell database: ", 0), 0u) << reply.message();
}

// A data folder holding a store with one recording, created and closed by a writer.
void make_store(const std::filesystem::path& dir) {
  // The store closes on return, and the ReadOnlyData tests rely on that: the last connection to
  // close copies the log into the database file and removes it.
  auto store = zc_store::Store::open((dir / "zc.db").string());
  const auto src = store->create_source({"mic", "Only recording", {}, {}, {}, {}});
  store->begin_context_session(src, "after", 16000, 16, {},
                               zc_core::context::ContextPhase::initial({}, std::nullopt), {});
}

// The reply of list_recordings in a child process that cannot write to `dir`: the folder is
// owner-only readable, and a child of root gives up root first.
std::string list_without_write_access(const std::filesystem::path& dir) {
  ::chmod(dir.c_str(), 0555);
  ::chmod((dir / "zc.db").c_str(), 0444);
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  // The work is done in a child because giving up root cannot be undone, and the parent still has
  // to restore the permissions. The child catches its exceptions and leaves by _exit, so it never
  // returns into the test runner or flushes the parent's buffered output a second time.
  if (pid == 0) {
    ::close(out[0]);
    std::string text;
    // Root is not held back by permission bits, so the read-only modes would prove nothing for it.
    // The group goes first, since after setuid the process may no longer change it.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      text = "cannot drop root";
    } else {
      try {
        const auto reply = call_tool(dir, "list_recordings");
        text = reply.is_rpc_error() ? reply.message() : reply.text();
      } catch (const std::exception& e) {
        text = e.what();
      }
    }
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  // The loop ends when the last write end closes, which is why the parent closed its own copy
  // above. Reading before waitpid keeps a child with a long answer from blocking on a full pipe.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::chmod(dir.c_str(), 0700);
  return text;
}

TEST(ReadOnlyData, WithoutAWriterNothingIsWrittenAndNoWriteAccessIsNeeded) {
  for (const bool writable : {true, false}) {
    TempDir dir;
    make_store(dir.path());
    const auto wal = dir.path() / "zc.db-wal";
    const auto shm = dir.path() / "zc.db-shm";
    // Without this the checks at the end could blame the reader for files that the writer left.
    ASSERT_FALSE(std::filesystem::exists(wal)) << "the closed writer leaves no log";
    if (writable) {
      EXPECT_EQ(call_tool(dir.path(), "list_recordings").value()["total"], 1);
    } else {
      const std::string listed = list_without_write_access(dir.path());
      if (listed == "cannot drop root") GTEST_SKIP() << listed;
      // The child sends back the reply as text; "total" is its last key, so this matches the end
      // of a successful listing and no error message.
      EXPECT_NE(listed.find("\"total\": 1\n}"), std::string::npos) << listed;
    }
    // An ordinary read of a database in WAL mode can create both files beside it, which a folder
    // without write access would not allow.
    EXPECT_FALSE(std::filesystem::exists(wal)) << writable;
    EXPECT_FALSE(std::filesystem::exists(shm)) << writable;
  }
}

TEST(ReadOnlyData, WithAWriterTheCallSeesItsCommittedChanges) {
  TempDir dir;
  make_store(dir.path());
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() / "zc.db").c_str(), &writer), SQLITE_OK);
  // Committed to the writer's log, not yet copied into the database file.
  ASSERT_EQ(sqlite3_exec(writer, "UPDATE sources SET title = 'Renamed'", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The writer stays open until after the call, because closing the last connection would move the
  // change into the database file and the log would no longer be tested.
  ASSERT_TRUE(std::filesystem::exists(dir.path() / "zc.db-wal"));
  EXPECT_EQ(call_tool(dir.path(), "list_recordings").value()["recordings"][0]["title"], "Renamed");
  sqlite3_close(writer);
}

// Being a suite of its own, it gets a store separate from the one GateTest used.
class BusyTest : public FixtureTest {};

// A raw writer connection, as the desktop holds it.
struct Writer {
  sqlite3* db = nullptr;
  explicit Writer(const std::filesystem::path& path) {
    if (sqlite3_open((path / "zc.db").c_str(), &db) != SQLITE_OK) throw std::runtime_error("open");
  }
  // Closing also rolls back an open transaction, so a test that leaves early does not keep the
  // store locked.
  ~Writer() { sqlite3_close(db); }
  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      // SQLite allocated the message, so it is copied and freed before the throw.
      std::string msg = err ? err : "exec failed";
      sqlite3_free(err);
      throw std::runtime_error(msg);
    }
  }
};

TEST_F(BusyTest, AnOpenWriteTransactionDoesNotBlockReadsInWalMode) {
  Writer writer(dir());
  // IMMEDIATE takes the write lock at once. In WAL mode readers carry on from the last committed
  // state, so the call should neither wait nor see the new title.
  writer.exec("BEGIN IMMEDIATE; UPDATE sources SET title = 'Uncommitted' WHERE 1;");
  const auto t0 = std::chrono::steady_clock::now();
  const auto listed = call_tool(dir(), "list_recordings").value();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(listed["total"], 5);
  for (const auto& r : listed["recordings"]) EXPECT_NE(r["title"], "Uncommitted");
  writer.exec("ROLLBACK");
}

TEST_F(BusyTest, AnExclusiveWriterMakesTheCallWaitForTheBusyTimeOut) {
  {
    // In exclusive locking mode the lock outlives the ROLLBACK, so the connection must be closed
    // by the end of this block before the last call can read.
    Writer writer(dir());
    writer.exec(
        "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; "
        "UPDATE sources SET title = title WHERE 1;");
    const auto t0 = std::chrono::steady_clock::now();
    const auto reply = call_tool(dir(), "list_recordings");
    const auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(reply.is_rpc_error()) << reply.raw.dump();
    EXPECT_EQ(reply.code(), -32603);
    EXPECT_EQ(reply.message(),
              "The recordings are busy in another Harkwell program; try again in a moment");
    // The busy time-out is 5 s, and 100 ms are allowed for timer differences. The upper bound of 8
    // s rules out waiting twice, which would take about 10 s.
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_LT(waited, std::chrono::seconds(8));
    writer.exec("ROLLBACK");
  }
  EXPECT_EQ(call_tool(dir(), "list_recordings").value()["total"], 5) << "the next call reads again";
}

}  // namespace
}  // namespace zc_mcp::testing
