// A retry asked for by the user or a local tool, and the transcription of a finished recording
// anew.
#include <fmt/format.h>

#include "../archive_segments.hpp"
#include "archive_speech.hpp"
#include "zc_core/error.hpp"
#include "zc_engine/engine.hpp"
#include "zc_engine/retry/retry.hpp"

namespace zc_engine {

namespace {

std::vector<zc_recorder::SegmentInfo> archived_segments(zc_store::Store& store,
                                                        const std::string& id) {
  try {
    return segment_infos(store.segments(id));
  } catch (const std::exception&) {
    return {};
  }
}

// Ranges queued for a whole-archive transcription go with the pass the recording's mode asks.
std::string queue_pass(const zc_store::SessionRow& row) {
  return row.summary_mode == "after" ? "after" : "backfill";
}

zc_store::SessionRow existing(zc_store::Store& store, const std::string& id) {
  auto row = store.session(id);
  if (!row) throw zc_core::Error(fmt::format("no session {}", id));
  return *row;
}

}  // namespace

std::size_t Engine::retry_asr(const std::string& id) {
  const auto row = existing(*store_, id);
  const auto counts = store_->asr_recovery_summary(id);
  const bool has_failures = counts.contains(id) && counts.at(id).ranges > 0;
  if (!has_failures && !is_active(id) && store_->transcript(id).empty()) {
    const auto segments = archived_segments(*store_, id);
    if (retry::archive_end_ms(segments) > 0) {
      std::vector<retry::SpeechRange> ranges;
      try {
        ranges = retry::archive_speech(segments, vad_config());
      } catch (const std::exception&) {
        // An unreadable archive queues nothing; ranges already queued are still retried.
      }
      for (const auto& r : ranges)
        store_->add_asr_failure(id, r.start_ms, r.end_ms, queue_pass(row), "queued by retry");
    }
  }
  const auto entries = store_->archived_asr_failures(id);
  if (!entries.empty()) retry::run_pass_opts(shared_from_this(), id, true);
  return entries.size();
}

std::size_t Engine::transcribe_with_asr(const std::string& id) {
  if (is_active(id)) throw zc_core::Error("End the recording before transcribing it again");
  const auto row = existing(*store_, id);
  const auto segments = archived_segments(*store_, id);
  if (retry::archive_end_ms(segments) <= 0) throw zc_core::Error("This recording has no audio");
  // Read and chunked before anything changes: an unreadable archive leaves the recording as it
  // was.
  const auto ranges = retry::archive_speech(segments, vad_config());
  store_->clear_transcript(id);
  forget_session_voices(id);
  const std::string pass = queue_pass(row);
  for (const auto& r : ranges)
    store_->add_asr_failure(id, r.start_ms, r.end_ms, pass, "queued by transcribe with ASR");
  emit(zc_core::events::Status{id, row.status, "transcript_reset"});
  if (!ranges.empty()) retry::run_pass_opts(shared_from_this(), std::nullopt, false);
  return ranges.size();
}

}  // namespace zc_engine
