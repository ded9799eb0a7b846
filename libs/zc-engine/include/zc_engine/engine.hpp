#pragma once
// zc_engine::Engine: the centre of the desktop program. One object, started once and shared by
// reference count, that owns the settings, the recording store, the transcription router and
// scheduler, the language-model client, the engine-event channel and the map of running
// recordings. Thread-safe: every operation may be called from any thread; the ones that touch
// files or the database block and belong on the blocking pool, those returning awaitables run on
// the runtime.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zc_asr/routing_asr.hpp"
#include "zc_asr/scheduler.hpp"
#include "zc_core/config/config.hpp"
#include "zc_core/engine_event.hpp"
#include "zc_core/speaker_view.hpp"
#include "zc_core/transcript.hpp"
#include "zc_engine/adapters.hpp"
#include "zc_engine/asr_health.hpp"
#include "zc_engine/engine_options.hpp"
#include "zc_engine/local_asr.hpp"
#include "zc_engine/speakers.hpp"
#include "zc_engine/speakers/enrollment.hpp"
#include "zc_engine/speakers/voice_capture.hpp"
#include "zc_engine/status.hpp"
#include "zc_engine/storage.hpp"
#include "zc_insight/llm/llm.hpp"
#include "zc_runtime/async_mutex.hpp"
#include "zc_runtime/broadcast.hpp"
#include "zc_runtime/notify.hpp"
#include "zc_store/store.hpp"

namespace zc_speaker {
class Embedder;
}

namespace zc_engine {

class CaptureLayer;
namespace session {
class SessionHandle;
struct PausedAudio;
}

// Capacity of the engine-event channel: a receiver further behind loses the oldest events.
inline constexpr std::size_t kEventCapacity = 4096;
// Recordings the map holds at most, finishing ones included.
inline constexpr std::size_t kMaxActiveSessions = 16;

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  using SettingsChange = std::function<void(zc_core::config::Config&)>;

  // The desktop's start: start_configured without overrides and with the machine's seams.
  static std::shared_ptr<Engine> start_with_managed_account(boost::asio::any_io_executor executor,
                                                            const std::filesystem::path& data_dir,
                                                            zc_core::config::Config config,
                                                            std::optional<AccountAsr> account);

  // Validates the settings (their message, with nothing created), creates the default
  // recordings folder, opens "zc.db" in the data folder, marks recordings a previous run left
  // active as stopped and removes their unfinished archive files (an interrupted recording whose
  // folder cannot be found is logged and skipped), and builds the router (over
  // `asr_override` or the settings' adapter while local_asr.online holds), the language-model
  // client (`llm_override` or the settings'), the event channel and the scheduler. Requests and
  // tasks run on `executor`. Blocking. Throws the first failure.
  static std::shared_ptr<Engine> start_configured(
      boost::asio::any_io_executor executor, const std::filesystem::path& data_dir,
      zc_core::config::Config config, zc_asr::AsrAdapterPtr asr_override,
      std::shared_ptr<zc_insight::llm::Llm> llm_override, std::optional<AccountAsr> account,
      EngineOptions options = {});

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // ---- settings ----

  // A copy of the settings in force.
  zc_core::config::Config config() const;
  // The language-model client in force, or null.
  std::shared_ptr<zc_insight::llm::Llm> llm() const;
  zc_core::config::VadConfig vad_config() const;
  // Whether today's model spending has reached a positive daily cap (a store error counts as
  // nothing spent).
  bool over_budget() const;
  // The one path of every settings change: applies `change` to a copy, saves it (validating),
  // rebuilds the online transcription adapter and the language-model client when what they
  // depend on changed, replaces the settings and wakes the retry loop; returns the new settings.
  // A failure (a custom loopback endpoint that cannot be built, validation, the file) changes
  // nothing. Blocking.
  zc_core::config::Config update_config(const SettingsChange& change);

  // ---- recordings folder (blocking) ----

