// The pairing service on run/host.sock, driven by a Python client that frames like a browser,
// and what it allows peers that stall: time limits, a cap on connections, an accept loop that
// waits out a lack of descriptors.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <fstream>
#include <future>

#include "api_fixture.hpp"
#include "zc_local_api/pairing.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_test/raw_client.hpp"
#include "zc_test/stalling_peers.hpp"
#include "zc_test/temp_dir.hpp"

namespace zc_local_api::testing {
namespace {

std::string frame(const std::string& body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string out(4, '\0');
  std::memcpy(out.data(), &length, 4);
  return out + body;
}

std::string length_only(std::uint32_t length) {
  std::string out(4, '\0');
  std::memcpy(out.data(), &length, 4);
  return out;
}

const std::string kHelloReply =
    R"({"app_version":"0.1.0","protocol":1,"status":"ready","type":"hello"})";

// A "hello" that nests `depth` levels in all: its object, then arrays.
std::string hello_nested(std::size_t depth) {
  return R"({"type":"hello","x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
         "}";
}
const std::string kUnknownReply = R"({"error":"unknown message","type":"error"})";

class PairingTest : public ApiTest {
 protected:
  void SetUp() override { start_api(); }

  // The client's output for these bytes: "reply ..." lines, then "eof" or "open".
  std::string exchange(const std::string& bytes, int replies, const std::string& mode,
                       const std::vector<std::string>& as_user = {},
                       std::filesystem::path socket = {}, std::filesystem::path files = {}) {
    if (files.empty()) files = dir_.path();
    const auto file = files / ("frames-" + std::to_string(++files_) + ".bin");
    std::ofstream(file, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ::chmod(file.c_str(), 0644);
    if (socket.empty()) socket = pairing::socket_path(data_dir());
    std::vector<std::string> argv = as_user;
    argv.insert(argv.end(), {kPython, script("pairing_client.py").string(), socket.string(),
                             file.string(), std::to_string(replies), mode});
    return run_program(argv).out;
  }

  int files_ = 0;
};

TEST_F(PairingTest, HelloAndPairOnOneConnection) {
  const auto out =
      exchange(frame(R"({"type":"hello"})") + frame(R"({"type":"pair","extension":"x","n":[1,2]})"),
               2, "keep");
  const std::string api = read_file(run_dir() / "api.json");
  const auto published = nlohmann::json::parse(api);
  const std::string paired = R"({"port":)" + std::to_string(published["port"].get<int>()) +
                             R"(,"token":")" + published["token"].get<std::string>() +
                             R"(","type":"paired"})";
  EXPECT_EQ(out, "reply " + kHelloReply + "\nreply " + paired + "\n");
  EXPECT_EQ(published["token"], token());
}

TEST_F(PairingTest, AnythingButHelloAndPairIsAnUnknownMessage) {
  for (const std::string body : {R"({"type":"Hello"})", R"({"type":1})", R"({})", R"([])",
                                 R"(["pair"])", R"("pair")", R"({"type":null})", R"(17)"}) {
    SCOPED_TRACE(body);
    // The connection stays open for the next request.
    EXPECT_EQ(exchange(frame(body) + frame(R"({"type":"hello"})"), 2, "keep"),
              "reply " + kUnknownReply + "\nreply " + kHelloReply + "\n");
  }
}

