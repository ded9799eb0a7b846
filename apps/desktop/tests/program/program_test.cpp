// The program harkwell-desktop as a user starts it: guard mode, no display, a fresh data folder,
// a second start, settings that do not load, and quitting on a signal.
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "zc_test/desktop_session.hpp"
#include "zc_test/process.hpp"
#include "zc_test/pulse_server.hpp"
#include "zc_test/test_audio.hpp"
#include "zc_test/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A started program with its standard error collected; killed and reaped when destroyed, and
// killed with the test program should that end first. Every wait on it has a cap, so a program
// that does not end fails its test instead of holding it.
class Program {
 public:
  Program(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> argv = {ZC_DESKTOP_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    env_ = env;
    auto e = zc_test::process::pointers(env_);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    try {
      pid_ = zc_test::process::spawn(argv, e.data(), -1, fds[1]);
    } catch (...) {
      ::close(fds[0]);
      ::close(fds[1]);
      throw;
    }
    ::close(fds[1]);
    // The reader polls so that it can be told to stop: a child of the program may hold the pipe
    // open after the program itself has gone.
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      while (!stop_reading_.load()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        errors_.append(buf, static_cast<std::size_t>(n));
      }
      ::close(fd);
      std::lock_guard lock(mutex_);
      closed_ = true;
      changed_.notify_all();
    });
    status_ = std::async(std::launch::async, [pid = pid_] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }).share();
  }
  ~Program() {
    if (status_.wait_for(0s) != std::future_status::ready) {
      ::kill(pid_, SIGKILL);
      status_.wait();
    }
    stop_reading_ = true;
    reader_.join();
  }
  pid_t pid() const { return pid_; }
  // The exit status, or none when it still runs after `cap`.
  std::optional<int> exit_status(std::chrono::milliseconds cap) {
    if (status_.wait_for(cap) != std::future_status::ready) return std::nullopt;
    return status_.get();
  }
  // Its standard error: all of it once the program has ended and its output has closed, else
  // what came within 10 s (with a note saying so).
  std::string errors() {
    const bool ended = exit_status(10s).has_value();
    std::unique_lock lock(mutex_);
    const bool whole = ended && changed_.wait_for(lock, 10s, [&] { return closed_; });
    return whole ? errors_ : errors_ + "\n[the program's standard error had not closed]";
  }

 private:
  pid_t pid_ = -1;
  std::vector<std::string> env_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string errors_;
  bool closed_ = false;
  std::atomic<bool> stop_reading_{false};
  std::thread reader_;
  std::shared_future<int> status_;
};

// This process's environment without the named variables, with `extra` added.
std::vector<std::string> environment(const std::vector<std::string>& drop,
                                     const std::vector<std::string>& extra,
                                     const std::vector<std::string>& base = {}) {
  std::vector<std::string> out;
  auto dropped = [&](const std::string& entry) {
    for (const auto& name : drop)
      if (entry.rfind(name + "=", 0) == 0) return true;
    for (const auto& e : extra)
      if (entry.rfind(e.substr(0, e.find('=') + 1), 0) == 0) return true;
    return false;
  };
  if (base.empty()) {
    for (char** e = environ; *e; ++e)
      if (!dropped(*e)) out.emplace_back(*e);
  } else {
    for (const auto& e : base)
      if (!dropped(e)) out.push_back(e);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

bool empty_tree(const fs::path& dir) {
  return !fs::exists(dir) || fs::is_empty(dir);
}

// A request to the local API with the token; the status line, headers and body, or what came
// before the 30 s cap ran out (empty when nothing did, which fails the caller's check).
std::string api_call(std::uint16_t port, const std::string& token, const std::string& method,
                     const std::string& path, const std::string& body = {}) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  std::string request = method + " " + path +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n";
  if (!body.empty())
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n";
  request += "\r\n" + body;
  std::string response;
  const boost::asio::ip::tcp::endpoint to{boost::asio::ip::make_address("127.0.0.1"), port};
  socket.async_connect(to, [&](boost::system::error_code ec) {
    if (ec) return;
    boost::asio::async_write(socket, boost::asio::buffer(request),
                             [&](boost::system::error_code ec, std::size_t) {
                               if (ec) return;
                               boost::asio::async_read(socket, boost::asio::dynamic_buffer(response),
                                                       [](boost::system::error_code, std::size_t) {});
                             });
  });
  io.run_for(30s);
  return response;
}

// Waits for `path` to hold one JSON object.
nlohmann::json wait_json(const fs::path& path, Program& program, std::chrono::milliseconds cap) {
  const auto deadline = std::chrono::steady_clock::now() + cap;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    auto value = nlohmann::json::parse(in, nullptr, false);
    if (value.is_object() && value.contains("token")) return value;
    if (program.exit_status(0ms)) break;
    std::this_thread::sleep_for(20ms);
  }
  return nullptr;
}