  // The archive folder of a recording: "invalid session id", the store's error for an unknown
  // recording, "The recording folder must be an absolute path" for a relative stored root.
  std::filesystem::path session_dir(const std::string& id) const;
  storage::RecordingStorage recording_storage() const;
  // Validates and stores a new recordings folder (none: the default). Errors: "Recording folder
  // is unavailable: {}", "The path is not valid UTF-8", "less than 256 MB of free disk space",
  // "Cannot write to the recording folder: {}", or the settings update's.
  storage::RecordingStorage set_recordings_dir(const std::optional<std::string>& folder);
  // check_recording_folder with this engine's free-space probe.
  std::optional<std::string> check_recording_folder(const std::filesystem::path& folder) const;

  // ---- local transcription models ----

  // Stores the switches and the model choice (with online transcription off, local transcription
  // is always on) and schedules preparation when the switch or the model changed, when the
  // switch disagrees with whether a model is loaded, or when `retry` is set and nothing is being
  // prepared. A failed settings update is thrown and schedules nothing. Blocking.
  void set_local_asr(bool online, bool enabled, local_asr::Model model, bool retry);
  // Where local transcription stands; quick enough to poll.
  local_asr::LocalAsrStatus local_asr_status() const;
  // Schedules preparation from the settings in force; the engine's start calls it once.
  void prepare_local_asr();
  // The folder of the local models: "models/asr" in the data folder.
  std::filesystem::path local_models_dir() const;

  // ---- status, events, reads ----

  Status status() const;
  // Publishes an event; with no receiver it is dropped. Never fails, never waits.
  void emit(zc_core::EngineEvent event) const;
  // A receiver of every event sent from now on.
  zc_runtime::BroadcastReceiver<zc_core::EngineEvent> subscribe() const;
  // Newest first, at most 200. Store errors pass through.
  std::vector<zc_store::SessionRow> sessions(bool active_only) const;
  // The recording list: each row's JSON with "asr" (its transcription health) and, for a running
  // recording, "auto_stop" and (with an application capture) "muted"; keys in ascending order.
  std::vector<nlohmann::json> sessions_json_with_limit(bool active_only, std::int64_t limit) const;
  std::vector<nlohmann::json> sessions_json(bool active_only) const;
  std::vector<zc_core::TranscriptEvent> transcript(const std::string& id) const;
  std::vector<zc_core::Insight> insights(const std::string& id) const;
  // Chunks of the recording still queued for transcription.
  std::uint64_t backlog(const std::string& id) const;
  retry::AsrHealth asr_health(const std::string& id) const;
  // The archived audio of [start_ms, end_ms) as a WAV image in the recording's format. Errors:
  // "Invalid audio selection", "no session {}", "no audio detected", "This selection is too long
  // for a WAV file (over 4 GiB)" (before anything is decoded), the archive reader's, "No archived
  // audio in this selection". Blocking.
  std::vector<std::uint8_t> audio_wav_range(const std::string& id, std::int64_t start_ms,
                                            std::optional<std::int64_t> end_ms) const;
  std::vector<std::uint8_t> audio_wav(const std::string& id) const;
  // The audio of a paused running recording so far, as WAV. Errors: "session {} is not active",
  // "Could not review this recording: {}" when the request cannot be queued, "Pause this
  // recording to review its audio", "Recording has ended", "No audio recorded yet".
  boost::asio::awaitable<std::vector<std::uint8_t>> paused_audio_wav(const std::string& id);

  // ---- the map of running recordings ----

  // The running recording's handle, or "session {} is not active".
  std::shared_ptr<session::SessionHandle> handle(const std::string& id) const;
  bool is_active(const std::string& id) const;
  // Puts a spawned recording into the map.
  void register_session(std::shared_ptr<session::SessionHandle> handle);
  // Takes a recording out of the map; called by its session task when it ends.
  void forget(const std::string& id);
  std::size_t active_count() const;
  // Removes the recording's archive folder, then its rows, then its speaker state. Errors:
  // session_dir's, "Could not remove recording audio: {}", "Recording folder is unavailable: {}"
  // (its folder and the recordings root gone while segments are listed), the store's. Blocking.
  void remove_session_data(const std::string& id);
  // Stores a context edit of the recording and announces its revision.
  zc_core::context::ContextPhase commit_recording_context(const std::string& id,
                                                          zc_core::context::ContextPhase phase,
                                                          const zc_core::context::ContextPhase& base,
                                                          std::uint64_t expected_revision,
                                                          bool append);

