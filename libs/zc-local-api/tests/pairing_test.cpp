// The pairing service on run/host.sock, driven by a Python client that frames like a browser.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <fstream>

#include "api_fixture.hpp"
#include "zc_local_api/pairing.hpp"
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
}  // namespace zc_local_api::testing