TEST(ProgramTest, GuardModeRunsOnlyTheGuard) {
  zc_test::TempDir home("zc-guard");
  // No display either: the guard comes first.
  const auto env = environment({"DISPLAY", "WAYLAND_DISPLAY", "XDG_STATE_HOME", "ZC_DATA_DIR"},
                               {"HOME=" + home.path().string()});
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--audio-bridge-guard"}, {"--audio-bridge-guard", "x"}, {"--audio-bridge-guard", "-1"}}) {
    Program program(args, env);
    EXPECT_EQ(program.exit_status(20s), 2) << args.size();
    EXPECT_TRUE(empty_tree(home.path())) << "the guard wrote into the home folder";
  }
}

TEST(ProgramTest, WithoutADisplayItSaysSoAndCreatesNothing) {
  zc_test::TempDir home("zc-nodisplay");
  const auto data = home.path() / "data";
  Program program({}, environment({"DISPLAY", "WAYLAND_DISPLAY", "XDG_STATE_HOME"},
                                  {"HOME=" + home.path().string(), "ZC_DATA_DIR=" + data.string()}));
  EXPECT_EQ(program.exit_status(20s), 1);
  EXPECT_NE(program.errors().find(
                "harkwell-desktop needs a graphical session: no display could be opened"),
            std::string::npos);
  EXPECT_TRUE(empty_tree(home.path()));
}

class RunningProgramTest : public ::testing::Test {
 protected:
  std::vector<std::string> env() {
    return environment({"XDG_STATE_HOME"}, {"ZC_DATA_DIR=" + data_.string()}, session_.child_env());
  }
  zc_test::PulseServer sound_;
  zc_test::DesktopSession session_;
  zc_test::TempDir dir_{"zc-program"};
  fs::path data_ = dir_.path() / "data";
};

TEST_F(RunningProgramTest, StartsInAFreshDataFolderAndStaysTheOnlyInstance) {
  Program first({}, env());
  const auto api = wait_json(data_ / "run" / "api.json", first, 60s);
  ASSERT_TRUE(api.is_object()) << first.errors();
  // Exactly pid, port and token, in that order, owner-only in an owner-only folder.
  std::ifstream raw(data_ / "run" / "api.json");
  const std::string text((std::istreambuf_iterator<char>(raw)), {});
  EXPECT_EQ(text.rfind("{\"pid\":" + std::to_string(first.pid()) + ",\"port\":", 0), 0u) << text;
  EXPECT_EQ(api["token"].get<std::string>().size(), 64u);
  struct stat st {};
  ASSERT_EQ(::stat((data_ / "run" / "api.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((data_ / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto port = api["port"].get<std::uint16_t>();
  const std::string token = api["token"];
  const auto status = api_call(port, token, "GET", "/v1/status");
  EXPECT_EQ(status.rfind("HTTP/1.1 200", 0), 0u) << status;
  // A recording of the sound server's default microphone runs meanwhile.
  const auto started = api_call(port, token, "POST", "/v1/sessions",
                                R"({"source":{"kind":"mic"},"summary_mode":"off"})");
  ASSERT_EQ(started.rfind("HTTP/1.1 20", 0), 0u) << started;
  const auto body = nlohmann::json::parse(started.substr(started.find("\r\n\r\n") + 4), nullptr,
                                          false);
  const std::string id = body.contains("session") ? body["session"].value("id", "") : body.value("id", "");
  ASSERT_FALSE(id.empty()) << started;

  // A second start finds the folder taken, shows the running one and leaves harmlessly.
  Program second({}, env());
  EXPECT_EQ(second.exit_status(30s), 0);
  EXPECT_NE(second.errors().find("Harkwell is already running"), std::string::npos);
  std::ifstream again(data_ / "run" / "api.json");
  EXPECT_EQ(nlohmann::json::parse(again, nullptr, false), api);
  const auto still = api_call(port, token, "GET", "/v1/sessions/" + id);
  EXPECT_NE(still.find("\"active\":true"), std::string::npos) << still;
  // A tone reaches the microphone; the recording captures it before the signal comes.
  const auto tone = dir_.path() / "tone.wav";
  ASSERT_EQ(zc_test::run_program({"sox", "-n", "-r", "48000", "-c", "2", tone.string(), "synth",
                                  "20", "sine", "440", "gain", "-12"}),
            0);
  zc_test::Child player({"pacat", "--playback", "--device=micsrc", "--file-format=wav",
                         tone.string()});
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    const auto row = api_call(port, token, "GET", "/v1/sessions/" + id);
    if (row.find("\"status\":\"capturing\"") != std::string::npos) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << row;
    std::this_thread::sleep_for(50ms);
  }

  // A termination signal quits as the tray's Quit does: the recording's audio is all there.
  ::kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.exit_status(10s), 0);
  // Its engine ended before the process did: the database was closed, its write-ahead log folded
  // back into it and removed.
  EXPECT_TRUE(fs::exists(data_ / "zc.db"));
  EXPECT_FALSE(fs::exists(data_ / "zc.db-wal"));
  std::size_t segments = 0;
  for (const auto& root : {data_, session_.home()}) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.path().extension() != ".flac") continue;
      ++segments;
      EXPECT_EQ(zc_test::run_program({"flac", "-t", "-s", entry.path().string()}), 0)
          << entry.path();
    }
  }
  EXPECT_GT(segments, 0u);
}

