#pragma once
// Sockets that a started program does not inherit. Asio opens with ::socket and accepts with
// ::accept, neither with SOCK_CLOEXEC (boost/asio/detail/impl/socket_ops.ipp), so every child, and
// the program an update executes, would hold our listeners and connections. These open, accept and
// connect with the flag set in the same call, so that a child started by another thread at that
// moment cannot take the descriptor either. Header only, for the small targets without the
// runtime's tasks.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_socket.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace zc_runtime {

// Opens `socket` (a socket or an acceptor, not yet open) for `protocol` with a close-on-exec
// descriptor. On failure `ec` holds the reason and `socket` stays closed.
template <class Socket>
void open_cloexec(Socket& socket, const typename Socket::protocol_type& protocol,
                  boost::system::error_code& ec) {
  ec.clear();
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return;
  }
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
}

// Accepts one connection on `acceptor` (bound and listening) with a close-on-exec descriptor:
// {error, socket}, as Asio's async_accept with as_tuple answers. The errors are those of accept4
// (EMFILE, ECONNABORTED, EBADF once the acceptor is closed, ...), operation_aborted when the wait
// is cancelled or the acceptor closed under it. The acceptor is switched to non-blocking mode.
template <class Protocol, class Executor>
boost::asio::awaitable<
    std::tuple<boost::system::error_code, boost::asio::basic_stream_socket<Protocol, Executor>>>
accept_cloexec(boost::asio::basic_socket_acceptor<Protocol, Executor>& acceptor) {
  using Socket = boost::asio::basic_stream_socket<Protocol, Executor>;
  Socket socket(acceptor.get_executor());
  boost::system::error_code ec;
  if (!acceptor.non_blocking()) acceptor.non_blocking(true, ec);
  for (;;) {
    if (ec) co_return std::tuple{ec, std::move(socket)};
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      const auto local = acceptor.local_endpoint(ec);
      if (!ec) socket.assign(local.protocol(), fd, ec);
      if (ec) ::close(fd);
      co_return std::tuple{ec, std::move(socket)};
    }
    const int err = errno;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      ec.assign(err, boost::system::system_category());
      continue;
    }
    auto [wait_ec] = co_await acceptor.async_wait(
        boost::asio::socket_base::wait_read, boost::asio::as_tuple(boost::asio::use_awaitable));
    ec = wait_ec;
  }
}

}  // namespace zc_runtime
