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
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zc_asr/routing_asr.hpp"
#include "zc_asr/scheduler.hpp"
#include "zc_core/config/config.hpp"
#include "zc_core/engine_event.hpp"
#include "zc_core/transcript.hpp"
#include "zc_engine/adapters.hpp"
#include "zc_engine/asr_health.hpp"
#include "zc_engine/engine_options.hpp"
#include "zc_engine/local_asr.hpp"
#include "zc_engine/retry/retry.hpp"
#include "zc_engine/speakers.hpp"
#include "zc_engine/start_options.hpp"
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
  // Never fails: an unreadable failure queue reads as "ok".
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

  // ---- starting recordings ----

  // Held while a recording starts (read side) or an update installs (write side).
  using RecordingGuard = std::shared_lock<std::shared_mutex>;
  using UpdateGuard = std::unique_lock<std::shared_mutex>;

  // Checks that the recording may start, writes its source and recording rows, spawns its
  // session, announces its first status and attaches its capture. Errors, in the order checked:
  // "Harkwell is installing an update", "duplicate_browser_tabs: ..." (unless forced), "less than
  // 256 MB of free disk space", the recordings folder's, the format's, the limits', "Chrome
  // capture uses 16 kHz, 16-bit PCM", the capture layer's, "too many active sessions (limit 16)",
  // "{title} is already being recorded", the store's; a failed spawn leaves the row "failed" with
  // the error. "could not start capture: {}" comes after the start: the recording then stops with
  // "capture_failed: {}". Blocking.
  StartResult start_session_opts(StartOptions options);
  // A read guard of the recording gate, or "Harkwell is installing an update". Never waits.
  RecordingGuard begin_recording();
  // The write guard while no recording runs, else none. Never waits, never fails.
  std::optional<UpdateGuard> reserve_idle_recordings();
  // Ids of the running tab recordings in the browser.
  std::vector<std::string> tab_sessions_in_browser(const std::string& browser) const;
  // The audio applications with "capturing", "waiting_for_audio" and "tab_recording"; keys in
  // ascending order. The capture layer's error passes through.
  std::vector<nlohmann::json> list_apps();
  // The microphones as "id", "name", "is_default", "channel", "capturing", "waiting_for_audio".
  std::vector<nlohmann::json> list_microphones();

  // ---- controlling running recordings ----
  // Each fails with "session {} is not active" for a recording that is not in the map (except
  // set_mode and add_marker) and with "session busy: {}" when its queue refuses the request.
  // None waits for the session.

  // Queues a stop; the recording then finishes by itself.
  void stop_session(const std::string& id, const std::string& reason);
  // Queues a stop "cancelled": the recording is thrown away with its voice data.
  void cancel_session(const std::string& id);
  // "Recording is finishing" once the capture closed.
  void set_paused(const std::string& id, bool paused);
  // Stores the mode, then tells a running recording.
  void set_mode(const std::string& id, zc_core::SummaryMode mode);
  void set_auto_stop(const std::string& id, std::uint32_t silence_minutes,
                     std::uint32_t max_minutes);
  // "This source has no playback to mute" without an application capture.
  void set_mute_playback(const std::string& id, bool mute);
  // A marker at the audio received so far (a finished recording: its stored length).
  zc_store::Marker add_marker(const std::string& id, const std::optional<std::string>& label);
  // Deletes a finished recording with its audio. Errors: "stop the session before deleting it",
  // "no session {}", remove_session_data's. Blocking.
  void delete_session(const std::string& id);
  // Stops every recording whose capture is open with "app_exit" and returns once all captures
  // closed, at most 3 s later.
  boost::asio::awaitable<void> shutdown();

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

  // ---- speakers (without a speaker model) ----

  // The end-of-recording clustering; nothing to do without a speaker model. Blocking.
  void finish_speakers(const std::string& id);
  void forget_session_voices(const std::string& id);
  // Deletes the voice samples taken from the recording, then its data and archive.
  void discard_recording_with_voices(const std::string& id);

  // ---- transcription retry ----

  // Hands the recording's archived failed ranges to a forced retry pass and returns their number.
  // A finished recording without transcript and without failed ranges first gets one range "queued
  // by retry" per speech chunk of its archive. Errors: "no session {}", the store's. Blocking.
  std::size_t retry_asr(const std::string& id);
  // Throws away the transcript of a finished recording (insights, report, failed ranges and
  // speakers with it), queues every speech chunk of its archive for transcription and starts a
  // retry pass; returns the number of ranges queued. Errors, before anything changes: "End the
  // recording before transcribing it again", "no session {}", "This recording has no audio", the
  // archive reader's; after: the store's (what was done stays). Blocking.
  std::size_t transcribe_with_asr(const std::string& id);
  // Recordings whose retry runs now.
  retry::Retrying& retrying() { return retrying_; }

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
  // Voice samples taken from a recording about to be deleted lose their clips into its audio.
  void keep_voice_clips(const std::string& id);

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
  std::shared_mutex recording_gate_;
  mutable std::mutex sessions_mu_;
  std::map<std::string, std::shared_ptr<session::SessionHandle>, std::less<>> sessions_;
  const std::shared_ptr<zc_runtime::Notify> retry_wake_;
  retry::Retrying retrying_;
  speakers::Voices voices_;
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