TEST_F(PairingTest, FramingLimits) {
  // Exactly 262,144 bytes of JSON are read.
  std::string big = R"({"type":"hello","pad":")";
  big += std::string(pairing::kMaxMessage - big.size() - 2, 'p') + "\"}";
  ASSERT_EQ(big.size(), pairing::kMaxMessage);
  EXPECT_EQ(exchange(frame(big), 1, "keep"), "reply " + kHelloReply + "\n");
  // As deep as the project's reader goes.
  EXPECT_EQ(exchange(frame(hello_nested(512)), 1, "keep"), "reply " + kHelloReply + "\n");

  struct Case {
    std::string name;
    std::string bytes;
    std::string mode;
  };
  const std::vector<Case> closed{
      {"one byte over", length_only(pairing::kMaxMessage + 1), "eof"},
      {"largest length", length_only(0xffffffffu), "eof"},
      {"length 0", length_only(0), "eof"},
      {"not JSON", frame("{\"type\":"), "eof"},
      {"one level deeper than the reader goes", frame(hello_nested(513)), "eof"},
      {"120,000 levels", frame(std::string(120'000, '[') + std::string(120'000, ']')), "eof"},
      {"body cut short", length_only(10) + "{\"ty", "shut-eof"},
      {"1 byte, then the end", std::string(1, '\x05'), "shut-eof"},
      {"2 bytes, then the end", std::string(2, '\x05'), "shut-eof"},
      {"3 bytes, then the end", std::string(3, '\x05'), "shut-eof"},
  };
  for (const auto& c : closed) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchange(c.bytes, 0, c.mode), "eof\n");
  }
}

TEST_F(PairingTest, PeersOfAnotherUserGetNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // A service whose socket another user may reach: only the peer check stands in the way.
  zc_test::TempDir open_dir("zc-pair");
  ASSERT_EQ(::chmod(open_dir.path().c_str(), 0755), 0);
  const auto path = open_dir.path() / "host.sock";
  boost::asio::local::stream_protocol::acceptor listener(rt_.executor());
  listener.open();
  listener.bind(boost::asio::local::stream_protocol::endpoint(path.string()));
  listener.listen();
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  auto service = pairing::serve(std::move(listener), 4242, "secret");

  const std::vector<std::string> nobody{"setpriv", "--reuid=65534", "--regid=65534",
                                        "--clear-groups"};
  EXPECT_EQ(exchange(frame(R"({"type":"pair"})"), 1, "eof", nobody, path, open_dir.path()),
            "eof\n");
  EXPECT_EQ(exchange(frame(R"({"type":"pair"})"), 1, "keep", {}, path),
            "reply {\"port\":4242,\"token\":\"secret\",\"type\":\"paired\"}\n");
  service.cancel();
}

}  // namespace

namespace {

using namespace std::chrono_literals;
using PairingClock = std::chrono::steady_clock;

// The service alone on a socket of its own, with the limits a test gives it.
class PairingLimits : public ::testing::Test {
 protected:
  ~PairingLimits() override {
    service_.cancel();
    rt_.stop();
  }

  void serve(pairing::ServeLimits limits) {
    rt_.start();
    boost::asio::local::stream_protocol::acceptor listener(rt_.executor());
    listener.open();
    listener.bind(boost::asio::local::stream_protocol::endpoint(socket_.string()));
    listener.listen();
    service_ = pairing::serve(std::move(listener), 4242, "tok", limits);
  }

  // What a client that sends `pieces` with `gap` between them gets.
  zc_test::RawExchange talk(const std::vector<std::string>& pieces,
                            std::chrono::milliseconds gap = 0ms) const {
    return zc_test::raw_exchange_unix(socket_, pieces, gap);
  }