// A build runs as an installation does: the programs lie in one folder, and the desktop registers
// the host beside it with the browsers by itself, for its built-in extension.
TEST_F(RunningProgramTest, RegistersTheBrowserHostBesideItselfAtStart) {
  const fs::path chromium = session_.home() / ".config" / "chromium";
  fs::create_directories(chromium);
  Program program({}, env());
  ASSERT_TRUE(wait_json(data_ / "run" / "api.json", program, 60s).is_object()) << program.errors();
  const auto log = data_ / "logs" / "harkwell.log";
  auto logged = [&] {
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    return text;
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (logged().find("native messaging host registered n=1") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << logged() << program.errors();
    ASSERT_FALSE(program.exit_status(0ms)) << program.errors();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(fs::path(ZC_DESKTOP_EXE).parent_path(), fs::path(ZC_PROGRAM_DIR));
  EXPECT_EQ(fs::path(ZC_PROGRAM_DIR).filename(), "bin");
  std::ifstream in(chromium / "NativeMessagingHosts" / "com.harkwell.host.json");
  const auto manifest = nlohmann::json::parse(in, nullptr, false);
  EXPECT_EQ(manifest["path"], (fs::path(ZC_PROGRAM_DIR) / "harkwell-host").string()) << manifest;
  EXPECT_EQ(manifest["allowed_origins"], nlohmann::json::array({std::string("chrome-extension://") +
                                                                ZC_BUILTIN_EXTENSION_ID + "/"}));
  EXPECT_TRUE(fs::is_regular_file(fs::path(ZC_PROGRAM_DIR) / "harkwell-host"));
  EXPECT_EQ(logged().find("native messaging host not installed"), std::string::npos);
  // The built-in id is allowed without being written into the user's settings.
  std::ifstream settings(data_ / "config.json");
  EXPECT_EQ(nlohmann::json::parse(settings, nullptr, false)["allowed_extension_ids"],
            nlohmann::json::array());
}

// What the socket with `inode` of process `pid` is, for a reader of a failure: its line in the
// process's tables of Unix, TCP and netlink sockets.
std::string socket_line(pid_t pid, const std::string& inode) {
  const fs::path net = "/proc/" + std::to_string(pid) + "/net";
  for (const char* table : {"unix", "tcp", "tcp6", "udp", "netlink"}) {
    std::ifstream in(net / table);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      for (std::string field; fields >> field;)
        if (field == inode) return std::string(table) + ": " + line;
    }
  }
  return "not in the tables";
}

// The descriptors of process `pid` beyond the standard streams that a program it starts would
// inherit (not close-on-exec), each as "<fd> -> <what it refers to>", of those that are its own:
// network sockets, Unix sockets with a name and files under `roots`. WebKit's sandbox leaves the
// socket pairs and memory files of its D-Bus proxy inheritable, and libpulse its shared memory:
// those are not ours to change, and the programs we start are given none of them.
std::vector<std::string> inheritable_descriptors(pid_t pid, const std::vector<fs::path>& roots) {
  const auto under_roots = [&](const std::string& target) {
    for (const auto& root : roots)
      if (target.rfind(root.string() + "/", 0) == 0) return true;
    return false;
  };
  std::vector<std::string> out;
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(proc / "fd", ec)) {
    const auto name = entry.path().filename().string();
    if (std::stoi(name) <= 2) continue;
    std::ifstream info(proc / "fdinfo" / name);
    std::string line;
    while (std::getline(info, line)) {
      if (line.rfind("flags:", 0) != 0) continue;
      if ((std::stoul(line.substr(6), nullptr, 8) & O_CLOEXEC) != 0) continue;
      const auto target = fs::read_symlink(entry.path(), ec).string();
      if (target.rfind("socket:[", 0) == 0) {
        const auto what = socket_line(pid, target.substr(8, target.size() - 9));
        // A Unix socket's line ends in its inode when it has no name.
        const bool unnamed = what.rfind("unix: ", 0) == 0 &&
                             what.size() >= target.size() - 9 &&
                             what.compare(what.size() - (target.size() - 9), std::string::npos,
                                          target, 8, target.size() - 9) == 0;
        if (!unnamed) out.push_back(name + " -> " + target + " (" + what + ")");
      } else if (under_roots(target)) {
        out.push_back(name + " -> " + target);
      }
    }
  }
  return out;
}

