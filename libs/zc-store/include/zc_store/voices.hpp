#pragma once
// The voice side of the store: enrolled voice profiles with their samples and clips, the speakers
// and per-turn embeddings of each recording. Plain value records (copy freely) and the row helpers
// that the store's voice and speaker operations share; the operations themselves are methods of
// zc_store::Store.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "zc_core/json/codec.hpp"
#include "zc_store/voice_blob.hpp"

namespace zc_store {
class Connection;
class Statement;
}  // namespace zc_store

namespace zc_store::voices {

// A profile keeps at most this many samples after a sample is added by add_voice_sample or
// add_recognized_voice_sample (pinned ones and newer ones are kept first).
inline constexpr std::int64_t kMaxSamplesPerProfile = 20;

// One enrolled voice as listed to the user: `samples` counts its samples of every model,
// `recordings` the distinct recordings in which a speaker is linked to it.
struct VoiceProfileRow {
  std::string id;
  std::string name;
  std::string created_at;
  std::string updated_at;
  std::int64_t samples = 0;
  std::int64_t recordings = 0;

  static constexpr auto json_fields() {
    using zc_core::json::field;
    using T = VoiceProfileRow;
    return std::tuple{field("id", &T::id),
                      field("name", &T::name),
                      field("created_at", &T::created_at),
                      field("updated_at", &T::updated_at),
                      field("samples", &T::samples),
                      field("recordings", &T::recordings)};
  }
  bool operator==(const VoiceProfileRow&) const = default;
};

// One stored voiceprint with the profile it belongs to, for matching against live speakers.
struct VoiceSampleRow {
  std::string profile_id;
  std::string profile_name;
  std::vector<float> vector;

  static constexpr auto json_fields() {
    using zc_core::json::field;
    using T = VoiceSampleRow;
    return std::tuple{field("profile_id", &T::profile_id), field("profile_name", &T::profile_name),
                      field("vector", &T::vector)};
  }
  bool operator==(const VoiceSampleRow&) const = default;
};

// The audio that illustrates one sample (same id as the sample): a range of a recording's archive
// while `local_file` is false, a file of its own in the speaker subsystem's clip folder once true.
struct VoiceClip {
  std::string id;
  std::string profile_id;
  std::optional<std::string> session_id;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool local_file = false;

  static constexpr auto json_fields() {
    using zc_core::json::field;
    using T = VoiceClip;
    return std::tuple{field("id", &T::id),
                      field("profile_id", &T::profile_id),
                      field("session_id", &T::session_id),
                      field("start_ms", &T::start_ms),
                      field("end_ms", &T::end_ms),
                      field("local_file", &T::local_file)};
  }
  bool operator==(const VoiceClip&) const = default;
};

// The embedding of one speech turn of a recording, saved while it runs and clustered at its end.
struct VoiceTurn {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string model;
  std::vector<float> vector;

  static constexpr auto json_fields() {
    using zc_core::json::field;
    using T = VoiceTurn;
    return std::tuple{field("start_ms", &T::start_ms), field("end_ms", &T::end_ms),
                      field("model", &T::model), field("vector", &T::vector)};
  }
  bool operator==(const VoiceTurn&) const = default;
};

// One speaker of a recording (index from 1): the sum of its `n` embeddings of `model`, its speech
// time and the voice it is recognised as or assigned to. An empty `model` marks a placeholder made
// for a user assignment (no embeddings, empty sum).
struct SpeakerRow {
  std::string session_id;
  std::int64_t idx = 0;
  std::string model;
  std::vector<float> sum;
  std::int64_t n = 0;
  std::int64_t speech_ms = 0;
  std::optional<std::string> profile_id;
  std::optional<float> score;
  bool user_set = false;

  static constexpr auto json_fields() {
    using zc_core::json::field;
    using T = SpeakerRow;
    return std::tuple{field("session_id", &T::session_id),
                      field("idx", &T::idx),
                      field("model", &T::model),
                      field("sum", &T::sum),
                      field("n", &T::n),
                      field("speech_ms", &T::speech_ms),
                      field("profile_id", &T::profile_id),
                      field("score", &T::score),
                      field("user_set", &T::user_set)};
  }
  bool operator==(const SpeakerRow&) const = default;
};

// Reads the current row of a statement that selects the six columns of voice_clips in table order
// (id, profile_id, session_id, start_ms, end_ms, local_file), from column 0.
VoiceClip clip_from_row(const Statement& row);

// Reads the current row of a statement that selects session_speakers' columns, by name. Throws
// zc_core::Error for a damaged sum (see from_blob).
SpeakerRow speaker_from_row(const Statement& row);

// Inserts the speaker, replacing the row of the same recording and index. Runs on a connection the
// caller holds (inside its transaction, when it has one).
void put_speaker(Connection& conn, const SpeakerRow& speaker);

// Keeps the profile's first kMaxSamplesPerProfile samples by pinned, then newest, deletes the clips
// left without a sample and stamps the profile's updated_at with `now`. Runs inside the caller's
// transaction on the held connection. Returns the deleted clips whose audio is a local file: the
// caller removes those files.
std::vector<VoiceClip> trim_voice_samples(Connection& conn, const std::string& profile_id,
                                          const std::string& now);

}  // namespace zc_store::voices
