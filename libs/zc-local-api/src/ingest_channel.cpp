// The tab-audio ingest channel: one task per connection.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <boost/asio/this_coro.hpp>

#include "socket_reader.hpp"
#include "zc_engine/engine.hpp"
#include "zc_local_api/request_readers.hpp"
#include "zc_local_api/upgrade.hpp"
#include "zc_local_api/ws.hpp"
#include "zc_net/server_websocket.hpp"
#include "zc_runtime/blocking.hpp"
#include "zc_runtime/errors.hpp"
#include "zc_runtime/timer.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_local_api::ws {

namespace {

namespace asio = boost::asio;
using zc_net::server::ServerWebSocket;
using Clock = std::chrono::steady_clock;

// Builds the value from the highest byte down, so the wire order is little-endian on any host:
// bytes 01 02 00 00 give 0x0201, or 513. The cast to unsigned char keeps bytes of 0x80 and above
// from sign-extending over the others. Four bytes must be readable at p; read_frame checks the
// header size first.
std::uint32_t read_u32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Serves one connection. run loops over step, which takes one item at a time and passes it to
// take_frame or, for text, through read_control to stop, hello or carry_out. seq_known_ and
// last_taken_ link them: take_frame sets both, ack_rule and hello report them. A false result
// anywhere in the chain ends the loop.
class IngestChannel {
 public:
  // Missing options mean default times and no probe. The engine has no such fallback: run
  // dereferences it at once.
  IngestChannel(std::shared_ptr<ServerWebSocket> socket, ApiState state, std::string id)
      : socket_(std::move(socket)),
        engine_(std::move(state.engine)),
        times_(state.options ? state.options->hub : HubTimes{}),
        probe_(state.options ? state.options->ingest_probe : nullptr),
        id_(std::move(id)) {}

