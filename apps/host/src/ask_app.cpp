// One request to the desktop's pairing socket, on a connection of its own, within a time limit.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "harkwell_host/host.hpp"
#include "zc_core/config/data_dir.hpp"
#include "zc_core/error.hpp"
#include "zc_local_api/pairing_frame.hpp"
#include "zc_runtime/timer.hpp"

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

asio::awaitable<nlohmann::json> exchange(nlohmann::json request) {
  const auto executor = co_await asio::this_coro::executor;
  // Worked out at every call: the desktop may have started meanwhile with another data folder.
  const auto path = zc_local_api::pairing::socket_path(zc_core::default_data_dir());
  local::socket socket(executor);
  const local::endpoint endpoint(path.string());
  auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (ec) throw zc_core::Error("could not reach the app: " + ec.message());
  co_await zc_local_api::pairing::write_msg(socket, request);
  auto reply = co_await zc_local_api::pairing::read_msg(socket);
  if (!reply) throw zc_core::Error("app closed the connection");
  co_return std::move(*reply);
}

}  // namespace

asio::awaitable<nlohmann::json> ask_app(nlohmann::json request) {
  auto reply = co_await zc_runtime::with_timeout(exchange(std::move(request)), kAskLimit);
  if (!reply) throw zc_core::Error("app did not answer in time");
  co_return std::move(*reply);
}

}  // namespace harkwell_host
