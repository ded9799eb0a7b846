#pragma once
// The Beast stream behind zc_net::server::ServerWebSocket; shared by the server and the socket.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "zc_net/server_websocket.hpp"

namespace zc_net::server {

struct ServerWebSocket::Impl {
  explicit Impl(boost::asio::ip::tcp::socket socket) : ws(std::move(socket)) {}
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws;
};

}  // namespace zc_net::server
