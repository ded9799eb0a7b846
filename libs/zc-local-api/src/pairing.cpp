// The pairing service on the Unix socket.
#include "zc_local_api/pairing.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "zc_core/error.hpp"
#include "zc_runtime/accept_pause.hpp"
#include "zc_runtime/cloexec_socket.hpp"
#include "zc_runtime/semaphore.hpp"
#include "zc_runtime/timer.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_local_api::pairing {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

bool same_user(local::socket& socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    return false;
  }
  return peer.uid == ::geteuid();
}

// `slot` is this connection's place among the service's max_peers; it is given back when the
// task ends.
asio::awaitable<void> serve_peer(local::socket socket, std::uint16_t port, std::string token,
                                 ReadLimits limits, zc_runtime::SemaphorePermit slot) {
  (void)slot;
  // The 0700 folder keeps other users away; the peer check holds even where it does not.
  if (!same_user(socket)) co_return;
  for (;;) {
    std::optional<nlohmann::json> request;
    try {
      request = co_await read_msg(socket, limits);
    } catch (const zc_core::Error&) {
      co_return;
    }
    if (!request) co_return;
    const auto reply = reply_to(*request, port, token);
    try {
      co_await write_msg(socket, reply);
    } catch (const zc_core::Error&) {
      co_return;
    }
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<local::acceptor> listener, std::uint16_t port,
                                  std::string token, ServeLimits limits) {
  const auto executor = listener->get_executor();
  const ReadLimits read_limits{limits.head_timeout, limits.body_idle_timeout};
  // Permits outlive the loop: each connection task holds the semaphore's state with its own.
  zc_runtime::Semaphore slots(limits.max_peers);
  for (;;) {
    // A free slot first: while every slot is taken, peers wait in the backlog.
    auto slot = co_await slots.acquire();
    auto [ec, socket] = co_await zc_runtime::accept_cloexec(*listener);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec == asio::error::bad_descriptor) co_return;
    if (ec) {
      const auto pause = zc_runtime::accept_pause(ec);
      if (pause.count() > 0) co_await zc_runtime::sleep(pause);
      continue;
    }
    zc_runtime::spawn(executor,
                      serve_peer(std::move(socket), port, token, read_limits, std::move(slot)));
  }
}

}  // namespace

nlohmann::json reply_to(const nlohmann::json& request, std::uint16_t port,
                        const std::string& token) {
  const nlohmann::json* type = nullptr;
  if (request.is_object()) {
    const auto it = request.find("type");
    if (it != request.end() && it->is_string()) type = &*it;
  }
  if (type != nullptr && *type == "hello") {
    return {{"app_version", "0.1.0"}, {"protocol", 1}, {"status", "ready"}, {"type", "hello"}};
  }
  if (type != nullptr && *type == "pair") {
    return {{"port", port}, {"token", token}, {"type", "paired"}};
  }
  return {{"error", "unknown message"}, {"type", "error"}};
}

zc_runtime::TaskHandle serve(local::acceptor listener, std::uint16_t port, std::string token,
                             ServeLimits limits) {
  const auto executor = listener.get_executor();
  return zc_runtime::spawn(executor,
                           accept_loop(std::make_shared<local::acceptor>(std::move(listener)), port,
                                       std::move(token), limits));
}

}  // namespace zc_local_api::pairing
