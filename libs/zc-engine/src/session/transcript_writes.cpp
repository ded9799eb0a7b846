// A chunk's transcription turned into stored transcript events, or into a row of the failure
// queue.
#include "zc_engine/session/transcript_writes.hpp"

#include <algorithm>

#include "zc_core/ids.hpp"
#include "zc_engine/engine.hpp"
#include "zc_engine/failure_kind.hpp"
#include "zc_runtime/log.hpp"

namespace zc_engine::session {

namespace {

// Characters of a failure shown in a status detail.
constexpr std::size_t kDetailChars = 160;

// The first `n` code points of UTF-8 text (an ill-formed byte counts as one).
std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80 && count++ == n) return text.substr(0, i);
  }
  return text;
}

std::string message_of(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown error";
}

// Whether the recording still exists. A read error is not an answer: it is thrown.
bool exists(Engine& engine, const std::string& id) { return engine.store()->session(id).has_value(); }

}  // namespace

std::vector<zc_core::TranscriptEvent> store_segments(
    const std::shared_ptr<Engine>& engine, const std::string& id, std::int64_t chunk_start_ms,
    std::int64_t chunk_end_ms, const zc_asr::AsrOutput& output,
    const std::vector<std::optional<std::int64_t>>& speakers, zc_asr::Pass pass, bool supersede) {
  auto& store = *engine->store();
  try {
    if (!exists(*engine, id)) return {};  // deleted while it was transcribed
  } catch (const std::exception&) {
    // Not known to be gone: keep the range for the retry pass rather than lose it.
    record_asr_failure(engine, id, chunk_start_ms, chunk_end_ms, pass, std::current_exception());
    return {};
  }
  const std::string pass_label(zc_asr::to_string(pass));

  const double minutes = static_cast<double>(chunk_end_ms - chunk_start_ms) / 60000.0;
  try {
    store.add_usage(id, output.adapter, "minutes", minutes, minutes * output.usd_per_minute);
  } catch (const std::exception&) {
  }

  std::vector<zc_core::TranscriptEvent> events;
  events.reserve(output.segments.size());
  for (std::size_t i = 0; i < output.segments.size(); ++i) {
    const auto& segment = output.segments[i];
    zc_core::TranscriptEvent e;
    e.id = zc_core::new_id();
    e.session_id = id;
    e.start_ms = segment.start_ms + chunk_start_ms;
    e.end_ms = std::max(segment.end_ms + chunk_start_ms, e.start_ms + 1);
    try {
      e.media_start_ms = store.media_time_at(id, e.start_ms);
    } catch (const std::exception&) {
    }
    e.revision = 1;
    e.state = supersede ? "corrected" : "final";
    e.text = segment.text;
    e.lang = segment.lang;
    e.engine = output.adapter;
    if (i < speakers.size()) e.speaker = speakers[i];
    events.push_back(std::move(e));
  }

  auto log = zc_runtime::logger("zc_engine");
  std::vector<zc_core::TranscriptEvent> stored;
  if (supersede) {
    try {
      stored = store.replace_range(id, chunk_start_ms, chunk_end_ms, std::move(events), pass_label);
    } catch (const std::exception& e) {
      log->error("transcript insert failed session={} error={}", id, e.what());
    }
  } else {
    for (auto& e : events) {
      try {
        store.insert_transcript(e, pass_label);
        stored.push_back(std::move(e));
      } catch (const std::exception& error) {
        log->error("transcript insert failed session={} error={}", id, error.what());
      }
    }
  }
  for (const auto& e : stored) engine->emit(zc_core::events::Transcript{id, e});
  return stored;
}

void record_asr_failure(const std::shared_ptr<Engine>& engine, const std::string& id,
                        std::int64_t start_ms, std::int64_t end_ms, zc_asr::Pass pass,
                        const std::exception_ptr& error) {
  auto& store = *engine->store();
  try {
    if (!exists(*engine, id)) return;
  } catch (const std::exception&) {
    // Unreadable is not gone: the range is still queued below.
  }
  const std::string message = message_of(error);
  zc_runtime::logger("zc_engine")
      ->warn("transcription failed; will retry session={} error={}", id, message);
  try {
    store.add_asr_failure(id, start_ms, end_ms, std::string(zc_asr::to_string(pass)), message);
  } catch (const std::exception&) {
  }
  engine->note(id, "asr_unavailable: " + first_chars(message, kDetailChars), failure_kind(error));
}

}  // namespace zc_engine::session