// What the running program opens itself, its log and database, the local API's and the pairing
// socket's listeners and connections, the sockets of its window, sound server and bus, a program
// it starts (the opener's handler and the browser it may start, the driver script, the bridge
// guard, the program after an update) inherits none of it.
TEST_F(RunningProgramTest, HoldsNothingAProgramItStartsWouldInherit) {
  Program program({}, env());
  const auto api = wait_json(data_ / "run" / "api.json", program, 60s);
  ASSERT_TRUE(api.is_object()) << program.errors();
  // A connection to each listener, kept open after an answer on it: the program has taken both.
  sockaddr_in tcp{};
  tcp.sin_family = AF_INET;
  tcp.sin_port = htons(api["port"].get<std::uint16_t>());
  tcp.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Every read has a cap, so that a program that does not answer fails the test.
  const timeval cap{30, 0};
  const int to_api = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::setsockopt(to_api, SOL_SOCKET, SO_RCVTIMEO, &cap, sizeof cap);
  ASSERT_EQ(::connect(to_api, reinterpret_cast<sockaddr*>(&tcp), sizeof tcp), 0);
  const std::string request = "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(api["port"].get<int>()) +
                              "\r\nAuthorization: Bearer " + api["token"].get<std::string>() +
                              "\r\n\r\n";
  ASSERT_EQ(::send(to_api, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  char answer[16] = {};
  ASSERT_EQ(::recv(to_api, answer, 12, MSG_WAITALL), 12);
  EXPECT_EQ(std::string(answer, 12), "HTTP/1.1 200");
  sockaddr_un pairing{};
  pairing.sun_family = AF_UNIX;
  const auto socket_file = (data_ / "run" / "host.sock").string();
  std::strncpy(pairing.sun_path, socket_file.c_str(), sizeof pairing.sun_path - 1);
  const int to_pairing = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::setsockopt(to_pairing, SOL_SOCKET, SO_RCVTIMEO, &cap, sizeof cap);
  ASSERT_EQ(::connect(to_pairing, reinterpret_cast<sockaddr*>(&pairing), sizeof pairing), 0);
  const std::string hello = R"({"type":"hello"})";
  const auto length = static_cast<std::uint32_t>(hello.size());
  std::string frame(reinterpret_cast<const char*>(&length), sizeof length);
  frame += hello;
  ASSERT_EQ(::send(to_pairing, frame.data(), frame.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(frame.size()));
  std::uint32_t reply_length = 0;
  ASSERT_EQ(::recv(to_pairing, &reply_length, sizeof reply_length, MSG_WAITALL),
            static_cast<ssize_t>(sizeof reply_length));
  EXPECT_GT(reply_length, 0u);
  const auto inheritable = inheritable_descriptors(program.pid(), {data_, session_.home()});
  std::string listed;
  for (const auto& d : inheritable) listed += d + "\n";
  EXPECT_TRUE(inheritable.empty()) << listed;
  ::close(to_api);
  ::close(to_pairing);
}

TEST_F(RunningProgramTest, SettingsThatDoNotLoadEndTheStart) {
  fs::create_directories(data_);
  std::ofstream(data_ / "config.json") << "{\"output_lang\": ";
  Program program({}, env());
  EXPECT_EQ(program.exit_status(60s), 1);
  const auto errors = program.errors();
  EXPECT_NE(errors.find("Failed to setup app: "), std::string::npos) << errors;
  EXPECT_FALSE(fs::exists(data_ / "run" / "api.json"));
}

}  // namespace
