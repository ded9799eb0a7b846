// The map of running recordings, a recording's removal, and the requests that a running
// recording answers through its queue.
#include <fmt/format.h>

#include "paused_audio_request.hpp"
#include "session/status_marker.hpp"
#include "zc_core/error.hpp"
#include "zc_engine/capture_layer.hpp"
#include "zc_engine/engine.hpp"
#include "zc_engine/session/handle.hpp"
#include "zc_recorder/archive_files.hpp"
#include "zc_runtime/blocking.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine {

namespace fs = std::filesystem;

std::shared_ptr<session::SessionHandle> Engine::handle(const std::string& id) const {
  std::lock_guard lock(sessions_mu_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) throw zc_core::Error(fmt::format("session {} is not active", id));
  return it->second;
}

bool Engine::is_active(const std::string& id) const {
  std::lock_guard lock(sessions_mu_);
  return sessions_.contains(id);
}

bool Engine::is_capturing(const std::string& id) const {
  std::shared_ptr<session::SessionHandle> running;
  {
    std::lock_guard lock(sessions_mu_);
    if (const auto it = sessions_.find(id); it != sessions_.end()) running = it->second;
  }
  return running && !running->capture_closed();
}

void Engine::register_session(std::shared_ptr<session::SessionHandle> handle) {
  std::lock_guard lock(sessions_mu_);
  const std::string id = handle->id();
  sessions_[id] = std::move(handle);
}

void Engine::forget(const std::string& id) {
  std::shared_ptr<session::SessionHandle> dropped;  // released after the unlock
  std::lock_guard lock(sessions_mu_);
  if (const auto it = sessions_.find(id); it != sessions_.end()) {
    dropped = std::move(it->second);
    sessions_.erase(it);
  }
}

std::size_t Engine::active_count() const {
  std::lock_guard lock(sessions_mu_);
  return sessions_.size();
}

void Engine::remove_session_data(const std::string& id) {
  const fs::path dir = session_dir(id);
  std::error_code ec;
  const bool present = fs::symlink_status(dir, ec).type() != fs::file_type::not_found;
  if (present) {
    // Removing the archive deletes segments only, and keeps a folder that holds anything else.
    session::remove_status_marker(dir);
    try {
      zc_recorder::remove_archive(dir);
    } catch (const std::exception& e) {
      throw zc_core::Error(fmt::format("Could not remove recording audio: {}", e.what()));
    }
  } else if (!fs::exists(dir.parent_path(), ec) && !store_->segments(id).empty()) {
    // The recordings root is gone too (an unplugged disk): keep the rows that still point there.
    throw zc_core::Error("Recording folder is unavailable: " + dir.parent_path().string());
  }
  store_->delete_session(id);
  forget_session_voices(id);
}

zc_core::context::ContextPhase Engine::commit_recording_context(
    const std::string& id, zc_core::context::ContextPhase phase,
    const zc_core::context::ContextPhase& base, std::uint64_t expected_revision, bool append) {
  auto stored = store_->commit_context_edit(id, std::move(phase), base,
                                            static_cast<std::int64_t>(expected_revision), append);
  emit(zc_core::events::Context{id, stored.revision});
  return stored;
}

boost::asio::awaitable<session::PausedAudio> request_paused_audio(const Engine& engine,
                                                                  std::string id) {
  auto running = engine.handle(id);
  auto [reply, answer] = zc_runtime::oneshot<session::Result<session::PausedAudio>>();
  const auto offered = running->try_offer(session::msg::PausedAudio{std::move(reply)});
  if (offered != zc_runtime::TrySendResult::sent) {
    throw zc_core::Error(
        std::string("Could not review this recording: ") +
        (offered == zc_runtime::TrySendResult::full ? "no available capacity" : "channel closed"));
  }
  std::optional<session::Result<session::PausedAudio>> result;
  try {
    result.emplace(co_await answer.receive());
  } catch (const zc_runtime::ChannelClosed&) {
    // The archive writer was already let go: the recording is finishing.
    throw zc_core::Error("Recording has ended");
  }
  co_return std::move(result->get());
}

boost::asio::awaitable<std::vector<std::uint8_t>> Engine::paused_audio_wav(const std::string& id) {
  session::PausedAudio audio = co_await request_paused_audio(*this, id);
  auto read = [audio = std::move(audio)] { return audio.wav(); };
  co_return co_await zc_runtime::blocking(std::move(read));
}

}  // namespace zc_engine
