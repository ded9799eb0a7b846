// WebSocket upgrades through the route table with Debian's python3-websockets: the Host and
// origin checks come first, the token may come in the subprotocol list, and "zc.v1" is the
// protocol chosen.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "api_fixture.hpp"
#include "zc_local_api/router.hpp"
#include "zc_local_api/upgrade.hpp"
#include "zc_runtime/task.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_local_api::testing {
namespace {

using zc_net::server::ServerWebSocket;

boost::asio::awaitable<void> echo(std::shared_ptr<ServerWebSocket> ws) {
  for (;;) {
    auto message = co_await ws->read();
    if (!message) co_return;
    co_await ws->send_text(message->data);
  }
}

class UpgradeTest : public ApiTest {
 protected:
  std::string ws_client(const std::string& url, const std::vector<std::string>& options) {
    std::vector<std::string> argv{kPython, script("ws_client.py").string(), url};
    argv.insert(argv.end(), options.begin(), options.end());
    return run_program(argv).out;
  }
};

TEST_F(UpgradeTest, RefusedOriginGets403NeverAnUpgrade) {
  start_api();
  const auto ws_url = "ws://127.0.0.1:" + std::to_string(api_.port) + "/v1/browser-sources";
  EXPECT_EQ(
      ws_client(ws_url, {"--origin", "https://example.org", "--protocols", "zc.v1," + token()}),
      "status 403\n");
}

// An upgrade is a request like any other: one that names another host, reached through a DNS
// answer pointing at 127.0.0.1, is refused by the Host check and never upgraded.
TEST_F(UpgradeTest, UpgradeNamingAnotherHostGets400) {
  start_api();
  const std::string port = std::to_string(api_.port);
  const std::string other_port = std::to_string(api_.port == 65535 ? 1 : api_.port + 1);
  const std::vector<std::pair<std::string, std::string>> cases{
      {"127.0.0.1:" + port, "open zc.v1\n"},
      {"localhost:" + port, "open zc.v1\n"},
      {"evil.example:" + port, "status 400\n"},
      {"127.0.0.1:" + other_port, "status 400\n"},
  };
  for (const auto& [host, expected] : cases) {
    EXPECT_EQ(ws_client("ws://" + host + "/v1/browser-sources",
                        {"--connect", "127.0.0.1:" + port, "--protocols", "zc.v1," + token()}),
              expected)
        << host;
  }
}

TEST_F(UpgradeTest, OffersZcV1AndTakesTheTokenFromTheSubprotocolList) {
  start_api();
  // A WebSocket route of the kind the hub and the bridge add to the table.
  ApiState state{engine_, std::make_shared<const std::string>(token()),
                 std::make_shared<TicketTable>(), nullptr, std::make_shared<ApiOptions>()};
  auto table = router(state);
  table->add("GET", "/v1/echo", [](ApiRequest& r) -> boost::asio::awaitable<Response> {
    co_return ws_upgrade(r.http, echo);
  });
  auto acceptor = std::make_shared<boost::asio::ip::tcp::acceptor>(
      rt_.executor(), boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const auto port = acceptor->local_endpoint().port();
  auto server =
      zc_runtime::spawn(rt_.executor(), [acceptor, table]() -> boost::asio::awaitable<void> {
        zc_net::server::Handler handler = [table](Request& r) { return table->handle(r); };
        co_await zc_net::server::serve(*acceptor, std::move(handler));
      });
  const auto ws_url = "ws://127.0.0.1:" + std::to_string(port) + "/v1/echo";
  const std::string origin = "chrome-extension://" + std::string(kExtensionId);

  EXPECT_EQ(ws_client(ws_url, {"--origin", origin, "--protocols", "zc.v1," + token(), "--send",
                               "über ping"}),
            "open zc.v1\nrecv über ping\n");
  EXPECT_EQ(ws_client(ws_url, {"--protocols", "zc.v1"}), "status 401\n");
  EXPECT_EQ(ws_client(ws_url, {"--protocols", "zc.v1,wrong"}), "status 401\n");
  // A plain GET on a WebSocket route is refused by the helper.
  const auto plain = curl({"-H", "Authorization: Bearer " + token(),
                           "http://127.0.0.1:" + std::to_string(port) + "/v1/echo"});
  EXPECT_EQ(plain.status, 400);
  server.cancel();
}

}  // namespace
}  // namespace zc_local_api::testing
