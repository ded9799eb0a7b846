// The built harkwell-mcp beside a store that another program holds alone, as the desktop holds it
// in exclusive locking mode on a disk too full to share it: each read waits out the busy time-out
// and is answered with an error in words, the program goes on, and once the store is free the
// same program answers as usual.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "mcp_test_support.hpp"
#include "zc_store/connection.hpp"

extern char** environ;

namespace zc_mcp::testing {
namespace {

using namespace std::chrono_literals;

// The store's busy time-out, and what a busy machine may add to it.
constexpr auto kBusyTimeout = 5000ms;
constexpr auto kMargin = 10s;

// harkwell-mcp on a data folder, spoken to line by line over its standard input and output. Its
// input closes with the object (or with this program), which ends it.
class McpProgram {
 public:
  explicit McpProgram(const std::filesystem::path& data_dir) {
    // A program that ended while it is written to must fail the write, not end this one.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string program = ZC_MCP_EXE;
    std::string option = "--data-dir";
    std::string folder = data_dir.string();
    char* argv[] = {program.data(), option.data(), folder.data(), nullptr};
    const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (spawned != 0) throw std::runtime_error("cannot start harkwell-mcp");
  }
  ~McpProgram() {
    ::close(in_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(out_);
  }
  McpProgram(const McpProgram&) = delete;
  McpProgram& operator=(const McpProgram&) = delete;

  void send(const Json& message) {
    const std::string line = message.dump() + "\n";
    ASSERT_EQ(::write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // The next line it writes, parsed; none when it ends or `timeout` passes first.
  std::optional<Json> reply(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        const std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return Json::parse(line);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// A connection that holds the store alone: exclusive locking mode, taken by its first read.
std::unique_ptr<zc_store::Connection> hold_alone(const std::filesystem::path& db) {
  auto holder = zc_store::Connection::open(db.string(), SQLITE_OPEN_READWRITE);
  holder->exec("PRAGMA locking_mode = EXCLUSIVE");
  holder->exec("PRAGMA journal_mode = WAL");
  auto st = holder->prepare("SELECT count(*) FROM capture_sessions");
  if (!st.step() || st.int64(0) == 0) throw std::runtime_error("the fixture has no recordings");
  return holder;
}

TEST(BusyStore, ReadsWaitOutTheBusyTimeOutAndSaySoUntilTheStoreIsFree) {
  TempDir dir;
  const FixtureIds ids = build_fixture(dir.path());
  auto holder = hold_alone(dir.path() / "zc.db");
  McpProgram mcp(dir.path());

  struct Case {
    std::string name;
    std::string method;
    Json params;
  };
  const std::vector<Case> cases = {
      {"the recording list", "tools/call",
       Json{{"name", "list_recordings"}, {"arguments", Json::object()}}},
      {"one recording's transcript", "tools/call",
       Json{{"name", "get_transcript"}, {"arguments", Json{{"session_id", ids.weekly}}}}},
      {"a resource", "resources/read", Json{{"uri", "harkwell://recordings/recent"}}},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    const auto sent = std::chrono::steady_clock::now();
    mcp.send(Json{{"id", id}, {"jsonrpc", "2.0"}, {"method", c.method}, {"params", c.params}});
    const auto reply = mcp.reply(kBusyTimeout + kMargin);
    ASSERT_TRUE(reply) << "no answer within the busy time-out and " << kMargin.count() << " s";
    EXPECT_GE(std::chrono::steady_clock::now() - sent, kBusyTimeout - 100ms)
        << "answered before the busy time-out";
    EXPECT_EQ(*reply, (Json{{"error",
                             Json{{"code", -32603},
                                  {"message",
                                   "The recordings are busy in another Harkwell program; try "
                                   "again in a moment"}}},
                            {"id", id},
                            {"jsonrpc", "2.0"}}));
  }

  holder.reset();
  mcp.send(Json{{"id", 10},
                {"jsonrpc", "2.0"},
                {"method", "tools/call"},
                {"params", Json{{"name", "list_recordings"}, {"arguments", Json::object()}}}});
  const auto reply = mcp.reply(kMargin);
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->contains("result")) << reply->dump();
  const Json& result = (*reply)["result"];
  EXPECT_EQ(result["isError"], false);
  EXPECT_EQ(Json::parse(result["content"][0]["text"].get<std::string>())["total"], 5);
}

}  // namespace
}  // namespace zc_mcp::testing