  // ---- speakers ----

  // The end-of-recording clustering; nothing to do without a speaker model. Blocking.
  void finish_speakers(const std::string& id);
  // Drops the recording's live speakers (the store keeps its speaker rows).
  void forget_session_voices(const std::string& id);

  // The speaker-embedding model in use; null while none is loaded.
  std::shared_ptr<zc_speaker::Embedder> embedder() const;
  void set_embedder(std::shared_ptr<zc_speaker::Embedder> model);
  // The recording's speakers as the user sees them: its live clusters while it has them, else
  // its stored speakers. Never fails (an unreadable store shows none). Blocking.
  std::vector<zc_core::SpeakerView> speakers(const std::string& id);
  // Sends "speakers" with speakers(id). Blocking.
  void emit_speakers(const std::string& id);

  // ---- voice enrolment (blocking; speakers/enroll.cpp) ----
  // Each returns the enrolled profile's row or throws zc_core::Error with the user's message.

  // Makes a voice (`name`, when `profile_id` is none) or adds a sample to `profile_id` (`replace`
  // first drops its samples and clips) from the 16 kHz speech, whose first 20 s must hold at
  // least two seconds of one speaker's speech in chunks of a second or more. Without a source
  // the audio is kept as the sample's clip file. Errors, in the order checked: "Voice recognition
  // model is unavailable", "Record at least two seconds of clear speech", the model's, "Choose a
  // sample with only one speaker", clean_name's, the store's ("No such voice", "Enter a name",
  // "That voice name is already in use"), the clip file's. Nothing is kept when it fails.
  zc_store::voices::VoiceProfileRow enroll(
      std::span<const float> samples, const std::optional<std::string>& name,
      const std::optional<std::string>& profile_id, bool replace,
      const std::optional<speakers::enrollment::EnrollSource>& source);
  // enroll of a WAV image: "Voice sample is too large" beyond 2 MiB, the WAV decoder's errors.
  zc_store::voices::VoiceProfileRow enroll_voice_wav(std::span<const std::uint8_t> wav,
                                                     const std::optional<std::string>& name,
                                                     const std::optional<std::string>& profile_id,
                                                     bool replace);
  // enroll of an audio file's first 20 s (speakers::enrollment::decode_voice_file's errors).
  zc_store::voices::VoiceProfileRow enroll_voice_file(std::string_view path,
                                                      const std::optional<std::string>& name,
                                                      const std::optional<std::string>& profile_id,
                                                      bool replace);
  // enroll of the speaker's longest utterance in the recording (its first 20 s), which is then
  // assigned to the voice. "No recorded sample for this speaker", the transcript's and the
  // archive's errors; when only the assignment fails the enrolment stays and its error is thrown.
  zc_store::voices::VoiceProfileRow enroll_voice_speaker(
      const std::string& id, std::int64_t idx, const std::optional<std::string>& name,
      const std::optional<std::string>& profile_id, bool replace);

  // ---- voice-sample capture (speakers/voice_capture.cpp) ----

  // Records `seconds` (3..20) of the microphone (the default input without an id) and returns
  // them as a 16 kHz 16-bit mono WAV image. One capture at a time. Errors: "Capture between 3 and
  // 20 seconds", "A voice sample is already recording", the microphone's start error, "Voice
  // sample capture cancelled", "Timed out waiting for microphone audio" (nothing complete within
  // seconds + 10 s), "Microphone capture ended", a capture error event's message.
  boost::asio::awaitable<std::vector<std::uint8_t>> capture_voice_sample(
      std::optional<std::string> microphone, std::uint32_t seconds);
  // The running capture's progress; none when no capture runs.
  std::optional<speakers::enrollment::VoiceCaptureProgress> voice_capture_status();
  // Tells the running capture to stop; false when none runs.
  bool cancel_voice_capture();

