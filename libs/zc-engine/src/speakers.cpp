// Speaker attribution as it behaves without a speaker model: no labels, no clustering, and a
// recording's voice samples discarded with it.
#include "zc_engine/speakers.hpp"

#include "zc_engine/engine.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine {

namespace speakers {

boost::asio::awaitable<std::vector<std::optional<std::int64_t>>> label(
    std::vector<float>, std::shared_ptr<Engine>, std::string,
    std::vector<zc_asr::AsrSegment> segments, std::int64_t, bool) {
  co_return std::vector<std::optional<std::int64_t>>(segments.size());
}

}  // namespace speakers

void Engine::finish_speakers(const std::string&) {}

void Engine::discard_recording_with_voices(const std::string& id) {
  // Held to the end, so that no labelling of the recording slips in between.
  std::lock_guard lock(voices_.voice_lock);
  store_->discard_voice_samples(id);
  speakers::invalidate_profiles(*this);
  remove_session_data(id);
}

}  // namespace zc_engine
