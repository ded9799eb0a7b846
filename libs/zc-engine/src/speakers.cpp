// Discarding a recording together with the voice samples taken from it.
#include "zc_engine/engine.hpp"

namespace zc_engine {

void Engine::discard_recording_with_voices(const std::string& id) {
  // Held to the end, so that no labelling of the recording slips in between.
  std::lock_guard lock(voices_.voice_lock);
  store_->discard_voice_samples(id);
  speakers::invalidate_profiles(*this);
  remove_session_data(id);
}

}  // namespace zc_engine
