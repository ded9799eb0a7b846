// The session loop's hand-over of live audio to the relay.
#include "zc_engine/realtime/session_audio.hpp"

#include "zc_engine/engine.hpp"

namespace zc_engine::realtime {

void offer_session_audio(Engine& engine, const std::string& recording_id, bool paused,
                         zc_core::SummaryMode mode, std::span<const float> samples_16k) {
  if (paused || mode != zc_core::SummaryMode::kLive) return;
  engine.realtime_audio(recording_id, samples_16k);
}

}  // namespace zc_engine::realtime
