// The server's end of a WebSocket over Beast.
#include "zc_net/server_websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>

#include "server_websocket_impl.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_net::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// Errors come back as the first tuple element instead of being thrown, so each method decides
// which of them are failures.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

[[noreturn]] void fail(std::string_view what, const boost::system::error_code& ec) {
  throw zc_core::Error(std::string(what) + ": " + ec.message());
}

}  // namespace

ServerWebSocket::ServerWebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
ServerWebSocket::~ServerWebSocket() = default;

asio::awaitable<std::optional<WsMessage>> ServerWebSocket::read() {
  beast::flat_buffer buffer;
  auto [ec, n] = co_await impl_->ws.async_read(buffer, kAwait);
  (void)n;
  // A finished closing handshake is the normal end and gives nullopt; a connection lost without
  // one throws.
  if (ec == websocket::error::closed) co_return std::nullopt;
  if (ec) fail("WebSocket read failed", ec);
  co_return WsMessage{beast::buffers_to_string(buffer.data()), impl_->ws.got_text()};
}

asio::awaitable<void> ServerWebSocket::send_text(std::string text) {
  // The text or binary mode sticks to the stream, so each send sets its own.
  impl_->ws.text(true);
  auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(text), kAwait);
  (void)n;
  if (ec) fail("WebSocket send failed", ec);
}

asio::awaitable<void> ServerWebSocket::send_binary(std::string bytes) {
  impl_->ws.binary(true);
  auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(bytes), kAwait);
  (void)n;
  if (ec) fail("WebSocket send failed", ec);
}

asio::awaitable<void> ServerWebSocket::close(std::uint16_t code, std::string reason) {
  // The reason has room for 123 bytes; a longer one throws std::length_error before anything is
  // sent.
  websocket::close_reason why(static_cast<websocket::close_code>(code),
                              beast::string_view(reason.data(), reason.size()));
  auto [ec] = co_await impl_->ws.async_close(why, kAwait);
  (void)ec;
}

void ServerWebSocket::set_read_limit(std::size_t bytes) { impl_->ws.read_message_max(bytes); }

void ServerWebSocket::on_control(std::function<void(Control)> callback) {
  // An empty function clears the handler. Wrapped in the lambda below, it would throw
  // std::bad_function_call at the first control frame.
  if (!callback) {
    impl_->ws.control_callback();
    return;
  }
  // Beast calls this from inside a read, so control frames are reported only while read() is
  // running.
  impl_->ws.control_callback(
      [callback = std::move(callback)](websocket::frame_type kind, beast::string_view) {
        switch (kind) {
          case websocket::frame_type::ping:
            callback(Control::ping);
            break;
          case websocket::frame_type::pong:
            callback(Control::pong);
            break;
          case websocket::frame_type::close:
            callback(Control::close);
            break;
        }
      });
}

// Closes the TCP socket with no closing handshake; a pending read() then ends by throwing.
void ServerWebSocket::abort() noexcept {
  boost::system::error_code ignored;
  beast::get_lowest_layer(impl_->ws).close(ignored);
}

}  // namespace zc_net::server
