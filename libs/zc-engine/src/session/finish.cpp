// The end of a recording: its capture closed, the queued audio archived, the archive writer
// stopped, and its final status stored and announced.
#include "task.hpp"
#include "zc_runtime/blocking.hpp"
#include "zc_runtime/log.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine::session {

namespace {

bool starts_with(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The stored detail of a status: none for a stop the user asked for, else the reason.
std::optional<std::string> stored_detail(const std::string& reason) {
  if (reason == "user") return std::nullopt;
  return reason;
}

}  // namespace

boost::asio::awaitable<void> SessionTask::finish(std::string reason,
                                                 zc_runtime::QueueReceiver<SessionMsg>& queue) {
  handle->close_capture();
  handle->detach_capture();
  // What producers queued before the close still belongs to the recording.
  try {
    while (auto message = queue.try_receive()) {
      if (auto* audio = std::get_if<msg::Audio>(&*message)) on_audio(std::move(audio->samples));
    }
  } catch (const zc_runtime::ChannelClosed&) {
  }

  auto set_status = [&](const std::string& status) {
    try {
      engine->store()->set_status(id, status, stored_detail(reason));
    } catch (const std::exception&) {
    }
  };
  set_status("stopping");
  emit_status("stopping", reason);

  if (recorder) {
    auto finish_writer = [&writer = *recorder] { writer.finish(); };
    try {
      co_await zc_runtime::blocking(std::move(finish_writer));
    } catch (const std::exception& e) {
      zc_runtime::logger("zc_engine")
          ->error("archive write failed session={} error={}", id, e.what());
      reason = std::string("storage_error: ") + e.what();
    }
    recorder.reset();
  }

  const bool failed = starts_with(reason, "capture_failed") || starts_with(reason, "storage_error:");
  const std::string final_status = failed ? "failed" : "stopped";
  set_status(final_status);
  emit_status(final_status, reason);
  queue.close();
}

}  // namespace zc_engine::session
