#pragma once
// The audio bridge's routes for web clients: the configured routes with their web origins, and
// a route's live audio over a WebSocket as "ZCB1" frames (sequence numbers count the frames
// sent, so chunks dropped for a slow client leave no gap in the numbering).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zc_engine/bridge_layer.hpp"
#include "zc_local_api/router.hpp"
#include "zc_runtime/queue.hpp"

namespace zc_engine {
class Engine;
}

namespace zc_local_api::bridge {

// Samples per second of every PCM stream.
inline constexpr std::uint32_t kRate = 48000;
// Chunks waiting for a slow client at most; later ones are dropped until there is room.
inline constexpr std::size_t kQueueChunks = 32;
// The longest message a PCM client may send; a longer one ends the stream.
inline constexpr std::size_t kMaxClientMessage = 64 * 1024;

using Chunk = std::vector<std::int16_t>;

// One frame: "ZCB1", the sequence number (32 bits, little-endian), then the samples (16 bits
// each, little-endian): 8 + 2n bytes.
std::string encode(std::uint32_t seq, std::span<const std::int16_t> samples);

// The reader registered with the bridge: runs on the bridge's audio thread, copies the chunk and
// offers it to `queue` without waiting (a full or closed queue drops it). Never throws or blocks.
zc_engine::PcmCallback reader(zc_runtime::QueueSender<Chunk> queue);

// GET "/v1/bridge/routes": {"rate": 48000, "routes": [{"enabled", "id", "name",
// "web_origins"}]} in the settings' order.
boost::asio::awaitable<Response> routes(ApiRequest& request);
// GET "/v1/bridge/{id}/pcm": upgrades and runs `stream` on the socket.
boost::asio::awaitable<Response> pcm(ApiRequest& request);
// The stream of one socket: registers a reader of the route, sends its chunks as frames until
// the client closes, fails or the bridge drops the reader, then unregisters. A refused
// registration sends {"error", "t":"error"} as text and drops the connection.
boost::asio::awaitable<void> stream(std::shared_ptr<zc_net::server::ServerWebSocket> socket,
                                    std::string route_id,
                                    std::shared_ptr<zc_engine::Engine> engine);

}  // namespace zc_local_api::bridge
