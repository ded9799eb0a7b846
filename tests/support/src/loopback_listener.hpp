#pragma once
// Opens a test peer's acceptor on 127.0.0.1 with a port the system picks.
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>

namespace zc_test::detail {

// Opens, binds and listens; returns the chosen port. Throws boost::system::system_error.
inline std::uint16_t listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor) {
  using boost::asio::ip::tcp;
  tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  return acceptor.local_endpoint().port();
}

}  // namespace zc_test::detail
