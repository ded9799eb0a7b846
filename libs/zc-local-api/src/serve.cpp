// Starting the HTTP server of the local API.
#include "zc_local_api/serve.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "zc_engine/engine.hpp"
#include "zc_local_api/auth.hpp"
#include "zc_local_api/browser_sources.hpp"
#include "zc_local_api/router.hpp"
#include "zc_net/http_server.hpp"
#include "zc_runtime/cloexec_socket.hpp"
#include "zc_runtime/log.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_local_api {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

[[noreturn]] void fail(const boost::system::error_code& ec) {
  throw zc_core::Error(ec.message());
}

// Every request, plain or an upgrade, names this server in its Host before anything else looks
// at it: a browser page that reached 127.0.0.1 under another name gets only the refusal.
asio::awaitable<Response> answer(std::shared_ptr<Router> table, std::uint16_t port,
                                 zc_net::server::Request& request) {
  if (!host_allowed(request, port)) co_return host_refused();
  co_return co_await table->handle(request);
}

}  // namespace

asio::awaitable<Running> serve(std::shared_ptr<zc_engine::Engine> engine, std::uint16_t port,
                               ApiOptions options) {
  auto token = new_token();
  auto hub = std::make_shared<browser_sources::BrowserSources>();
  ApiState state{engine, std::make_shared<const std::string>(token),
                 std::make_shared<TicketTable>(options.clock), hub,
                 std::make_shared<const ApiOptions>(options)};
  auto table = router(std::move(state));

  // The loopback address of IPv4 only: nothing reaches the API from another host or over IPv6.
  const auto executor = engine->executor();
  auto acceptor = std::make_shared<tcp::acceptor>(executor);
  const tcp::endpoint wanted(asio::ip::address_v4::loopback(), port);
  boost::system::error_code ec;
  zc_runtime::open_cloexec(*acceptor, wanted.protocol(), ec);
  if (ec) fail(ec);
  acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor->bind(wanted, ec);
  if (ec) fail(ec);
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) fail(ec);
  const auto address = acceptor->local_endpoint(ec);
  if (ec) {
    acceptor->close(ec);
    fail(ec);
  }

  zc_net::server::Handler handler = [table,
                                     port = address.port()](zc_net::server::Request& request) {
    return answer(table, port, request);
  };
  auto server = zc_runtime::spawn(executor, [acceptor, handler]() -> asio::awaitable<void> {
    try {
      co_await zc_net::server::serve(*acceptor, handler);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      zc_runtime::logger("zc_local_api")->error("local api stopped error={}", e.what());
      co_return;
    } catch (const std::exception& e) {
      zc_runtime::logger("zc_local_api")->error("local api stopped error={}", e.what());
      co_return;
    }
  });
  zc_runtime::logger("zc_local_api")
      ->info("local api listening addr={}:{}", address.address().to_string(), address.port());
  co_return Running{std::move(token), address, std::move(server), std::move(hub)};
}

}  // namespace zc_local_api