  asio::awaitable<void> run() {
    // A recording that is not active gets the notice and an abort. This path returns before
    // tab_ingest_opened, so the engine is not told of a close either.
    if (!engine_->is_active(id_)) {
      try {
        co_await socket_->send_text(std::string(kCloseNotice));
      } catch (const zc_core::Error&) {
      }
      socket_->abort();
      co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    // Starting both clocks here puts the first acknowledgement at least one ack_period after the
    // opening and gives the first frames a fresh pacing window.
    last_ack_check_ = window_start_ = Clock::now();
    // The recording learns of its open channels: when the last ends without a stop, it runs on
    // with silence until a channel feeds it again.
    tell_engine([&] { engine_->tab_ingest_opened(id_); });
    auto incoming = start_reader(socket_, ex, false);
    try {
      // Awaited into a variable: GCC 12 miscompiles a co_await in a condition.
      for (;;) {
        const bool more = co_await step(incoming);
        if (!more) break;
      }
    } catch (const std::exception&) {
      // The reader's queue closed under the loop: the channel ends.
    }
    // A normal end and a caught exception both come here, which pairs the opened call above with a
    // closed call. stopped_ tells the engine whether the page asked for the end or the connection
    // just went away.
    incoming.close();
    socket_->abort();
    tell_engine([&] { engine_->tab_ingest_closed(id_, stopped_); });
  }

 private:
  // One received item (or one quiet check); false once the channel ends.
  asio::awaitable<bool> step(zc_runtime::QueueReceiver<SocketItem>& incoming) {
    // Items already queued are taken without a timed wait. Only when ingest_check passes with
    // nothing received is the engine asked whether the recording is still active; a busy channel
    // learns that from take_frame instead.
    std::optional<SocketItem> item = incoming.try_receive();
    if (!item) item = co_await zc_runtime::with_timeout(incoming.receive(), times_.ingest_check);
    if (!item) co_return engine_->is_active(id_);
    switch (item->kind) {
      case SocketItem::Kind::end:
        co_return false;
      case SocketItem::Kind::ping:
      case SocketItem::Kind::pong:
        co_return co_await ack_rule();
      case SocketItem::Kind::binary:
        co_return co_await take_frame(item->data);
      case SocketItem::Kind::text:
        break;
    }
    // Text that read_control refuses is skipped without ending the channel, and still counts as a
    // message for ack_rule.
    auto message = read_control(item->data);
    if (message) {
      // Stop is handled here because carry_out has no branch for it. stopped_ is set even when the
      // engine call fails, since stop swallows the exception.
      if (std::holds_alternative<control::Stop>(*message)) {
        stop(std::get<control::Stop>(*message));
        stopped_ = true;
        co_return false;
      }
      if (std::holds_alternative<control::Hello>(*message)) {
        co_await hello();
      } else {
        co_await carry_out(std::move(*message));
      }
    }
    co_return co_await ack_rule();
  }

  asio::awaitable<bool> take_frame(const std::string& bytes) {
    const auto began = Clock::now();
    auto frame = read_frame(bytes);
    if (!frame) co_return true;  // dropped without an answer
    auto now = Clock::now();
    Clock::duration slept{0};
    // A frame arriving after the window has run out opens a new one and is its first. Within the
    // window, the frame over kFramesPerWindow sleeps for the rest: with a 1000 ms window begun 400
    // ms ago, it waits 600 ms. Items are handled one by one, so everything behind it waits too.
    if (now - window_start_ >= times_.pacing_window) {
      window_start_ = now;
      window_frames_ = 1;
    } else if (++window_frames_ > kFramesPerWindow) {
      co_await zc_runtime::sleep(times_.pacing_window - (now - window_start_));
      window_start_ = Clock::now();
      // The measured time is kept, not the requested one, because a sleep can overrun.
      slept = window_start_ - now;
      window_frames_ = 1;
    }
    // An exception and an empty answer are treated alike: the frame was not taken, the page gets
    // the close notice and the channel ends.
    std::optional<std::uint32_t> taken;
    try {
      taken = engine_->ingest_tab_frame(id_, frame->seq, frame->samples, frame->wall_ms);
    } catch (const std::exception&) {
      taken.reset();
    }
    if (!taken) {
      try {
        co_await socket_->send_text(std::string(kCloseNotice));
      } catch (const zc_core::Error&) {
      }
      co_return false;
    }
    // Set before ack_rule, so that an acknowledgement due now already covers this frame.
    seq_known_ = true;
    last_taken_ = *taken;
    const bool open = co_await ack_rule();
    if (probe_) {
      const auto done = Clock::now();
      // The pacing sleep is taken out of the duration but the acknowledgement's send stays in: 130
      // ms in total with 120 ms slept is reported as 10 ms.
      probe_(done, done - began - slept);
    }
    co_return open;
  }

  // At most one acknowledgement per period, and only while messages come.
  asio::awaitable<bool> ack_rule() {
    const auto now = Clock::now();
    if (now - last_ack_check_ < times_.ack_period) co_return true;
    // The period restarts even when there is no sequence number to report yet. With a period of
    // 1000 ms, a check at 1000 before any frame means that a frame taken at 1200 is acknowledged
    // at 2000 at the earliest.
    last_ack_check_ = now;
    if (!seq_known_) co_return true;
    try {
      co_await socket_->send_text(R"({"t":"ack","upto_seq":)" + std::to_string(last_taken_) + "}");
    } catch (const zc_core::Error&) {
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<void> hello() {
    // The fallback for when the engine throws: one past the last number taken on this connection,
    // so 42 after 41, or 0 if none was taken. The engine's own answer replaces it otherwise.
    std::uint32_t next = seq_known_ ? last_taken_ + 1 : 0;
    try {
      next = engine_->tab_next_seq(id_);
    } catch (const std::exception&) {
    }
    try {
      co_await socket_->send_text(R"({"next_seq":)" + std::to_string(next) +
                                  R"(,"protocol":1,"t":"hello"})");
    } catch (const zc_core::Error&) {
      // The next receive ends the channel if the connection is gone.
    }
  }

  void stop(const control::Stop& message) {
    try {
      // Only the exact reason "cancelled" cancels the session; a missing or different reason is an
      // ordinary stop.
      if (message.reason && *message.reason == "cancelled") {
        engine_->cancel_session(id_);
      } else {
        engine_->stop_session(id_, "user");
      }
    } catch (const std::exception&) {
    }
  }

  // The page messages' engine calls; what the engine answers is not the page's business.
  asio::awaitable<void> carry_out(Control message) {
    // The blocking calls below capture these copies instead of this, so each closure keeps the
    // engine alive and owns its data.
    auto engine = engine_;
    const std::string id = id_;
    if (auto* mark = std::get_if<control::MediaMark>(&message)) {
      std::optional<std::int64_t> media;
      // An absent position stays absent; it is not turned into 0.
      if (mark->media_ms) media = media_position(*mark->media_ms);
      control::MediaMark m = std::move(*mark);
      // Stores the mark: blocking work.
      auto call = [engine, id, m, media] {
        engine->media_mark(id, media, m.paused, m.live, m.video_key, m.wall_ms, m.rate);
      };
      co_await ignore_errors(std::move(call));
    } else if (auto* nav = std::get_if<control::Navigation>(&message)) {
      control::Navigation n = std::move(*nav);
      auto call = [engine, id, n] { engine->navigation(id, n.url, n.title); };
      co_await ignore_errors(std::move(call));
    } else if (auto* caption = std::get_if<control::Caption>(&message)) {
      // Caption calls run directly in the coroutine, unlike the two branches above, which go
      // through blocking.
      try {
        engine->caption(id, caption->text, caption->source, caption->wall_ms, caption->dur_ms);
      } catch (const std::exception&) {
      }
    } else if (auto* state = std::get_if<control::CaptionState>(&message)) {
      try {
        engine->caption_state(id, state->active, state->source, state->policy);
      } catch (const std::exception&) {
      }
    }
  }

  // An engine call whose failure (the recording ended meanwhile) changes nothing here.
  template <class Fn>
  static void tell_engine(Fn fn) {
    try {
      fn();
    } catch (const std::exception&) {
    }
  }

  // The catch sits inside the closure, so a failing engine call never leaves the blocking work.
  // The caller still waits for it to finish, which keeps the page's messages in order.
  template <class Fn>
  static asio::awaitable<void> ignore_errors(Fn fn) {
    auto guarded = [fn = std::move(fn)] {
      try {
        fn();
      } catch (const std::exception&) {
      }
    };
    co_await zc_runtime::blocking(std::move(guarded));
  }

  std::shared_ptr<ServerWebSocket> socket_;
  std::shared_ptr<zc_engine::Engine> engine_;
  HubTimes times_;
  std::function<void(Instant, std::chrono::nanoseconds)> probe_;
  std::string id_;
  Clock::time_point last_ack_check_;
  bool seq_known_ = false;
  // Meaningful only once seq_known_ is true; 0 is also a possible sequence number.
  std::uint32_t last_taken_ = 0;
  Clock::time_point window_start_;
  std::uint32_t window_frames_ = 0;
  bool stopped_ = false;  // ended by the page's stop
};

}  // namespace

// Layout: the tag in bytes 0 to 3, the sequence number in 4 to 7, the wall time as a double in 8
// to 15, the sample count in 16 and 17, then 16-bit samples after the header, all little-endian.
// Any mismatch yields nothing.
std::optional<Frame> read_frame(std::string_view bytes) {
  if (bytes.size() < kFrameHeader) return std::nullopt;
  if (bytes.substr(0, 4) != "ZCA1") return std::nullopt;
  const std::size_t n = static_cast<unsigned char>(bytes[16]) |
                        (static_cast<std::size_t>(static_cast<unsigned char>(bytes[17])) << 8);
  // The size check above keeps this subtraction from wrapping. The length must match exactly, so
  // cut-off and overlong frames are both refused: count bytes 40 01 (hex) mean 320 samples and
  // need 640 bytes.
  if (bytes.size() - kFrameHeader != 2 * n || n < 1 || n > kMaxFrameSamples) return std::nullopt;
  Frame frame;
  frame.seq = read_u32(bytes.data() + 4);
  // The bits are assembled as an integer and then copied into the double, which avoids both
  // alignment and host byte order concerns.
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | static_cast<unsigned char>(bytes[8 + i]);
  std::memcpy(&frame.wall_ms, &bits, sizeof bits);
  if (!wall_time_ok(frame.wall_ms)) return std::nullopt;
  frame.samples.resize(n);
  const char* p = bytes.data() + kFrameHeader;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(frame.samples.data(), p, 2 * n);
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      frame.samples[i] = static_cast<std::int16_t>(
          static_cast<std::uint16_t>(static_cast<unsigned char>(p[2 * i]) |
                                     (static_cast<unsigned char>(p[2 * i + 1]) << 8)));
    }
  }
  return frame;
}

std::int64_t media_position(double media_ms) {
  // Clamping comes before the cast because converting a double beyond the integer's range is
  // undefined. Truncation goes toward zero: 1234.9 becomes 1234 and -0.5 becomes 0.
  const double bounded = std::clamp(media_ms, -kMaxMediaMs, kMaxMediaMs);
  return static_cast<std::int64_t>(std::trunc(bounded));
}

bool wall_time_ok(double wall_ms) {
  return std::isfinite(wall_ms) && std::fabs(wall_ms) < kWallMsBound;
}

std::optional<Control> read_control(std::string_view text) {
  std::optional<Control> message;
  try {
    const auto value = zc_core::json::parse(text);
    if (!value.is_object()) return std::nullopt;
    message = zc_core::json::from_value<Control>(value);
  } catch (const zc_core::json::ReadError&) {
    return std::nullopt;
  }
  // get_if gives null for the other alternatives, so only marks and captions have their wall time
  // checked; a bad one discards the whole message.
  const auto* mark = std::get_if<control::MediaMark>(&*message);
  if (mark && !wall_time_ok(mark->wall_ms)) return std::nullopt;
  const auto* caption = std::get_if<control::Caption>(&*message);
  if (caption && !wall_time_ok(caption->wall_ms)) return std::nullopt;
  return message;
}

asio::awaitable<void> run(std::shared_ptr<ServerWebSocket> socket, ApiState state,
                          std::string id) {
  // The limit has to be in place before channel.run starts the reader.
  socket->set_read_limit(kMaxIngestMessage);
  IngestChannel channel(std::move(socket), std::move(state), std::move(id));
  co_await channel.run();
}

static asio::awaitable<Response> ingest_steps(ApiRequest& request) {
  ApiState state = request.state;
  std::string id = path_text(request, 0);
  // The session holds its own copies of state and id, so it does not rely on the request still
  // existing when it runs.
  WsSession session = [state, id](std::shared_ptr<ServerWebSocket> socket) -> asio::awaitable<void> {
    co_await run(std::move(socket), state, id);
  };
  co_return ws_upgrade(request.http, std::move(session));
}

asio::awaitable<Response> ingest(ApiRequest& request) {
  return answer_refusals(request, ingest_steps);
}

}  // namespace zc_local_api::ws