  // ---- voice clips (blocking; speakers/clips.cpp) ----

  // <data folder>/voices/clips/<id>.flac; "Invalid voice sample ID" unless the id is 1..64 ASCII
  // letters or digits.
  std::filesystem::path clip_path(const std::string& clip_id) const;
  // Writes the 16 kHz samples as the clip's FLAC file, through a flushed temporary file renamed
  // into place. The file system's or encoder's error; no temporary file is left behind.
  void save_voice_clip(const std::string& clip_id, std::span<const float> samples) const;
  // The clip's 16 kHz samples: its file, or its range of the recording's archive. "Missing source
  // recording" for a range without a recording; decoding errors pass through.
  std::vector<float> read_voice_clip(const zc_store::voices::VoiceClip& clip) const;
  // Removes the files of the local clips; invalid ids are skipped, failures only logged.
  void clean_local_clips(const std::vector<zc_store::voices::VoiceClip>& clips) const;
  // The voice's clips, newest first, after giving its samples from recordings without a clip one.
  std::vector<zc_store::voices::VoiceClip> voice_samples(const std::string& profile_id);
  // The clip as a WAV image for playback: from `snapshot` (the running recording's audio) when
  // given, else from read_voice_clip; "No audio recorded yet" when it holds nothing.
  std::vector<std::uint8_t> voice_sample_audio(
      const zc_store::voices::VoiceClip& clip,
      const std::optional<session::PausedAudio>& snapshot) const;

  // ---- naming and voice edits (blocking; speakers/naming.cpp, speakers/voice_edits.cpp) ----
  // Each takes voice_lock for its whole run (the _locked variants expect it held) and ends with
  // "speakers" events for the recordings it changed.

  // Links speaker `idx` of the recording to the voice called `name` (renaming or merging the
  // automatic voice it had, creating the voice when needed), learns its voice and pins its
  // transcript to it; without a name the speaker is unlinked. Returns the recording's speakers.
  // "No speaker {idx} in this recording", clean_name's and the store's errors.
  std::vector<zc_core::SpeakerView> name_speaker(const std::string& id, std::int64_t idx,
                                                 const std::optional<std::string>& name);
  std::vector<zc_core::SpeakerView> name_speaker_locked(const std::string& id, std::int64_t idx,
                                                        const std::optional<std::string>& name);
  // "Another voice is already called “{name}”", "No such voice", clean_name's errors.
  zc_store::voices::VoiceProfileRow rename_voice(const std::string& profile_id,
                                                 const std::string& name);
  zc_store::voices::VoiceProfileRow rename_voice_locked(const std::string& profile_id,
                                                        const std::string& name);
  // Deletes the voice with its samples, clips and clip files; its speakers are matched again.
  // "No such voice".
  void delete_voice(const std::string& profile_id);
  // Folds `absorbed` into `keep`. "No such voice", "Choose two different voices".
  void merge_voices(const std::string& keep, const std::string& absorbed);
  // Assigns [start_ms, end_ms) of the recording to the voice (none: to no voice). "Invalid
  // speaker range", "No such recording", "No such voice".
  std::vector<zc_core::SpeakerView> set_speaker_override(const std::string& id,
                                                         std::int64_t start_ms,
                                                         std::int64_t end_ms,
                                                         const std::optional<std::string>& voice);
  // Renames a running recording's speaker: its enrolled voice when it has one, else as
  // name_speaker. "This recording is no longer active", "No speaker {idx} in this recording".
  std::vector<zc_core::SpeakerView> edit_live_speaker(const std::string& id, std::int64_t idx,
                                                      const std::string& name);
  // Deletes the voice samples taken from the recording, then its data and archive.
  void discard_recording_with_voices(const std::string& id);

  // ---- speaker-model updates ----

