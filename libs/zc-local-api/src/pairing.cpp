// The pairing frame and the pairing service on the Unix socket.
#include "zc_local_api/pairing.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <cstring>

#include "zc_core/error.hpp"
#include "zc_core/json/writer.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_local_api::pairing {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

template <class Stream>
asio::awaitable<std::optional<nlohmann::json>> read_frame(Stream& stream) {
  std::array<unsigned char, 4> prefix{};
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(prefix), kAwait);
  (void)n;
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  // The stream ending inside the length is an orderly end; a failing read is not (the native
  // host must not take a broken input for the browser closing it).
  if (ec == asio::error::eof) co_return std::nullopt;
  if (ec) throw zc_core::Error("pairing read failed: " + ec.message());
  std::uint32_t length = 0;
  std::memcpy(&length, prefix.data(), sizeof length);
  if (length > kMaxMessage) throw zc_core::Error("message too large: " + std::to_string(length));
  std::string body(length, '\0');
  auto [bec, bn] = co_await asio::async_read(stream, asio::buffer(body), kAwait);
  (void)bn;
  if (bec == asio::error::operation_aborted) throw boost::system::system_error(bec);
  if (bec) throw zc_core::Error("pairing read failed: " + bec.message());
  try {
    co_return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception&) {
    // Where, not what: the body may hold anything.
    throw zc_core::Error("pairing message is not JSON");
  }
}

template <class Stream>
asio::awaitable<void> write_frame(Stream& stream, const nlohmann::json& message) {
  const std::string body = zc_core::json::dump_compact(message);
  const auto length = static_cast<std::uint32_t>(body.size());
  std::array<unsigned char, 4> prefix{};
  std::memcpy(prefix.data(), &length, sizeof length);
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(prefix), asio::buffer(body)};
  auto [ec, n] = co_await asio::async_write(stream, buffers, kAwait);
  (void)n;
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) throw zc_core::Error("pairing write failed: " + ec.message());
}

bool same_user(local::socket& socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    return false;
  }
  return peer.uid == ::geteuid();
}

asio::awaitable<void> serve_peer(local::socket socket, std::uint16_t port, std::string token) {
  // The 0700 folder keeps other users away; the peer check holds even where it does not.
  if (!same_user(socket)) co_return;
  for (;;) {
    std::optional<nlohmann::json> request;
    try {
      request = co_await read_frame(socket);
    } catch (const zc_core::Error&) {
      co_return;
    }
    if (!request) co_return;
    const auto reply = reply_to(*request, port, token);
    try {
      co_await write_frame(socket, reply);
    } catch (const zc_core::Error&) {
      co_return;
    }
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<local::acceptor> listener, std::uint16_t port,
                                  std::string token) {
  const auto executor = listener->get_executor();
  for (;;) {
    auto [ec, socket] = co_await listener->async_accept(kAwait);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec == asio::error::bad_descriptor) co_return;
    if (ec) continue;
    zc_runtime::spawn(executor, serve_peer(std::move(socket), port, token));
  }
}

}  // namespace

std::filesystem::path socket_path(const std::filesystem::path& data_dir) {
  return data_dir / "run" / "host.sock";
}

asio::awaitable<std::optional<nlohmann::json>> read_msg(local::socket& stream) {
  return read_frame(stream);
}
asio::awaitable<std::optional<nlohmann::json>> read_msg(asio::posix::stream_descriptor& stream) {
  return read_frame(stream);
}
asio::awaitable<void> write_msg(local::socket& stream, const nlohmann::json& message) {
  return write_frame(stream, message);
}
asio::awaitable<void> write_msg(asio::posix::stream_descriptor& stream,
                                const nlohmann::json& message) {
  return write_frame(stream, message);
}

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

zc_runtime::TaskHandle serve(local::acceptor listener, std::uint16_t port, std::string token) {
  const auto executor = listener.get_executor();
  return zc_runtime::spawn(
      executor,
      accept_loop(std::make_shared<local::acceptor>(std::move(listener)), port, std::move(token)));
}

}  // namespace zc_local_api::pairing
