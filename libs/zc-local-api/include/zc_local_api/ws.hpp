#pragma once
// The tab-audio ingest channel, GET "/v1/ingest/{id}": the extension feeds a running tab
// recording with "ZCA1" frames and page messages; the channel answers with hello replies,
// acknowledgements (at most one a second) and the close notice. The engine keeps the numbering,
// so a reconnecting extension resumes on a new channel and several channels may feed one
// recording; ending a channel tells the engine nothing.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zc_core/json/codec.hpp"
#include "zc_core/sources.hpp"
#include "zc_local_api/router.hpp"

namespace zc_net::server {
class ServerWebSocket;
}

namespace zc_local_api::ws {

inline constexpr std::size_t kMaxIngestMessage = 262144;
inline constexpr std::uint32_t kFramesPerWindow = 400;
inline constexpr std::size_t kFrameHeader = 20;
inline constexpr std::uint16_t kMaxFrameSamples = 16000;
// The engine's bound for page times; a media position beyond it is clamped before truncation.
inline constexpr double kMaxMediaMs = 1e15;
// 2^53: up to here a double holds every whole millisecond. A sender's 2^53 + 1 arrives as 2^53
// (no double lies between), so the bound itself is already out.
inline constexpr double kWallMsBound = 9007199254740992.0;

inline constexpr std::string_view kCloseNotice = R"({"reason":"session_not_active","t":"close"})";

// The page messages, tagged by "t".
namespace control {
struct Hello {
  static constexpr std::string_view json_tag = "hello";
  std::optional<std::uint32_t> resume_from;
  static constexpr auto json_fields() {
    return std::tuple{zc_core::json::field("resume_from", &Hello::resume_from)};
  }
};
struct MediaMark {
  static constexpr std::string_view json_tag = "media_mark";
  double wall_ms = 0;
  std::optional<double> media_ms;
  bool paused = false;
  double rate = 1.0;
  bool live = false;
  std::optional<std::string> video_key;
  static constexpr auto json_fields() {
    using zc_core::json::field;
    return std::tuple{field("wall_ms", &MediaMark::wall_ms),
                      field("media_ms", &MediaMark::media_ms),
                      field("paused", &MediaMark::paused).dflt(),
                      field("rate", &MediaMark::rate).dflt(),
                      field("live", &MediaMark::live).dflt(),
                      field("video_key", &MediaMark::video_key)};
  }
};
struct Navigation {
  static constexpr std::string_view json_tag = "navigation";
  std::optional<std::string> url;
  std::optional<std::string> title;
  static constexpr auto json_fields() {
    using zc_core::json::field;
    return std::tuple{field("url", &Navigation::url), field("title", &Navigation::title)};
  }
};
struct Stop {
  static constexpr std::string_view json_tag = "stop";
  std::optional<std::string> reason;
  static constexpr auto json_fields() {
    return std::tuple{zc_core::json::field("reason", &Stop::reason)};
  }
};
struct Caption {
  static constexpr std::string_view json_tag = "caption";
  double wall_ms = 0;
  double dur_ms = 0;
  std::string text;
  zc_core::CaptionSource source;
  static constexpr auto json_fields() {
    using zc_core::json::field;
    return std::tuple{field("wall_ms", &Caption::wall_ms), field("dur_ms", &Caption::dur_ms),
                      field("text", &Caption::text), field("source", &Caption::source)};
  }
};
struct CaptionState {
  static constexpr std::string_view json_tag = "caption_state";
  bool active = false;
  std::optional<zc_core::CaptionSource> source;
  std::optional<std::string> policy;
  static constexpr auto json_fields() {
    using zc_core::json::field;
    return std::tuple{field("active", &CaptionState::active),
                      field("source", &CaptionState::source),
                      field("policy", &CaptionState::policy)};
  }
};
}  // namespace control

using Control = std::variant<control::Hello, control::MediaMark, control::Navigation,
                             control::Stop, control::Caption, control::CaptionState>;

// One page message, or none when it is refused (not one JSON object, "t" missing, twice or
// unknown, a required key missing, a key twice, a wrong type, a "wall_ms" that wall_time_ok
// refuses).
std::optional<Control> read_control(std::string_view text);

// "media_ms" as the engine takes it: clamped to ±kMaxMediaMs, then truncated toward zero.
std::int64_t media_position(double media_ms);

// Whether a sender's "wall_ms" is a time: finite and below kWallMsBound in magnitude. A frame or
// page message with any other wall time is malformed and dropped like the others, never turned
// into an integer.
bool wall_time_ok(double wall_ms);

// A valid "ZCA1" frame: exactly 20 + 2n bytes, n from 1 to 16,000, with a wall time that
// wall_time_ok takes.
struct Frame {
  std::uint32_t seq = 0;
  double wall_ms = 0;
  std::vector<std::int16_t> samples;
};
std::optional<Frame> read_frame(std::string_view bytes);

// Handler of GET "/v1/ingest/{id}": upgrades every id (subprotocol "zc.v1", messages and frames
// up to 256 KiB); the channel's first step asks the engine.
boost::asio::awaitable<Response> ingest(ApiRequest& request);

// The channel on an upgraded socket, until it ends; never throws.
boost::asio::awaitable<void> run(std::shared_ptr<zc_net::server::ServerWebSocket> socket,
                                 ApiState state, std::string id);

}  // namespace zc_local_api::ws

template <>
struct zc_core::json::TagKey<zc_local_api::ws::Control> {
  static constexpr std::string_view key = "t";
};
