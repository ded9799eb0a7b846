// The requests a running recording answers (stop, cancel, pause, mode, limits, muting, markers),
// the deletion of a finished one, and the engine's share of quitting.
#include <fmt/format.h>

#include "zc_core/error.hpp"
#include "zc_core/ids.hpp"
#include "zc_engine/engine.hpp"
#include "zc_engine/session/handle.hpp"
#include "zc_runtime/log.hpp"
#include "zc_runtime/timer.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine {

namespace {
constexpr auto kShutdownWait = std::chrono::seconds(3);
constexpr auto kShutdownPoll = std::chrono::milliseconds(80);
}  // namespace

void Engine::stop_session(const std::string& id, const std::string& reason) {
  handle(id)->offer(session::msg::Stop{reason});
}

void Engine::cancel_session(const std::string& id) { stop_session(id, "cancelled"); }

void Engine::set_paused(const std::string& id, bool paused) { handle(id)->set_paused(paused); }

void Engine::set_mode(const std::string& id, zc_core::SummaryMode mode) {
  std::shared_ptr<session::SessionHandle> running;
  {
    std::lock_guard lock(sessions_mu_);
    if (const auto it = sessions_.find(id); it != sessions_.end()) running = it->second;
  }
  // A running recording that cannot take the change keeps the mode its row had: the row never
  // names a mode the recording does not run in.
  const auto before = running ? store_->session(id) : std::nullopt;
  store_->set_summary_mode(id, std::string(zc_core::to_string(mode)));
  if (!running) return;
  try {
    running->offer(session::msg::SetMode{mode});
  } catch (...) {
    if (before) store_->set_summary_mode(id, before->summary_mode);
    throw;
  }
}

void Engine::set_auto_stop(const std::string& id, std::uint32_t silence_minutes,
                           std::uint32_t max_minutes) {
  handle(id)->set_auto_stop(silence_minutes, max_minutes);
}

void Engine::set_mute_playback(const std::string& id, bool mute) {
  handle(id)->set_mute_playback(mute);
}

zc_store::Marker Engine::add_marker(const std::string& id, const std::optional<std::string>& label) {
  std::int64_t at_ms = 0;
  std::shared_ptr<session::SessionHandle> running;
  {
    std::lock_guard lock(sessions_mu_);
    if (const auto it = sessions_.find(id); it != sessions_.end()) running = it->second;
  }
  if (running) {
    at_ms = static_cast<std::int64_t>(running->queued_samples() * 1000 / running->rate());
  } else {
    try {
      if (const auto row = store_->session(id)) at_ms = row->audio_ms;
    } catch (const std::exception&) {
    }
  }
  std::string marker_id = store_->add_marker(id, at_ms, label);
  return {std::move(marker_id), at_ms, label};
}

void Engine::delete_session(const std::string& id) {
  if (is_active(id)) throw zc_core::Error("stop the session before deleting it");
  if (!zc_core::is_valid_id(id) || !store_->session(id))
    throw zc_core::Error(fmt::format("no session {}", id));
  keep_voice_clips(id);
  remove_session_data(id);
}

void Engine::keep_voice_clips(const std::string& id) {
  std::lock_guard lock(voices_.voice_lock);
  store_->recover_voice_clips(id);
  // Each clip still pointing into the recording gets its audio as a file of its own; one whose
  // audio cannot be read or written keeps only its sample's vector.
  for (const auto& clip : store_->voice_clips_from_session(id)) {
    std::string error;
    try {
      const std::vector<float> samples = read_voice_clip(clip);
      if (samples.empty()) {
        error = "Could not read the voice sample in the recording";
      } else {
        save_voice_clip(clip.id, samples);
        continue;
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
    zc_runtime::logger("zc_engine")
        ->warn("Voice sample audio is unreadable; keeping only its vector clip={} error={}", clip.id,
               error);
    store_->delete_voice_clip(clip.id);
  }
  store_->detach_voice_clips(id);
}

boost::asio::awaitable<void> Engine::shutdown() {
  std::vector<std::string> open;
  {
    std::lock_guard lock(sessions_mu_);
    for (const auto& [id, h] : sessions_)
      if (!h->capture_closed()) open.push_back(id);
  }
  for (const auto& id : open) {
    try {
      stop_session(id, "app_exit");
    } catch (const std::exception&) {
    }
  }
  if (open.empty()) co_return;
  const auto deadline = std::chrono::steady_clock::now() + kShutdownWait;
  for (;;) {
    bool all_closed = true;
    {
      std::lock_guard lock(sessions_mu_);
      for (const auto& [id, h] : sessions_) all_closed = all_closed && h->capture_closed();
    }
    if (all_closed || std::chrono::steady_clock::now() >= deadline) co_return;
    co_await zc_runtime::sleep(kShutdownPoll);
  }
}

bool Engine::archives_closed() const {
  std::lock_guard lock(sessions_mu_);
  for (const auto& [id, h] : sessions_)
    if (!h->archive_closed()) return false;
  return true;
}

}  // namespace zc_engine
