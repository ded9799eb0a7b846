#pragma once
// The two ends of a chunk's transcription: its segments stored as transcript events, or its range
// put into the failure queue for a later retry. Used by the chunk jobs of a running recording and
// by the retry pass. Free functions over the engine; safe to call from any task at once (the
// store serialises them). Neither throws.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zc_asr/adapter.hpp"
#include "zc_asr/scheduler.hpp"
#include "zc_core/transcript.hpp"

namespace zc_engine {
class Engine;
}

namespace zc_engine::session {

// Stores the output of the chunk [chunk_start_ms, chunk_end_ms) as transcript events of the pass,
// records its minutes and cost, and emits one "transcript" event per stored event. `speakers`
// holds one optional speaker index per segment (missing ones count as none). With `supersede`
// the events replace the current live events of the range in one transaction (leftovers
// retracted); otherwise each event is inserted on its own and a failed insert loses only that
// event (logged). Returns the stored events in segment order: none when the recording no longer
// exists. When the recording cannot be read the chunk goes to the failure queue instead.
std::vector<zc_core::TranscriptEvent> store_segments(
    const std::shared_ptr<Engine>& engine, const std::string& id, std::int64_t chunk_start_ms,
    std::int64_t chunk_end_ms, const zc_asr::AsrOutput& output,
    const std::vector<std::optional<std::int64_t>>& speakers, zc_asr::Pass pass, bool supersede);

// Puts [start_ms, end_ms) of the pass into the failure queue with the error's text, logs
// "transcription failed; will retry" and sends the note (Engine::note) "asr_unavailable: " and
// the first 160 characters of the text. Nothing when the recording no longer exists.
void record_asr_failure(const std::shared_ptr<Engine>& engine, const std::string& id,
                        std::int64_t start_ms, std::int64_t end_ms, zc_asr::Pass pass,
                        const std::exception_ptr& error);

}  // namespace zc_engine::session
