// One request to the desktop's pairing socket, on a connection of its own, within a time limit.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>

#include "harkwell_host/host.hpp"
#include "zc_core/config/data_dir.hpp"
#include "zc_core/error.hpp"
#include "zc_local_api/pairing_frame.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harkwell_host {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace {

// The desktop answers at once; a desktop that accepts and then hangs must not hold the
// browser's port (the extension waits on this reply) for ever.
constexpr auto kAskLimit = std::chrono::seconds(5);

}  // namespace

AppRequest::AppRequest(const asio::any_io_executor& executor)
    : state_(std::make_shared<State>(executor)), limit_(executor, kAskLimit) {
  // The limit closes the connection, which ends whichever step waits. A plain timer rather than
  // a race of two tasks: an answer in time then costs no exception (the loser of a race ends by
  // one), and the host's start is on the extension's path. The handler may run after this
  // request is gone: it holds the connection's state itself.
  limit_.async_wait([state = state_](const boost::system::error_code& ec) {
    if (ec) return;
    state->timed_out = true;
    boost::system::error_code ignored;
    state->socket.close(ignored);
  });
}

AppRequest::~AppRequest() {
  limit_.cancel();
}

void AppRequest::check(const std::exception_ptr& failure) const {
  if (state_->timed_out) throw zc_core::Error("app did not answer in time");
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> AppRequest::send(const nlohmann::json& request) {
  std::exception_ptr failure;
  try {
    // Worked out at every call: the desktop may have started meanwhile with another data folder.
    const auto path = zc_local_api::pairing::socket_path(zc_core::default_data_dir());
    const local::endpoint endpoint(path.string());
    auto [ec] =
        co_await state_->socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (ec) throw zc_core::Error("could not reach the app: " + ec.message());
    co_await zc_local_api::pairing::write_msg(state_->socket, request);
  } catch (...) {
    failure = std::current_exception();
  }
  check(failure);
}

asio::awaitable<nlohmann::json> AppRequest::reply() {
  std::exception_ptr failure;
  std::optional<nlohmann::json> reply;
  try {
    reply = co_await zc_local_api::pairing::read_msg(state_->socket);
    if (!reply) throw zc_core::Error("app closed the connection");
  } catch (...) {
    failure = std::current_exception();
  }
  limit_.cancel();
  check(failure);
  co_return std::move(*reply);
}

asio::awaitable<nlohmann::json> ask_app(nlohmann::json request) {
  AppRequest ask(co_await asio::this_coro::executor);
  co_await ask.send(request);
  co_return co_await ask.reply();
}

}  // namespace harkwell_host