  zc_test::TempDir dir_{"zc-pair-limits"};
  std::filesystem::path socket_ = dir_.path() / "host.sock";
  zc_runtime::Runtime rt_{zc_runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  zc_runtime::TaskHandle service_;
};

const std::string kHelloFrame = frame(R"({"type":"hello"})");

TEST_F(PairingLimits, LengthsMustArriveInTimeAndBodiesKeepMoving) {
  serve({.head_timeout = 500ms, .body_idle_timeout = 1000ms});
  const std::string padded = R"({"type":"hello","pad":")" + std::string(30, 'p') + "\"}";
  std::vector<std::string> trickled = {length_only(static_cast<std::uint32_t>(padded.size()))};
  for (const auto& piece : zc_test::bytewise(padded)) trickled.push_back(piece);

  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::chrono::milliseconds gap;
    std::string replies;                // the frames before the close
    PairingClock::duration not_before;  // the close came no sooner
  };
  const std::vector<Case> cases = {
      {"2 of the 4 length bytes", {length_only(16).substr(0, 2)}, 0ms, "", 500ms},
      {"a kept connection with no next request", {kHelloFrame}, 0ms, frame(kHelloReply), 500ms},
      {"a body that stops", {length_only(100), std::string(10, '{')}, 0ms, "", 1000ms},
      // Longer than both limits, but never still for long.
      {"a body trickled byte by byte", trickled, 50ms, frame(kHelloReply), 500ms},
  };
  // All at once, so that the test takes as long as its longest case.
  std::vector<std::future<zc_test::RawExchange>> runs;
  for (const auto& c : cases)
    runs.push_back(std::async(std::launch::async, [&] { return talk(c.pieces, c.gap); }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const auto seen = runs[i].get();
    EXPECT_TRUE(seen.closed);
    EXPECT_GE(seen.until_closed, cases[i].not_before);
    EXPECT_EQ(seen.received, cases[i].replies);
  }
}

TEST_F(PairingLimits, StalledPeersAreCappedAndTimedOutWhileAClientIsServed) {
  serve({.head_timeout = 250ms});  // the default cap of 256
  const std::size_t before = zc_test::open_descriptors();

  auto peers = zc_test::StallingPeers::unix_socket(socket_, 5000, length_only(16).substr(0, 2));
  peers->start();
  ASSERT_TRUE(peers->wait_started(60s)) << peers->failure();
  const auto cpu_before = zc_test::process_cpu_time_but_caller();
  const auto wall_before = PairingClock::now();

  // A client that comes while thousands of stalled peers are queued ahead of it.
  auto client = std::async(std::launch::async, [&] {
    return zc_test::raw_exchange_unix(socket_, {kHelloFrame}, 0ms, 60s);
  });
  std::size_t most = 0;
  const auto give_up = PairingClock::now() + 60s;
  while (!peers->wait_closed(50ms) && peers->failure().empty() && PairingClock::now() < give_up)
    most = std::max(most, zc_test::open_descriptors());
  const auto cpu = zc_test::process_cpu_time_but_caller() - cpu_before;
  const auto wall = PairingClock::now() - wall_before;
  const auto wall_us = std::chrono::duration_cast<std::chrono::microseconds>(wall).count();
  std::printf("pairing, 5000 stalled peers: CPU %.0f ms over %.2f s, %zu descriptors at most\n",
              static_cast<double>(cpu.count()) / 1000, static_cast<double>(wall_us) / 1e6,
              most - before);

  ASSERT_TRUE(peers->wait_closed(0ms))
      << "the stalled peers were not all closed; " << peers->failure();
  EXPECT_EQ(peers->answered(), 0u) << "a late request gets no reply";
  // The client's frame came whole: it is answered (its connection then waits for more).
  const auto seen = client.get();
  EXPECT_EQ(seen.received.substr(0, 4 + kHelloReply.size()), frame(kHelloReply));
  // Never more connections than the cap (beside the client's own and the listing's).
  EXPECT_LE(most, before + pairing::kMaxPeers + 8) << "before: " << before;
  // Holding, timing out and closing them all costs the server little: at most a fifth of one core
  // over the hold (the watching thread's own listing of descriptors left out).
  EXPECT_LT(cpu.count(), wall_us / 5);
}

TEST_F(PairingLimits, LackingDescriptorsPausesTheAcceptLoop) {
  serve({.head_timeout = 100ms});
  // Made first: nothing may open a descriptor while they are squeezed.
  auto peers = zc_test::StallingPeers::unix_socket(socket_, 40, length_only(16).substr(0, 2));
  const auto run = zc_test::drain_out_of_descriptors(*peers, 4, "pairing");
  EXPECT_TRUE(run.drained) << peers->failure();
  EXPECT_LT(run.cpu_us, run.wall_us / 5);
  EXPECT_EQ(talk({kHelloFrame}, 0ms).received, frame(kHelloReply));
}

}  // namespace
}  // namespace zc_local_api::testing
