// The host's message loop over pipes: framing ends and errors, the replies with and without the
// desktop's pairing service, and the stand-by answers when the desktop cannot answer.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include "harkwell_host/host.hpp"
#include "host_fixture.hpp"

namespace harkwell_host::testing {
namespace {

using namespace std::chrono_literals;

class HostLoopTest : public HostFixture {};

// Each row starts its own host, writes the whole input and closes the pipe, so the table shows
// which inputs end the loop with status 0 and which with 1.
TEST_F(HostLoopTest, EndsOfInputAndFramingErrors) {
  struct Case {
    const char* what;
    std::string input;
    int exit_code;
    std::string err;  // the whole of standard error; "Error: *" for any error text
  };
  // An end of input inside the 4-byte prefix is a normal end, without a message. An end inside the
  // body is an error: the prefix promises 20 bytes and 7 follow. The size 262,145 is one byte over
  // the limit, and the error names it from the prefix.
  const std::vector<Case> cases = {
      {"closed at once", "", 0, ""},
      {"1 length byte", std::string(1, '\x05'), 0, ""},
      {"2 length bytes", std::string(2, '\x05'), 0, ""},
      {"3 length bytes", std::string(3, '\x05'), 0, ""},
      {"too large", length_prefix(262'145) + "{}", 1, "Error: message too large: 262145\n"},
      {"not JSON", frame("{type: hello}"), 1, "Error: *"},
      {"empty body", frame(""), 1, "Error: *"},
      {"body cut short", length_prefix(20) + R"({"type")", 1, "Error: *"},
      {"after a good frame", frame(R"({"type":"nope"})") + frame("[1,"), 1, "Error: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = run(c.input);
    EXPECT_EQ(result.exit_code, c.exit_code);
    if (c.err == "Error: *") {
      // Searching backwards from position 0 can match only at the start, so this tests the prefix
      // and leaves the rest of the text free.
      EXPECT_EQ(result.err.rfind("Error: ", 0), 0u) << result.err;
    } else {
      EXPECT_EQ(result.err, c.err);
    }
    // No reply for the frame that ends the program; the frames before it are answered.
    const std::size_t before = std::string(c.what) == "after a good frame" ? 1 : 0;
    EXPECT_EQ(result.replies.size(), before);
    EXPECT_TRUE(result.only_frames);
  }
}

TEST_F(HostLoopTest, AReadErrorIsNotTheEndOfInput) {
  // A descriptor open for writing only: every read of it fails.
  const auto file = dir_.path() / "write-only";
  // Reading such a descriptor fails with EBADF, which gives the host an error instead of the zero
  // bytes that mark an end.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  HostOptions options;
  // With a descriptor given, run_host makes no input pipe and never writes the input string, hence
  // the empty one below.
  options.input_fd = fd;
  const auto result = run("", options);
  ::close(fd);
  // Empty input gives status 0 in the table above, so 1 here shows that the failed read was told
  // apart from it.
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err.rfind("Error: ", 0), 0u) << result.err;
  EXPECT_TRUE(result.out.empty());
}

TEST_F(HostLoopTest, LargestRequestIsAnsweredAndOtherTypesDoNotEndTheLoop) {
  serve_pairing(4242, "tok");
  const std::string head = R"({"type":"large","pad":")";
  // The closing quote and brace are the 2 bytes taken off. The head has 23 bytes, so 262,119 times
  // x brings the body to exactly 262,144.
  const std::string largest = head + std::string(262'144 - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(largest.size(), 262'144u);
  std::string input = frame(largest);
  // All five are valid JSON but no known message: a wrong capital, a bare number, a type that is
  // no string, an array and an empty object.
  for (const char* body : {R"({"type":"Hello"})", "17", R"({"type":1})", "[]", "{}"}) {
    input += frame(body);
  }
  input += frame(R"({"type":"hello"})");
  const auto result = run(input);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // One large message, the five others and the closing hello, which is answered normally only if
  // the loop survived the first six.
  ASSERT_EQ(result.replies.size(), 7u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(result.replies[i], kUnknown) << i;
  EXPECT_EQ(
      result.replies[6],
      R"({"app_version":"0.1.0","browser_bundle_id":null,"protocol":1,"status":"ready","type":"hello"})");
  EXPECT_TRUE(result.err.empty());
}

TEST_F(HostLoopTest, HelloAndPairAreRelayedWithTheBrowserAdded) {
  serve_pairing(51234, "0123abcd");
  // Keys besides "type" go to the desktop as they are; it ignores them.
  const auto result = run(frame(R"({"type":"hello","n":1})") +
                          frame(R"({"type":"pair","extension":"x","browser_bundle_id":"fake"})"));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  ASSERT_EQ(result.replies.size(), 2u);
  // The extra key "n" changes nothing in the reply.
  EXPECT_EQ(
      result.replies[0],
      R"({"app_version":"0.1.0","browser_bundle_id":null,"protocol":1,"status":"ready","type":"hello"})");
  // The port and token are those given to serve_pairing. The "fake" browser sent in the request
  // does not come back: the reply has null.
  EXPECT_EQ(result.replies[1],
            R"({"browser_bundle_id":null,"port":51234,"token":"0123abcd","type":"paired"})");
}

// A Unix socket file with nobody listening behind it, or a listener that never accepts.
int unix_listener(const std::filesystem::path& path, bool listen) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts zeroed and one byte is held back, so the path stays terminated whatever its
  // length.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  // With listen() the kernel completes a connection before anyone accepts it, so the host connects
  // and then waits. Without it the connection is refused.
  if (listen && ::listen(fd, 4) != 0) return -1;
  return fd;
}

TEST_F(HostLoopTest, StandByWhenTheDesktopCannotAnswer) {
  const std::string input = frame(R"({"type":"hello"})") + frame(R"({"type":"pair"})");
  // The stand-by answer repeats the request's type, and has a null version and no "protocol" key.
  const std::vector<std::string> standby = {
      R"({"app_version":null,"browser_bundle_id":null,"status":"app_not_running","type":"hello"})",
      R"({"app_version":null,"browser_bundle_id":null,"status":"app_not_running","type":"pair"})"};
  {
    // The fixture creates the run folder but no socket until serve_pairing is called.
    SCOPED_TRACE("no socket file");
    const auto result = run(input);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.replies, standby);
  }
  {
    SCOPED_TRACE("stale socket file left by an earlier run");
    // Closing a bound Unix socket does not remove its file, which is how the stale file comes
    // about.
    const int fd = unix_listener(socket_file(), false);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_TRUE(std::filesystem::exists(socket_file()));
    const auto result = run(input);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.replies, standby);
    // bind() fails on a path that exists, so the next block needs the file gone.
    std::filesystem::remove(socket_file());
  }
  {
    SCOPED_TRACE("a desktop that accepts and never answers");
    const int fd = unix_listener(socket_file(), true);
    ASSERT_GE(fd, 0);
    // One request keeps this to a single wait. The listener must stay open until the run is over,
    // or the host would see the connection end instead of silence.
    const auto result = run(frame(R"({"type":"hello"})"));
    ::close(fd);
    EXPECT_EQ(result.exit_code, 0);
    ASSERT_EQ(result.replies.size(), 1u);
    EXPECT_EQ(result.replies[0], standby[0]);
    // It waited for the desktop for its 5 s, not for ever.
    EXPECT_GE(result.elapsed, 5s);
    // The bound lies well under run_host's default limit of 60 s, at which the host would be
    // killed.
    EXPECT_LT(result.elapsed, 30s);
  }
}

// `depth` levels of arrays.
std::string nested_arrays(std::size_t depth) {
  // A depth of 2 gives [[]]. The text is twice the depth in bytes, so 120,000 levels take 240,000
  // bytes and stay under the request size limit.
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST_F(HostLoopTest, MessagesNestedTooDeeplyAreAnsweredWithAnErrorAndTheLoopGoesOn) {
  serve_pairing(4242, "tok");
  const std::string too_deep = R"({"error":"message too deep","type":"error"})";
  const std::string ready =
      R"({"app_version":"0.1.0","browser_bundle_id":null,"protocol":1,"status":"ready","type":"hello"})";
  // Levels in all: the object is one, its arrays the rest.
  const auto under = [](const char* type, std::size_t depth) {
    // A depth of 3 gives {"type":"hello","x":[[]]}: the object and two arrays.
    return std::string(R"({"type":")") + type + R"(","x":)" + nested_arrays(depth - 1) + "}";
  };
  struct Case {
    const char* what;
    std::string body;
    std::string reply;
  };
  // The rows of 513 and 512 levels stand on either side of the limit. Depth is judged whatever the
  // type, and the message at the limit still reaches the desktop and gets its usual reply.
  const std::vector<Case> cases = {
      {"120,000 arrays", nested_arrays(120'000), too_deep},
      {"120,000 levels in a hello", under("hello", 120'000), too_deep},
      {"513 levels in a pair", under("pair", 513), too_deep},
      {"512 levels, as deep as the reader goes", under("hello", 512), ready},
  };
  std::string input;
  for (const auto& c : cases) {
    // A body over the size limit would end the host before its depth mattered.
    ASSERT_LE(c.body.size(), 262'144u) << c.what;
    input += frame(c.body);
  }
  input += frame(R"({"type":"hello"})");
  const auto result = run(input);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(result.err.empty()) << result.err;
  ASSERT_EQ(result.replies.size(), cases.size() + 1) << result.out.size();
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(result.replies[i], cases[i].reply) << cases[i].what;
  EXPECT_EQ(result.replies.back(), ready);
}

TEST_F(HostLoopTest, ADesktopReplyNestedTooDeeplyIsNoAnswer) {
  // A listener that answers every request with 120,000 levels of arrays.
  const int listener = unix_listener(socket_file(), true);
  ASSERT_GE(listener, 0);
  auto desktop = std::async(std::launch::async, [listener] {
    const int peer = ::accept(listener, nullptr, nullptr);
    if (peer < 0) return;
    char head[4];
    // MSG_WAITALL holds the call until all 4 bytes are in, so a short count means the connection
    // ended or failed.
    if (::recv(peer, head, 4, MSG_WAITALL) == 4) {
      std::uint32_t length = 0;
      std::memcpy(&length, head, 4);
      // The request is read to its end before the reply, since closing a Unix socket with unread
      // bytes can show up as a reset at the other end.
      std::string body(length, '\0');
      (void)::recv(peer, body.data(), body.size(), MSG_WAITALL);
      const std::string reply = frame(nested_arrays(120'000));
      (void)::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    ::close(peer);
  });
  const auto result = run(frame(R"({"type":"hello"})"));
  // The thread still uses the listener until it finishes, so it is waited for before the close.
  desktop.get();
  ::close(listener);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  ASSERT_EQ(result.replies.size(), 1u);
  // An unreadable reply from the desktop gives the same answer as no desktop at all, and the host
  // still exits with 0.
  EXPECT_EQ(
      result.replies[0],
      R"({"app_version":null,"browser_bundle_id":null,"status":"app_not_running","type":"hello"})");
}

TEST(WithBrowser, SetsTheKeyOnObjectsOnly) {
  const nlohmann::json reply = {{"type", "paired"}, {"browser_bundle_id", "old"}};
  // The old value is replaced. The parentheses around the expected object keep its commas from
  // splitting the macro's arguments.
  EXPECT_EQ(with_browser(reply, "org.chromium.chromium"),
            (nlohmann::json{{"type", "paired"}, {"browser_bundle_id", "org.chromium.chromium"}}));
  // Without a browser the key is set to null, not removed.
  EXPECT_EQ(with_browser(reply, std::nullopt),
            (nlohmann::json{{"type", "paired"}, {"browser_bundle_id", nullptr}}));
  // Values that are not objects have no place for the key and must come back unchanged.
  for (const auto& other : {nlohmann::json(17), nlohmann::json::array({1}), nlohmann::json("x"),
                            nlohmann::json(nullptr)}) {
    EXPECT_EQ(with_browser(other, "org.chromium.chromium"), other);
  }
}

}  // namespace
}  // namespace harkwell_host::testing
