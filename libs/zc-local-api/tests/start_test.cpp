// The start: run/api.json, the run folder's mode, the loopback listener, the start's log line and
// the pairing socket left by an earlier run.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "zc_local_api/pairing.hpp"
#include "zc_test/log_capture.hpp"

namespace zc_local_api::testing {
namespace {

// lstat looks at the path itself and does not follow a link. The mask drops the file type bits, so
// a plain file's 0100600 comes back as 0600. On failure the test is marked failed and the zeroed
// struct gives 0.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A socket file such as a killed desktop leaves: bound, then closed without removing it.
void leave_dead_socket(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  // bind creates the file, and closing the descriptor does not remove it, so the path stays with
  // nobody listening behind it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ::close(fd);
}

// Sends one "hello" through the Python client and returns what that printed. The message is a
// 4-byte length in the machine's byte order followed by the JSON, here 16 bytes long.
std::string hello_reply(const std::filesystem::path& socket, const std::filesystem::path& dir) {
  const auto bytes = dir / "hello.bin";
  const std::string body = R"({"type":"hello"})";
  const auto length = static_cast<std::uint32_t>(body.size());
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the client opens it.
  std::ofstream(bytes, std::ios::binary)
      .write(reinterpret_cast<const char*>(&length), 4)
      .write(body.data(), static_cast<std::streamsize>(body.size()));
  return run_program({kPython, script("pairing_client.py").string(), socket.string(),
                      bytes.string(), "1", "keep"})
      .out;
}

class ApiStartTest : public ApiTest {};

TEST_F(ApiStartTest, PublishesPortAndTokenOwnerOnlyOverLooserModes) {
  start();
  std::filesystem::create_directories(run_dir());
  // chmod sets the mode exactly, whatever the umask, so the folder really is looser than the 0700
  // expected later.
  ASSERT_EQ(::chmod(run_dir().c_str(), 0755), 0);
  std::ofstream(run_dir() / "api.json")
      << "{\n  \"old\": \"contents that are longer than the new ones\"\n}\n";
  // The old file is readable by others and longer than a new one's contents might be: a write over
  // it without truncation would leave a tail, and one that kept its mode would leave 0644.
  ASSERT_EQ(::chmod((run_dir() / "api.json").c_str(), 0644), 0);
  zc_test::LogCapture log;

  // Started after the log capture, which must be in place to see the line about the listener.
  start_api();

  const auto text = read_file(run_dir() / "api.json");
  // Compares the whole text, so key order, spacing and leftover bytes all count.
  EXPECT_EQ(text, "{\"pid\":" + std::to_string(::getpid()) + ",\"port\":" +
                      std::to_string(api_.port) + ",\"token\":\"" + api_.token + "\"}");
  EXPECT_TRUE(std::regex_match(api_.token, std::regex("[0-9a-f]{64}")));
  EXPECT_NE(api_.port, 0);
  EXPECT_EQ(mode_of(run_dir() / "api.json"), 0600);
  EXPECT_EQ(mode_of(run_dir()), 0700);
  EXPECT_EQ(mode_of(pairing::socket_path(data_dir())), 0600);
  EXPECT_EQ(log.count("local api listening addr=127.0.0.1:" + std::to_string(api_.port)), 1u)
      << log.text();
  // The token gives access to the API, so it must not appear in the log.
  EXPECT_EQ(log.count(api_.token), 0u);

  // The published port answers on IPv4 loopback, and only there.
  EXPECT_EQ(curl({url("/v1/health")}).status, 200);
  // With -g curl takes the square brackets as part of the address and not as a pattern to expand.
  const auto v6 = run_program({"curl", "-s", "-g", "--max-time", "10",
                               "http://[::1]:" + std::to_string(api_.port) + "/v1/health"});
  EXPECT_NE(v6.exit_code, 0);
  EXPECT_EQ(v6.out, "");
}

TEST_F(ApiStartTest, PlainFileNamedRunFailsTheStartWithTheSystemsText) {
  start();
  // A plain file takes the folder's name, so the folder cannot be created.
  std::ofstream(run_dir()) << "not a folder";
  try {
    start_api();
    // FAIL records the failure and returns; it does not throw, so the catch below cannot swallow
    // it.
    FAIL() << "the start succeeded";
  } catch (const std::exception& e) {
    // The message must be the system's own text for EEXIST, with nothing put before or after it.
    EXPECT_EQ(std::string(e.what()), std::error_code(EEXIST, std::system_category()).message());
  }
}

TEST_F(ApiStartTest, SocketOfAKilledRunIsReplaced) {
  start();
  std::filesystem::create_directories(run_dir());
  leave_dead_socket(pairing::socket_path(data_dir()));

  start_api();

  // An answer at the same path shows that a live listener has taken the dead socket's place.
  EXPECT_EQ(
      hello_reply(pairing::socket_path(data_dir()), dir_.path()),
      "reply {\"app_version\":\"0.1.0\",\"protocol\":1,\"status\":\"ready\",\"type\":\"hello\"}\n");
}

// The second start uses the same data folder while the first still runs. It must fail before it
// touches anything the first one published.
TEST_F(ApiStartTest, SecondStartBesideARunningOneFailsAndLeavesApiJson) {
  start_api();
  const auto before = read_file(run_dir() / "api.json");

  try {
    (void)rt_.block_on(runtime::start_with_engine(engine_, data_dir(), 0));
    FAIL() << "the second start succeeded";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Harkwell is already running");
  }
  // Clients find the running server through this file, so its port and token must still be the
  // first run's.
  EXPECT_EQ(read_file(run_dir() / "api.json"), before);
  // The first run keeps its pairing.
  EXPECT_NE(hello_reply(pairing::socket_path(data_dir()), dir_.path()).find("\"ready\""),
            std::string::npos);
}

}  // namespace
}  // namespace zc_local_api::testing
