#pragma once
// The pairing frame: a 32-bit length in the machine's byte order, then that many bytes of JSON
// (at most 262,144) — the browsers' native-messaging framing, used unchanged on the pairing socket
// `run/host.sock`. A target of its own (`zc_local_api_frame`) without the runtime's task and
// logging code: the native host, started for every browser message, links only this.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <nlohmann/json.hpp>

#include "zc_core/error.hpp"

namespace zc_local_api::pairing {

inline constexpr std::uint32_t kMaxMessage = 262'144;

// A frame whose JSON nests deeper than the project's reader admits (zc_core::json::kMaxDepth).
// The whole frame was read, so the stream is still at a frame's start.
class MessageTooDeep : public zc_core::Error {
 public:
  MessageTooDeep() : zc_core::Error("message too deep") {}
};

// Time limits for reading a frame from a peer that may stall: the 4 length bytes must have
// arrived `head` after the read began, and the body must bring a byte at least every
// `body_idle`.
struct ReadLimits {
  std::chrono::milliseconds head;
  std::chrono::milliseconds body_idle;
};

// "run/host.sock" in the data folder.
std::filesystem::path socket_path(const std::filesystem::path& data_dir);

// One frame: the message, or none when the stream ended (also inside the 4 length bytes).
// Throws zc_core::Error "message too large: {n}" for a length over kMaxMessage (nothing is
// allocated for it), MessageTooDeep for JSON nested deeper than zc_core::json::kMaxDepth (so
// nothing that copies or prints the message recurses further), and zc_core::Error for a failed
// read, a body cut short or one that is not JSON. A key given twice in an object keeps its last
// value.
boost::asio::awaitable<std::optional<nlohmann::json>> read_msg(
    boost::asio::local::stream_protocol::socket& stream);
boost::asio::awaitable<std::optional<nlohmann::json>> read_msg(
    boost::asio::posix::stream_descriptor& stream);
// The same within `limits`: a peer that misses one gets its socket closed, and the read throws
// zc_core::Error "pairing peer stalled". To be called on the task's strand that owns `stream`.
boost::asio::awaitable<std::optional<nlohmann::json>> read_msg(
    boost::asio::local::stream_protocol::socket& stream, ReadLimits limits);

// Writes one frame of the value's compact text. Throws zc_core::Error with the stream's error.
boost::asio::awaitable<void> write_msg(boost::asio::local::stream_protocol::socket& stream,
                                       const nlohmann::json& message);
boost::asio::awaitable<void> write_msg(boost::asio::posix::stream_descriptor& stream,
                                       const nlohmann::json& message);

}  // namespace zc_local_api::pairing
