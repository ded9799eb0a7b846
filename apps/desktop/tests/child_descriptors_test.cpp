// What a program that the desktop starts holds of the desktop's descriptors: the standard streams,
// never the local API's listener, the pairing socket or a connection. A browser that xdg-open
// starts may live on after the desktop: holding the pairing socket, it would make the next start
// find it answering and stop with "Harkwell is already running".
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>

#include "harkwell_desktop/platform/opener.hpp"
#include "scoped_env.hpp"
#include "zc_local_api/pairing.hpp"
#include "zc_local_api/runtime.hpp"
#include "zc_test/engine_fixture.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

extern char** environ;

namespace harkwell_desktop::child_descriptors_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The sockets ("socket:[inode]") that the descriptors in `fd_dir` (a /proc/<pid>/fd) refer to.
std::set<std::string> sockets_in(const fs::path& fd_dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fd_dir, ec)) {
    const auto target = fs::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with("socket:")) out.insert(target.string());
  }
  return out;
}

// A connection of the test's own, close-on-exec so that it is not taken for one of the desktop's;
// its reads give up after 30 s.
int connect_cloexec(int family, const sockaddr* address, socklen_t length) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  const timeval cap{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &cap, sizeof cap);
  EXPECT_EQ(::connect(fd, address, length), 0) << std::strerror(errno);
  return fd;
}

// A stand-in for a handler: lists its descriptors with what each refers to and its flags, then
// keeps running, as a browser started by xdg-open does, until the test ends it.
void write_recorder(const fs::path& program, const fs::path& record) {
  std::ofstream out(program);
  out << "#!/bin/bash\n"
         // Listed by a child whose output alone is redirected: the shell opens nothing itself
         // (a glob would hold the folder open, a pipeline its pipe).
         "ls -1 /proc/$$/fd > '" << record.string() << ".list'\n"
         "echo $$ > '" << record.string() << ".pid'\n"
         "while read -r n; do\n"
         "  echo \"$n $(readlink /proc/$$/fd/$n) $(grep flags /proc/$$/fdinfo/$n 2>/dev/null)\"\n"
         "done < '" << record.string() << ".list' > '" << record.string() << ".part'\n"
         "mv '" << record.string() << ".part' '" << record.string() << "'\n"
         "exec setpriv --pdeathsig KILL sleep 600\n";
  out.close();
  fs::permissions(program, fs::perms::owner_all);
}

// The recorded descriptors once the recorder has written them (or empty after 30 s).
std::string wait_for_record(const fs::path& record) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  return read_text(record);
}

class ChildDescriptorsTest : public zc_engine::testing::EngineTest {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    env_.set("PATH", bin_.string() + ":" + std::string(std::getenv("PATH")));
  }
  ~ChildDescriptorsTest() override {
    for (const auto& record : records_) {
      const auto pid = std::atoi(read_text(record.string() + ".pid").c_str());
      if (pid > 0) ::kill(pid, SIGKILL);
    }
    stop_api();
  }
  void start_api() {
    if (!engine_) start();
    engine_holders_ = engine_.use_count();
    api_ = rt_.block_on(zc_local_api::runtime::start_with_engine(engine_, data_dir(), 0));
  }
  // The API's tasks end, and with them its listeners, before the engine does; so do the tasks of
  // its connections, which hold the engine too: the engine must not end on a runtime thread.
  void stop_api() {
    for (auto* task : {&api_.server_task, &api_.pairing_task}) {
      if (!*task) continue;
      task->cancel();
      auto joined = [task]() -> boost::asio::awaitable<void> {
        try {
          co_await task->join();
        } catch (const std::exception&) {
        }
      };
      rt_.block_on(joined());
      *task = {};
    }
    api_.engine.reset();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (engine_ && engine_.use_count() > engine_holders_ &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    if (engine_) {
      EXPECT_LE(engine_.use_count(), engine_holders_) << "a connection kept the engine";
    }
  }
  // Every socket this process holds and did not hold before the API started.
  std::set<std::string> new_sockets() const {
    std::set<std::string> out;
    for (const auto& s : sockets_in("/proc/self/fd"))
      if (!before_.contains(s)) out.insert(s);
    return out;
  }
  fs::path new_record() {
    records_.push_back(dir_.path() / ("record-" + std::to_string(records_.size())));
    return records_.back();
  }

  fs::path bin_ = dir_.path() / "bin";
  testing::ScopedEnv env_;
  std::set<std::string> before_ = sockets_in("/proc/self/fd");
  std::vector<fs::path> records_;
  long engine_holders_ = 0;  // the engine's holders before the API started
  zc_local_api::runtime::Runtime api_;
};

