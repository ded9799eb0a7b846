#pragma once
// Where a recording's session loop hands its 16 kHz audio to the voice-assistant relay: one call
// per block from the audio step. Never waits; safe from any thread.
#include <span>
#include <string>

#include "zc_core/sources.hpp"

namespace zc_engine {
class Engine;
}

namespace zc_engine::realtime {

// Offers the block to the relay while the recording is not paused and its summary mode is live.
void offer_session_audio(Engine& engine, const std::string& recording_id, bool paused,
                         zc_core::SummaryMode mode, std::span<const float> samples_16k);

}  // namespace zc_engine::realtime