  // The applied update as the store records it; none when none is. Throws the store's error, or
  // the manifest's parse or validation error. Blocking.
  std::optional<speakers::updates::VoiceModelUpdate> active_voice_update() const;
  // Asks the service for a newer speaker model (at most one listing request in 6 hours per run,
  // one check at a time) and downloads the offer into the update cache. `model_in_use` is the
  // embedding model the engine works with (none while voiceprints are off or no model is
  // loaded: then the result is none at once). The result is the offered update when it was
  // downloaded or found in the cache (it is then pending), else a copy of the pending update.
  // Throws "Voice model listing requires HTTPS", "Voice model listing is too large", "No usable
  // voice model mirror", the last mirror's download error, and the HTTP, JSON, validation and
  // file errors as they are; a failure leaves the pending update as it was.
  boost::asio::awaitable<std::optional<speakers::updates::VoiceModelUpdate>>
  check_voice_model_update(std::shared_ptr<const zc_speaker::Embedder> model_in_use);
  // A copy of the pending update, or none.
  std::optional<speakers::updates::VoiceModelUpdate> pending_voice_model_update() const;

  // ---- parts ----

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::shared_ptr<zc_store::Store>& store() const { return store_; }
  const std::shared_ptr<zc_asr::Scheduler>& scheduler() const { return scheduler_; }
  const std::shared_ptr<zc_asr::routing::RoutingAsr>& router() const { return asr_; }
  const std::shared_ptr<CaptureLayer>& capture() const { return capture_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }
  speakers::Voices& voices() { return voices_; }
  // Woken by every settings change; the retry loop waits on it.
  const std::shared_ptr<zc_runtime::Notify>& retry_wake() const { return retry_wake_; }

 private:
  struct Private {};

 public:
  Engine(Private, boost::asio::any_io_executor executor, std::filesystem::path data_dir,
         std::shared_ptr<zc_store::Store> store, zc_core::config::Config config,
         std::shared_ptr<zc_asr::routing::RoutingAsr> asr, std::optional<AccountAsr> account,
         std::shared_ptr<zc_insight::llm::Llm> llm, EngineOptions options);

 private:
  std::filesystem::path default_recordings_dir() const;
  // With `local_asr_mu_` held: aborts any running preparation and starts what `section` asks.
  void schedule_local_asr(local_asr::LocalAsr& state,
                          const zc_core::config::LocalAsrConfig& section);
  const local_asr::ModelTable& local_models() const;
  friend struct LocalAsrTask;

  boost::asio::any_io_executor executor_;
  const std::filesystem::path data_dir_;
  const std::shared_ptr<zc_store::Store> store_;
  mutable std::shared_mutex config_mu_;
  zc_core::config::Config config_;
  std::shared_ptr<zc_asr::Scheduler> scheduler_;
  const std::shared_ptr<zc_asr::routing::RoutingAsr> asr_;
  const std::optional<AccountAsr> account_;
  mutable std::shared_mutex llm_mu_;
  std::shared_ptr<zc_insight::llm::Llm> llm_;
  mutable zc_runtime::BroadcastSender<zc_core::EngineEvent> events_{kEventCapacity};
  mutable std::mutex sessions_mu_;
  std::map<std::string, std::shared_ptr<session::SessionHandle>, std::less<>> sessions_;
  const std::shared_ptr<zc_runtime::Notify> retry_wake_;
  speakers::Voices voices_;
  speakers::enrollment::VoiceCaptureSlot voice_capture_;
  // The time of this run's last speaker-model listing request; the mutex is held for a whole
  // check, across its network and file waits.
  struct UpdateCheck {
    zc_runtime::AsyncMutex mu;
    std::optional<std::chrono::steady_clock::time_point> last;
  };
  UpdateCheck voice_update_checked_;
  std::shared_ptr<CaptureLayer> capture_;
  FreeSpaceProbe free_space_;
  EngineOptions options_;
  // Last, so that it goes first: dropping the state aborts a running preparation. Taken before
  // the settings lock.
  mutable std::mutex local_asr_mu_;
  local_asr::LocalAsr local_asr_;
};

}  // namespace zc_engine