TEST_F(ChildDescriptorsTest, ChildrenHoldNoneOfTheSocketsAndTheNextStartGoesAhead) {
  start_api();
  // A connection to each listener, kept open after an answer on it: the server has taken both,
  // and its ends are sockets of ours too.
  sockaddr_in tcp{};
  tcp.sin_family = AF_INET;
  tcp.sin_port = htons(api_.port);
  tcp.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int api_client = connect_cloexec(AF_INET, reinterpret_cast<sockaddr*>(&tcp), sizeof tcp);
  const std::string request = "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(api_.port) + "\r\nAuthorization: Bearer " +
                              api_.token + "\r\n\r\n";
  ASSERT_EQ(::send(api_client, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  char status_line[12];
  ASSERT_EQ(::recv(api_client, status_line, sizeof status_line, MSG_WAITALL), 12);
  EXPECT_EQ(std::string(status_line, 12), "HTTP/1.1 200");
  sockaddr_un unix_address{};
  unix_address.sun_family = AF_UNIX;
  const auto socket_path = zc_local_api::pairing::socket_path(data_dir()).string();
  std::strncpy(unix_address.sun_path, socket_path.c_str(), sizeof unix_address.sun_path - 1);
  const int pairing_client =
      connect_cloexec(AF_UNIX, reinterpret_cast<sockaddr*>(&unix_address), sizeof unix_address);
  const std::string hello = R"({"type":"hello"})";
  const auto length = static_cast<std::uint32_t>(hello.size());
  const std::string frame = std::string(reinterpret_cast<const char*>(&length), 4) + hello;
  ASSERT_EQ(::send(pairing_client, frame.data(), frame.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(frame.size()));
  std::uint32_t reply_length = 0;
  ASSERT_EQ(::recv(pairing_client, &reply_length, 4, MSG_WAITALL), 4);
  // Two listeners, two connections taken, the test's two ends.
  const auto ours = new_sockets();
  ASSERT_GE(ours.size(), 6u);

  // A child through the opener, as a URL or folder is opened; and one started as any library or
  // the updater's restart starts a program, with every descriptor that is not close-on-exec.
  write_recorder(bin_ / "xdg-open", new_record());
  platform::Opener opener("xdg-open", 200ms);
  EXPECT_TRUE(opener.open("https://example.test/"));
  const auto through_opener = wait_for_record(records_[0]);

  const auto plain = new_record();
  write_recorder(bin_ / "plain-child", plain);
  const std::string program = (bin_ / "plain-child").string();
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  const auto through_spawn = wait_for_record(plain);

  for (const auto& [name, record] : {std::pair{"opener", through_opener},
                                     std::pair{"plain spawn", through_spawn}}) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(record.empty()) << "the child wrote no record";
    for (const auto& s : ours) EXPECT_EQ(record.find(s), std::string::npos) << s << "\n" << record;
  }
  // The opener's child is given the standard streams alone (255 is bash's own, its script).
  std::set<std::string> numbers;
  std::istringstream lines(through_opener);
  for (std::string line; std::getline(lines, line);) numbers.insert(line.substr(0, line.find(' ')));
  EXPECT_EQ(numbers, (std::set<std::string>{"0", "1", "2", "255"})) << through_opener;

  // The desktop ends while both children live on; the next start takes the pairing socket.
  ::close(api_client);
  ::close(pairing_client);
  stop_api();
  end_engine();
  EXPECT_EQ(zc_engine::testing::error_of([&] { start_api(); }), "(no error)");
  // And the new pairing socket answers.
  const int again =
      connect_cloexec(AF_UNIX, reinterpret_cast<sockaddr*>(&unix_address), sizeof unix_address);
  ::close(again);
  int status = 0;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

}  // namespace
}  // namespace harkwell_desktop::child_descriptors_test
