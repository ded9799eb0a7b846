#pragma once
// Starting the local API's HTTP server on the IPv4 loopback address.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "zc_local_api/api_state.hpp"
#include "zc_runtime/task.hpp"

namespace zc_local_api {

struct Running {
  std::string token;
  boost::asio::ip::tcp::endpoint address;  // 127.0.0.1 and the bound port
  zc_runtime::TaskHandle server_task;
  std::shared_ptr<browser_sources::BrowserSources> browser_sources;
};

// Makes the token, the browser source hub, the shared state and the route table, binds
// 127.0.0.1:`port` (0: the system chooses), starts the server task on the engine's executor and
// logs "local api listening" with the address. A request whose Host is not this address or
// "localhost" with the bound port gets 400 (host_allowed) before the route table sees it. Throws
// zc_core::Error with the system's text of a failed bind. The server runs until its task is
// cancelled or its runtime stops.
boost::asio::awaitable<Running> serve(std::shared_ptr<zc_engine::Engine> engine, std::uint16_t port,
                                      ApiOptions options = {});

}  // namespace zc_local_api
