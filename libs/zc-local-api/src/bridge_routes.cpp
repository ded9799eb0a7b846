// The audio bridge's routes and its PCM stream.
#include "zc_local_api/bridge_routes.hpp"

#include <bit>
#include <cstring>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zc_engine/engine.hpp"
#include "zc_local_api/api_error.hpp"
#include "zc_local_api/request_readers.hpp"
#include "zc_local_api/upgrade.hpp"
#include "zc_runtime/errors.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_local_api::bridge {

namespace {

namespace asio = boost::asio;
using zc_net::server::ServerWebSocket;
using Receiver = zc_runtime::QueueReceiver<Chunk>;

// Sends the queued chunks as numbered frames until the queue closes or a send fails; then
// drops the connection, which ends the client's reader too.
asio::awaitable<void> send_frames(std::shared_ptr<ServerWebSocket> socket,
                                  std::shared_ptr<Receiver> queue) {
  std::uint32_t seq = 0;
  for (;;) {
    Chunk chunk;
    bool open = true;
    try {
      chunk = co_await queue->receive();
    } catch (const zc_runtime::ChannelClosed&) {
      open = false;
    }
    if (open) {
      try {
        co_await socket->send_binary(encode(seq, chunk));
        ++seq;
      } catch (const zc_core::Error&) {
        open = false;
      }
    }
    if (!open) break;
  }
  socket->abort();
}

// Reads and ignores the client's messages until it closes, fails or sends too much; then closes
// the queue, which ends the sender too.
asio::awaitable<void> drain_client(std::shared_ptr<ServerWebSocket> socket,
                                   std::shared_ptr<Receiver> queue) {
  for (;;) {
    std::optional<zc_net::WsMessage> message;
    try {
      message = co_await socket->read();
    } catch (const zc_core::Error&) {
      message.reset();
    }
    if (!message) break;
  }
  queue->close();
}

std::string registration_error(const std::string& text) {
  // Written by hand: the keys go in this order, "error" first.
  nlohmann::ordered_json message{{"error", text}, {"t", "error"}};
  return zc_core::json::dump_compact(message);
}

}  // namespace

std::string encode(std::uint32_t seq, std::span<const std::int16_t> samples) {
  std::string frame(8 + 2 * samples.size(), '\0');
  std::memcpy(frame.data(), "ZCB1", 4);
  for (int i = 0; i < 4; ++i) frame[4 + i] = static_cast<char>((seq >> (8 * i)) & 0xff);
  if constexpr (std::endian::native == std::endian::little) {
    if (!samples.empty()) std::memcpy(frame.data() + 8, samples.data(), 2 * samples.size());
  } else {
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const auto v = static_cast<std::uint16_t>(samples[i]);
      frame[8 + 2 * i] = static_cast<char>(v & 0xff);
      frame[9 + 2 * i] = static_cast<char>(v >> 8);
    }
  }
  return frame;
}

zc_engine::PcmCallback reader(zc_runtime::QueueSender<Chunk> queue) {
  return [queue = std::move(queue)](std::span<const std::int16_t> samples) mutable noexcept {
    try {
      (void)queue.try_send(Chunk(samples.begin(), samples.end()));
    } catch (...) {
      // Out of memory on the audio thread: the chunk is lost, the thread goes on.
    }
  };
}

asio::awaitable<Response> routes(ApiRequest& request) {
  const auto config = request.state.engine->config();
  auto list = nlohmann::json::array();
  for (const auto& route : config.bridge.routes) {
    auto origins = nlohmann::json::array();
    for (const auto& target : route.targets) {
      if (const auto* web = std::get_if<zc_core::config::BridgeTargetWeb>(&target)) {
        origins.push_back(web->origin);
      }
    }
    list.push_back({{"enabled", route.enabled},
                    {"id", route.id},
                    {"name", route.name},
                    {"web_origins", std::move(origins)}});
  }
  co_return json_answer(200, nlohmann::json{{"rate", kRate}, {"routes", std::move(list)}});
}

static asio::awaitable<Response> pcm_steps(ApiRequest& request) {
  std::string route_id = path_text(request, 0);
  auto engine = request.state.engine;
  WsSession session = [route_id = std::move(route_id),
                       engine](std::shared_ptr<ServerWebSocket> socket) -> asio::awaitable<void> {
    co_await stream(std::move(socket), route_id, engine);
  };
  co_return ws_upgrade(request.http, std::move(session));
}

asio::awaitable<Response> pcm(ApiRequest& request) { return answer_refusals(request, pcm_steps); }

asio::awaitable<void> stream(std::shared_ptr<ServerWebSocket> socket, std::string route_id,
                             std::shared_ptr<zc_engine::Engine> engine) {
  socket->set_read_limit(kMaxClientMessage);
  auto [sender, receiver] = zc_runtime::bounded_queue<Chunk>(kQueueChunks);
  auto queue = std::make_shared<Receiver>(std::move(receiver));
  std::uint64_t listener = 0;
  std::optional<std::string> refused;
  try {
    listener = engine->bridge_listen(route_id, reader(std::move(sender)));
  } catch (const std::exception& e) {
    refused = e.what();
  }
  if (refused) {
    try {
      co_await socket->send_text(registration_error(*refused));
    } catch (const zc_core::Error&) {
    }
    socket->abort();
    co_return;
  }
  // Both loops run on this task's strand (the socket allows one read beside one write); the
  // first to end cancels the other.
  auto ex = co_await asio::this_coro::executor;
  auto [order, send_error, read_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, send_frames(socket, queue), asio::deferred),
          asio::co_spawn(ex, drain_client(socket, queue), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)send_error;
  (void)read_error;
  engine->bridge_unlisten(listener);
  socket->abort();
}

}  // namespace zc_local_api::bridge
