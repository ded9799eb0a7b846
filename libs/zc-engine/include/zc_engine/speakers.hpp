#pragma once
// The engine's speaker state and the operations on it that are not methods of the engine: live
// labelling of transcribed chunks, the overlap vote that gives a segment its speaker, and the
// conversions between stored speaker rows and clusters. Voices is owned by the engine; each of
// its members sits behind its own lock (the lock order is voice_lock, then one of the others,
// then the store's connection lock), so Voices and the functions here are safe from any thread.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zc_asr/adapter.hpp"
#include "zc_core/json/codec.hpp"
#include "zc_engine/speakers/updates.hpp"
#include "zc_speaker/cluster.hpp"
#include "zc_speaker/embedder.hpp"
#include "zc_speaker/segmenter.hpp"
#include "zc_store/voices.hpp"

namespace zc_engine {
class Engine;
}

namespace zc_engine::speakers {

// The live speakers of one recording while it runs (or while a finished one is being named).
struct SessionVoices {
  // End (recording ms) of the last segment that got a speaker without a segmentation model, and
  // that speaker.
  std::optional<std::pair<std::int64_t, std::int64_t>> last;
  std::vector<zc_speaker::cluster::Cluster> clusters;
  // Speaker idx to the recording time at which it was first remembered for learning.
  std::map<std::int64_t, std::int64_t> first_seen;
};

// The speaker-embedding model's state as the user sees it. "state" is "off", "missing",
// "downloading", "loading", "ready" or "failed"; "error" goes with "failed".
struct VoiceModelStatus {
  std::string state;
  std::optional<std::string> error;
  std::string model;
  std::uint64_t bytes = 0;

  static constexpr auto json_fields() {
    using zc_core::json::field;
    using T = VoiceModelStatus;
    return std::tuple{field("state", &T::state), field("error", &T::error),
                      field("model", &T::model), field("bytes", &T::bytes)};
  }
  bool operator==(const VoiceModelStatus&) const = default;
};

// The profiles of one embedding model, shared by every reader until the cache is emptied.
using ProfileList = std::shared_ptr<const std::vector<zc_speaker::cluster::Profile>>;

struct Voices {
  // Taken around every change of stored voice data, on the blocking pool only; the other locks
  // and the store's nest inside it.
  std::mutex voice_lock;

  // The current embedding model; Engine::embedder() hands it out.
  std::shared_mutex embedder_mu;
  std::shared_ptr<zc_speaker::Embedder> voice_embedder;

  // The current segmentation model, or none.
  std::shared_mutex segmenter_mu;
  std::shared_ptr<zc_speaker::segment::Segmenter> voice_segmenter;

  // The application's own model folder, given by the desktop start-up.
  std::mutex resource_mu;
  std::optional<std::filesystem::path> resource_voice_dir;

  // (state, error) as last set by the model preparation; none until the first preparation.
  std::mutex status_mu;
  std::optional<std::pair<std::string, std::optional<std::string>>> voice_status;

  // The profile list of one embedding model id.
  std::mutex profile_mu;
  std::optional<std::pair<std::string, ProfileList>> profile_cache;

  // Recording id to its live speakers.
  std::mutex sessions_mu;
  std::map<std::string, SessionVoices, std::less<>> session_voices;

  // The speaker-model update downloaded or staged and not yet applied; empty at every start.
  updates::PendingUpdate pending_voice_update;
};

// One speaker index per segment of a transcribed chunk, in segment order (none where no speaker
// could be told). `start_ms` is the chunk's start in the recording; `live` permits learning new
// voices and samples from the chunk. Never fails: with voiceprints off, "after_only", no model or
// any failure every segment gets none.
boost::asio::awaitable<std::vector<std::optional<std::int64_t>>> label(
    std::vector<float> samples, std::shared_ptr<Engine> engine, std::string id,
    std::vector<zc_asr::AsrSegment> segments, std::int64_t start_ms, bool live);

// A turn of the recording, [start_ms, end_ms), given to speaker `idx`.
struct LabelledTurn {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::int64_t idx = 0;
};

// The speaker whose turns overlap [start_ms, end_ms) the most, when its total overlap is more than
// 4/3 of the runner-up's; none without any overlap or on a close call.
std::optional<std::int64_t> strongest_overlap(const std::vector<LabelledTurn>& turns,
                                              std::int64_t start_ms, std::int64_t end_ms);

// The similarity thresholds of the current settings.
zc_speaker::cluster::Thresholds thresholds(const Engine& engine);

// A cluster stored as the recording's speaker row, and back (the recording id dropped).
zc_store::voices::SpeakerRow row_of(const std::string& session_id,
                                    const zc_speaker::cluster::Cluster& cluster);
zc_speaker::cluster::Cluster cluster_of(const zc_store::voices::SpeakerRow& row);

// Empties the profile cache; every change of voices or samples calls it.
void invalidate_profiles(Engine& engine);

}  // namespace zc_engine::speakers
