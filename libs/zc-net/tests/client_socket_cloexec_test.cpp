// The clients' connections are close-on-exec: a program started while a request or a WebSocket
// is open (a browser, the driver script, the program after an update) does not hold them.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "http_fixture.hpp"
#include "zc_net/websocket.hpp"
#include "zc_test/ws_server.hpp"

namespace zc_net::client_socket_cloexec_test {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// The descriptor flags of this process's client end of a TCP connection to 127.0.0.1:`port`
// (from /proc/self/net/tcp, whose remote address names the port in hex), once one is open; none
// when no such connection appears within 10 s.
std::optional<unsigned long> client_flags(std::uint16_t port) {
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream table("/proc/self/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      // 01: established.
      if (!remote.ends_with(wanted) || state != "01") continue;
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        if (fs::read_symlink(entry.path(), ec).string() != "socket:[" + inode + "]") continue;
        std::ifstream info(fs::path("/proc/self/fdinfo") / entry.path().filename());
        for (std::string l; std::getline(info, l);)
          if (l.rfind("flags:", 0) == 0) return std::stoul(l.substr(6), nullptr, 8);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

class ClientSocketCloexec : public testing::NetHttp {};

TEST_F(ClientSocketCloexec, ARequestInFlightAndAnOpenWebSocketAreCloseOnExec) {
  // A request whose answer waits behind a gate, so that its connection is open while we look.
  auto gate = std::make_shared<zc_test::Gate>();
  zc_test::Reply held = zc_test::Reply::text(200, "ok");
  held.holds = {zc_test::Hold{0, gate}};
  server_.on("GET", "/held", held);
  Request request;
  request.method = "GET";
  request.url = server_.url("/held");
  auto answer = asio::co_spawn(io_, client_->send(std::move(request)), asio::use_future);
  const auto http_flags = client_flags(server_.port());
  gate->open();
  EXPECT_EQ(answer.get().status, 200);
  ASSERT_TRUE(http_flags) << "no connection of the HTTP client was seen";
  EXPECT_NE(*http_flags & O_CLOEXEC, 0u) << std::oct << *http_flags;

  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    zc_test::WsServer peer(tls);
    peer.set_responder([](const std::string&) { return std::vector<std::string>{}; });
    WsConnectOptions options;
    if (tls) options.ca_file = peer.ca_file();
    options.allow_plain_loopback = !tls;
    const auto url = peer.url("/");
    const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    std::optional<unsigned long> ws_flags;
    auto connected = [&]() -> asio::awaitable<int> {
      auto ws = co_await WebSocket::connect(url, options);
      ws_flags = client_flags(port);
      ws->abort();
      co_return 0;
    };
    run(connected());
    ASSERT_TRUE(ws_flags) << "no connection of the WebSocket client was seen";
    EXPECT_NE(*ws_flags & O_CLOEXEC, 0u) << std::oct << *ws_flags;
  }
}

}  // namespace
}  // namespace zc_net::client_socket_cloexec_test
