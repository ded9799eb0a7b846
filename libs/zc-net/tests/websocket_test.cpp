// The WebSocket client against the loopback wss peer: frames both ways, and which peers and
// addresses it refuses.
#include <gtest/gtest.h>

#include "zc_net/websocket.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_test/ws_server.hpp"

namespace {

namespace asio = boost::asio;
using zc_net::WebSocket;
using zc_net::WsConnectOptions;

// Keeps a runtime running for the length of each test. block_on() holds the test's thread until
// the coroutine ends, which is why the lambdas may capture locals by reference. Servers are locals
// of the test bodies, so they are gone before the destructor stops the runtime.
class WebSocketTest : public ::testing::Test {
 protected:
  WebSocketTest() { rt_.start(); }
  ~WebSocketTest() override { rt_.stop(); }

  // The error message of connecting, or "connected".
  std::string connect_outcome(const std::string& url, WsConnectOptions options) {
    // An exception thrown inside the coroutine comes out of block_on(), so success and failure
    // both become a string that one table can compare.
    try {
      rt_.block_on([&]() -> asio::awaitable<void> {
        auto ws = co_await WebSocket::connect(url, options);
        ws->abort();
      });
    } catch (const std::exception& e) {
      return e.what();
    }
    return "connected";
  }

  zc_runtime::Runtime rt_;
};

TEST_F(WebSocketTest, ExchangesTextFramesWithAVerifiedPeer) {
  zc_test::WsServer server;
  server.set_responder([](const std::string& text) {
    return std::vector<std::string>{"echo:" + text};
  });
  WsConnectOptions options;
  // Verification needs the server's own authority; the "unknown authority" case further down shows
  // the connection failing without it.
  options.ca_file = server.ca_file();
  options.headers = {{"Authorization", "Bearer k"}};
  const auto reply = rt_.block_on([&]() -> asio::awaitable<std::optional<zc_net::WsMessage>> {
    auto ws = co_await WebSocket::connect(server.url("/v1/realtime?model=m"), options);
    co_await ws->send_text("hello");
    auto message = co_await ws->read();
    ws->abort();
    co_return message;
  });
  // Stops here when no message came, as the next lines dereference the optional.
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, "echo:hello");
  EXPECT_TRUE(reply->text);
  ASSERT_EQ(server.upgrades().size(), 1u);
  EXPECT_EQ(server.upgrades()[0].target, "/v1/realtime?model=m");
  EXPECT_EQ(server.upgrades()[0].header("Authorization"), "Bearer k");
}

TEST_F(WebSocketTest, ReadReportsAClosedConnectionAsNone) {
  zc_test::WsServer server;
  // Answers with no frames, so the read below has no message to return and can only see the
  // connection end.
  server.set_responder([&](const std::string&) {
    return std::vector<std::string>{};
  });
  WsConnectOptions options;
  options.ca_file = server.ca_file();
  const auto got = rt_.block_on([&]() -> asio::awaitable<bool> {
    auto ws = co_await WebSocket::connect(server.url(), options);
    co_await ws->send_text("x");
    server.close_connection();
    const auto message = co_await ws->read();
    co_return message.has_value();
  });
  EXPECT_FALSE(got);
}

TEST_F(WebSocketTest, RefusesUntrustedPeersAndBadAddresses) {
  zc_test::WsServer server;
  zc_test::WsServer plain(false);
  const auto port = server.url().substr(std::string("wss://localhost").size());
  WsConnectOptions trusted;
  trusted.ca_file = server.ca_file();
  WsConnectOptions loopback_ok;
  loopback_ok.allow_plain_loopback = true;
  struct Case {
    std::string name, url;
    WsConnectOptions options;
    std::string starts_with;
  };
  // The expected prefix tells two stages apart: "Invalid WebSocket address" means the address
  // itself was turned down, "connection failed" that it was accepted but the peer was not. "wrong
  // host name" trusts the right authority and changes only the host, so the name check alone must
  // refuse it. Port 99999999 exceeds the 65535 limit.
  const std::vector<Case> cases = {
      {"unknown authority", server.url(), {}, "WebSocket connection failed: "},
      {"wrong host name", "wss://127.0.0.1" + port, trusted, "WebSocket connection failed: "},
      {"plain loopback allowed", plain.url(), loopback_ok, "connected"},
      {"plain without permission", plain.url(), {}, "Invalid WebSocket address"},
      {"plain to another host", "ws://example.com/x", loopback_ok, "Invalid WebSocket address"},
      {"other scheme", "https://localhost" + port, trusted, "Invalid WebSocket address"},
      {"user info", "wss://user@localhost" + port, trusted, "Invalid WebSocket address"},
      {"bad port", "wss://localhost:99999999/", trusted, "Invalid WebSocket address"},
  };
  // The streamed text is evaluated only when the check fails, so the outcome it prints comes from
  // a second connection attempt.
  for (const auto& c : cases) {
    EXPECT_TRUE(connect_outcome(c.url, c.options).starts_with(c.starts_with))
        << c.name << ": " << connect_outcome(c.url, c.options);
  }
}

TEST_F(WebSocketTest, ARefusedUpgradeCarriesItsStatus) {
  zc_test::WsServer server;
  server.refuse_upgrades(401);
  WsConnectOptions options;
  options.ca_file = server.ca_file();
  // Only the dedicated exception type is caught; any other error leaves the test body and fails
  // it.
  try {
    rt_.block_on([&]() -> asio::awaitable<void> {
      co_await WebSocket::connect(server.url(), options);
    });
    FAIL() << "connected";
  } catch (const zc_net::WsUpgradeRefused& e) {
    EXPECT_EQ(e.status(), 401);
  }
}

}  // namespace
