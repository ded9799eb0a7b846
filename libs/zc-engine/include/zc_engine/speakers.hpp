#pragma once
// The engine's speaker attribution state: the lock that serialises changes of stored voice data,
// the speaker-embedding model in use, the cached voice profiles of that model and the live
// speakers of the recordings being labelled or named. Voices is owned by the engine; each member
// sits behind its own lock, and label() is safe to call from any thread.
//
// Lock order: voice_lock, then one of session_voices_mu, profile_cache_mu or the read side of
// embedder_mu (never two of them at once), and the store's connection lock innermost.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zc_asr/adapter.hpp"
#include "zc_engine/speakers/updates.hpp"
#include "zc_speaker/cluster.hpp"
#include "zc_speaker/embedder.hpp"
#include "zc_store/voices.hpp"

namespace zc_engine {
class Engine;
}

namespace zc_engine::speakers {

// The live speaker state of one recording.
struct SessionVoices {
  // End (recording ms) and speaker of the last segment labelled without a segmentation model.
  std::optional<std::pair<std::int64_t, std::int64_t>> last;
  std::vector<zc_speaker::cluster::Cluster> clusters;
  // Recording time at which each speaker was first remembered for learning, by idx.
  std::map<std::int64_t, std::int64_t> first_seen;
};

// The voice profiles of one embedding model, shared by every reader until voices change.
struct ProfileCache {
  std::string model;
  std::shared_ptr<const std::vector<zc_speaker::cluster::Profile>> profiles;
};

struct Voices {
  // Taken around every change of stored voice data, on the blocking pool only (never held across
  // a coroutine suspension); the locks below and the store's lock nest inside it.
  std::mutex voice_lock;

  // The embedding model in use, none while no model is loaded or voiceprints are off.
  mutable std::shared_mutex embedder_mu;
  std::shared_ptr<zc_speaker::Embedder> voice_embedder;

  std::mutex profile_cache_mu;
  std::optional<ProfileCache> profile_cache;

  // Recording id to its live speakers.
  std::mutex session_voices_mu;
  std::map<std::string, SessionVoices, std::less<>> session_voices;

  // The speaker-model update downloaded or staged and not yet applied; empty at every start.
  updates::PendingUpdate pending_voice_update;
};

// Empties the profile cache, so the next reader loads the voices as they are now.
void invalidate_profiles(Engine& engine);

// A cluster of a stored speaker row (the recording id is dropped), and back.
zc_speaker::cluster::Cluster cluster_of(const zc_store::voices::SpeakerRow& row);
zc_store::voices::SpeakerRow row_of(const std::string& session_id,
                                    const zc_speaker::cluster::Cluster& cluster);

// One speaker index per segment of a transcribed chunk, in segment order; none for each while no
// speaker model labels speech.
boost::asio::awaitable<std::vector<std::optional<std::int64_t>>> label(
    std::vector<float> samples, std::shared_ptr<Engine> engine, std::string id,
    std::vector<zc_asr::AsrSegment> segments, std::int64_t start_ms, bool live);

}  // namespace zc_engine::speakers
