#pragma once
// The pairing socket and its framing: a 32-bit length in the machine's byte order, then that
// many bytes of JSON (at most 262,144) — the browsers' native-messaging framing, used unchanged
// on the pairing socket `run/host.sock`. The service answers "hello" and "pair" (port and token
// of this start) and nothing else, and only to peers of our own user.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <nlohmann/json.hpp>

#include "zc_runtime/task.hpp"

namespace zc_local_api::pairing {

inline constexpr std::uint32_t kMaxMessage = 262'144;

// "run/host.sock" in the data folder.
std::filesystem::path socket_path(const std::filesystem::path& data_dir);

// One frame: the message, or none when the stream ended (also inside the 4 length bytes).
// Throws zc_core::Error "message too large: {n}" for a length over kMaxMessage (nothing is
// allocated for it), and zc_core::Error for a failed read, a body cut short or one that is not
// JSON.
boost::asio::awaitable<std::optional<nlohmann::json>> read_msg(
    boost::asio::local::stream_protocol::socket& stream);
boost::asio::awaitable<std::optional<nlohmann::json>> read_msg(
    boost::asio::posix::stream_descriptor& stream);

// Writes one frame of the value's compact text. Throws zc_core::Error with the stream's error.
boost::asio::awaitable<void> write_msg(boost::asio::local::stream_protocol::socket& stream,
                                       const nlohmann::json& message);
boost::asio::awaitable<void> write_msg(boost::asio::posix::stream_descriptor& stream,
                                       const nlohmann::json& message);

// The reply to one request: "hello", "paired" with `port` and `token`, or "unknown message".
nlohmann::json reply_to(const nlohmann::json& request, std::uint16_t port,
                        const std::string& token);

// Starts the accept loop on `listener` (bound and listening) in a task of the listener's
// executor; each connection of a peer with our user id is served in a task of its own, any
// number of requests, one reply each; other peers are closed unanswered. A framing or parse
// failure closes that connection without a reply. Nothing is logged.
zc_runtime::TaskHandle serve(boost::asio::local::stream_protocol::acceptor listener,
                             std::uint16_t port, std::string token);

}  // namespace zc_local_api::pairing
