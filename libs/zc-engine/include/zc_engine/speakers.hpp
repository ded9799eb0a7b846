#pragma once
// The engine's speaker attribution. Without a speaker model the state holds only the lock that
// serialises changes of stored voice data (deleting a recording, later labelling and enrolment),
// and labelling leaves every segment without a speaker. Voices is owned by the engine; its
// members and label() are safe to use from any thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zc_asr/adapter.hpp"
#include "zc_engine/speakers/updates.hpp"

namespace zc_engine {
class Engine;
}

namespace zc_engine::speakers {

struct Voices {
  // Taken around every change of stored voice data; the store's lock nests inside it.
  std::mutex voice_lock;
  // The speaker-model update downloaded or staged and not yet applied; empty at every start.
  updates::PendingUpdate pending_voice_update;
};

// One speaker index per segment of a transcribed chunk, in segment order; none for each while no
// speaker model labels speech.
boost::asio::awaitable<std::vector<std::optional<std::int64_t>>> label(
    std::vector<float> samples, std::shared_ptr<Engine> engine, std::string id,
    std::vector<zc_asr::AsrSegment> segments, std::int64_t start_ms, bool live);

}  // namespace zc_engine::speakers
