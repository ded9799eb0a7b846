// A browser tab's stream as the ingest channel hands it over: audio frames, page captions and
// their state, media positions and navigations, each placed on the recording's own time line.
#include <algorithm>
#include <cmath>

#include "zc_core/config/text.hpp"
#include "zc_engine/engine.hpp"
#include "zc_engine/session/handle.hpp"
#include "zc_engine/video_key.hpp"

namespace zc_engine {
namespace {

namespace text = zc_core::config::text;
using session::SessionHandle;

constexpr std::size_t kMaxCaptionChars = 2000;
// Far beyond any time a page reports, far below where milliseconds would overflow when added.
constexpr double kMaxMs = 1e15;
// 2^53: up to here a double holds every whole millisecond.
constexpr double kWallMsBound = 9007199254740992.0;

// A page-supplied duration as whole milliseconds, cut off towards zero; none when not a number.
std::optional<std::int64_t> whole_ms(double ms) {
  if (std::isnan(ms)) return std::nullopt;
  return static_cast<std::int64_t>(std::clamp(ms, -kMaxMs, kMaxMs));
}

// A sender's wall time as whole milliseconds, cut off towards zero; none when it is no time (not
// finite, or at 2^53 or beyond in magnitude). The ingest channel drops frames and messages with
// such times before they come here; other callers get the same treatment as a time not given.
std::optional<std::int64_t> wall_ms_of(double ms) {
  if (!std::isfinite(ms) || std::fabs(ms) >= kWallMsBound) return std::nullopt;
  return static_cast<std::int64_t>(ms);
}

std::int64_t audio_position_ms(const SessionHandle& h) {
  return static_cast<std::int64_t>(h.queued_samples() * 1000 / h.rate());
}

// Started to wait for audio and none has arrived yet.
bool still_waiting(const SessionHandle& h) {
  return h.wait_for_audio() && h.queued_samples() == 0;
}

// Where a page event stamped `wall_ms` falls in the recording: relative to the last tab frame
// that carried a wall time, never before 0; the current audio position before any such frame
// (or for a time that is not a number).
std::int64_t anchored_ms(const SessionHandle& h, double wall_ms) {
  const std::int64_t anchor_wall = h.tab_clock_ms();
  const auto wall = wall_ms_of(wall_ms);
  if (anchor_wall == 0 || !wall) return audio_position_ms(h);
  return std::max<std::int64_t>(0, h.tab_clock_pos_ms() + *wall - anchor_wall);
}

}  // namespace

std::uint32_t Engine::ingest_tab_frame(const std::string& id, std::uint32_t seq,
                                       std::span<const std::int16_t> samples, double wall_ms) {
  // The handle anchors its clock on a positive wall time only: a frame whose wall time is no time
  // brings its audio and leaves the anchor as it was.
  return handle(id)->ingest(seq, samples, wall_ms_of(wall_ms) ? wall_ms : 0.0);
}

std::uint32_t Engine::tab_next_seq(const std::string& id) const {
  return handle(id)->tab_next_seq();
}

void Engine::tab_ingest_opened(const std::string& id) {
  handle(id)->ingest_opened();
}

void Engine::tab_ingest_closed(const std::string& id, bool stopped) {
  handle(id)->ingest_closed(stopped);
}

void Engine::tab_extension_lost(const std::string& id) {
  handle(id)->extension_lost();
}

void Engine::tab_extension_back(const std::string& id) {
  handle(id)->extension_back();
}

void Engine::caption(const std::string& id, std::string_view line,
                     const zc_core::CaptionSource& source, double wall_ms, double duration_ms) {
  const auto h = handle(id);
  if (still_waiting(*h) || h->paused() || h->capture_closed()) return;
  const auto trimmed = text::trim(line);
  if (trimmed.empty()) return;
  auto caption = std::make_unique<session::msg::CaptionLine>();
  caption->text = std::string(text::first_code_points(trimmed, kMaxCaptionChars));
  caption->source = source;
  caption->at_ms = anchored_ms(*h, wall_ms);
  caption->duration_ms = whole_ms(std::max(duration_ms, 1.0)).value_or(1);
  h->offer(session::msg::Caption{std::move(caption)});
}

void Engine::caption_state(const std::string& id, bool active,
                           std::optional<zc_core::CaptionSource> source,
                           const std::optional<std::string>& policy) {
  const auto h = handle(id);
  if (still_waiting(*h) || h->capture_closed()) return;
  auto change = std::make_unique<session::msg::CaptionChange>();
  change->source = std::move(source);
  change->at_ms = audio_position_ms(*h);
  change->active = active && !h->paused();
  change->captions_mode = policy == "captions";
  h->offer(session::msg::CaptionState{std::move(change)});
}

void Engine::media_mark(const std::string& id, std::optional<std::int64_t> media_ms, bool paused,
                        bool live, const std::optional<std::string>& video_key, double wall_ms,
                        double rate) {
  const auto h = handle(id);
  if (still_waiting(*h) || h->paused() || h->capture_closed()) return;
  store_->add_media_mark(id, {anchored_ms(*h, wall_ms), media_ms, paused, live, rate, video_key});
  if (video_key) store_->set_video(id, std::nullopt, video_key);
}

void Engine::navigation(const std::string& id, const std::optional<std::string>& url,
                        const std::optional<std::string>& title) {
  if (title && !title->empty()) store_->set_title(id, *title);
  // Without a recognised video the stored key stays.
  if (url) store_->set_video(id, url, video_key_of(*url));
}

}  // namespace zc_engine
