// The end of a recording: its capture closed, the queued audio archived, the archive writer
// stopped, what is outstanding transcribed (the whole archive in after mode), and its final
// status stored and announced. A cancelled recording is thrown away instead.
#include "archive_pass.hpp"
#include "status_marker.hpp"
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

boost::asio::awaitable<std::optional<std::string>> SessionTask::close_archive() {
  if (!recorder) {
    handle->mark_archive_closed();
    co_return std::nullopt;
  }
  std::optional<std::string> error;
  auto finish_writer = [&writer = *recorder] { writer.finish(); };
  try {
    co_await zc_runtime::blocking(std::move(finish_writer));
  } catch (const std::exception& e) {
    error = e.what();
  }
  recorder.reset();
  handle->mark_archive_closed();
  co_return error;
}

boost::asio::awaitable<void> SessionTask::finish_speaker_step() {
  // The recording's speakers are clustered again over all of its speech; "speakers" is sent in
  // every case (an empty list without a model).
  auto finish_speakers = [engine = engine, id = id] { engine->finish_speakers(id); };
  co_await zc_runtime::blocking(std::move(finish_speakers));
}

boost::asio::awaitable<void> SessionTask::finish(std::string reason,
                                                 zc_runtime::QueueReceiver<SessionMsg>& queue) {
  handle->close_capture();
  handle->detach_capture();
  // What producers queued before the close still belongs to the recording: its audio and the
  // gaps in it (an outage it ended in among them).
  try {
    while (auto message = queue.try_receive()) {
      if (auto* audio = std::get_if<msg::Audio>(&*message)) on_audio(std::move(audio->samples));
      if (auto* gap = std::get_if<msg::Gap>(&*message)) record_gap(*gap);
    }
  } catch (const zc_runtime::ChannelClosed&) {
  }

  if (reason == "cancelled") {
    co_await cancel();
    queue.close();
    co_return;
  }

  // A tab that never sent a frame has no audio either, whatever silence kept its time.
  const bool no_audio =
      (handle->wait_for_audio() && samples_in == 0) ||
      (handle->capture_kind() == CaptureKind::tab && !handle->tab_frames_received());
  if (reason == "user" && no_audio) reason = "no_audio";
  auto archive_failed = [&](const std::string& error) {
    zc_runtime::logger("zc_engine")->error("archive write failed session={} error={}", id, error);
    reason = "storage_error: " + error;
  };
  // A writer that ended by itself is closed at once, so that every status names its error.
  if (reason == kWriterFailed) {
    const auto error = co_await close_archive();
    archive_failed(error.value_or(RecorderThread::kStoppedUnexpectedly));
  }
  (void)store_status("stopping", stored_detail(reason));
  emit_status("stopping", reason);

  if (auto error = co_await close_archive()) archive_failed(*error);

  if (mode != zc_core::SummaryMode::kOff && samples_16k > 0) {
    (void)store_status("processing", std::nullopt);
    emit_status("processing", std::nullopt);
  }
  preview_chunker.reset();
  flush_chunker();

  if (!no_audio && mode == zc_core::SummaryMode::kAfter) {
    auto read_index = [engine = engine, id = id] { return read_archive_index(*engine, id); };
    ArchiveIndex index = co_await zc_runtime::blocking(std::move(read_index));
    co_await start_after_insights();
    ArchivePass pass{std::move(index.segments), std::nullopt, zc_asr::Pass::after,
                     index.has_transcript, std::nullopt};
    co_await run_archive_pass(jobs, std::move(pass), engine->vad_config());
  }
  // Chunk jobs still running (also after a switch to off) end before the recording leaves the
  // map, so nothing is stored for it afterwards.
  co_await jobs->wait_pending();
  if (!no_audio && mode == zc_core::SummaryMode::kAfter) co_await demote_stale_insights();

  co_await finish_speaker_step();
  // The loop's last round and the report share one request time-out from here: a model that
  // never answers keeps the recording "processing" no longer than that.
  model_deadline->start(engine->options().llm.request_timeout);
  // The loop handles every batch before the report is written.
  co_await end_insight_loop();
  if (mode != zc_core::SummaryMode::kOff && !no_audio) co_await final_report();

  const bool failed = starts_with(reason, "capture_failed") || starts_with(reason, "storage_error:");
  const std::string final_status = failed ? "failed" : "stopped";
  store_final_status({final_status, stored_detail(reason)});
  emit_status(final_status, reason);
  queue.close();
}

bool SessionTask::store_status(const std::string& status,
                               const std::optional<std::string>& detail) {
  try {
    engine->store()->set_status(id, status, detail);
    return true;
  } catch (const std::exception& e) {
    zc_runtime::logger("zc_engine")
        ->error("status not stored session={} status={} error={}", id, status, e.what());
    return false;
  }
}

void SessionTask::store_final_status(const zc_store::KeptStatus& final_status) {
  if (store_status(final_status.status, final_status.failure)) {
    remove_status_marker(folder);
    return;
  }
  // The store is out of room (or otherwise refusing writes): the marker keeps the status for the
  // next start's recovery, which would else take the recording for one cut short by a crash.
  if (keep_status(folder, final_status)) {
    zc_runtime::logger("zc_engine")
        ->warn("final status kept for recovery session={} status={}", id, final_status.status);
  } else {
    zc_runtime::logger("zc_engine")
        ->error("final status lost session={} status={}", id, final_status.status);
  }
}

boost::asio::awaitable<void> SessionTask::cancel() {
  jobs->close();
  engine->scheduler()->cancel_all(id);
  (void)store_status("stopping", "cancelled");
  emit_status("stopping", "cancelled");
  (void)co_await close_archive();
  chunker.reset();
  preview_chunker.reset();
  jobs->close_insight_queue();
  if (insight_task) insight_task.cancel();
  // Jobs already transcribing store nothing once the rows are gone, but they must not write
  // between the deletion's steps: wait for them first.
  co_await jobs->wait_pending();

  auto discard = [engine = engine, id = id] { engine->discard_recording_with_voices(id); };
  try {
    co_await zc_runtime::blocking(std::move(discard));
    emit_status("stopped", "cancelled");
  } catch (const std::exception& e) {
    zc_runtime::logger("zc_engine")
        ->warn("could not delete a cancelled recording session={} error={}", id, e.what());
    const std::string detail = std::string("storage_error: ") + e.what();
    store_final_status({"failed", detail});
    emit_status("failed", detail);
  }
}

}  // namespace zc_engine::session
