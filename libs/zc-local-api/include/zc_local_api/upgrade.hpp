#pragma once
// Turning a request of a WebSocket route into an upgraded connection that offers the
// subprotocol "zc.v1": the handshake answer names "zc.v1" when the client listed it, so a
// browser that sent "zc.v1, <token>" gets its protocol back and the token is never echoed.
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zc_net/http_server.hpp"

namespace zc_local_api {

inline constexpr std::string_view kSubprotocol = "zc.v1";

using WsSession =
    std::function<boost::asio::awaitable<void>(std::shared_ptr<zc_net::server::ServerWebSocket>)>;

// Whether a trimmed comma-separated item of the first "Sec-WebSocket-Protocol" header is "zc.v1".
bool offers_subprotocol(const zc_net::server::Request& request);

// The answer that upgrades `request` and runs `session` on the socket. A request that is not a
// WebSocket handshake gets 400 with a plain-text reason.
zc_net::server::Response ws_upgrade(const zc_net::server::Request& request, WsSession session);

}  // namespace zc_local_api
