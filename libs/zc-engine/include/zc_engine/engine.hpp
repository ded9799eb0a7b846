#pragma once
// zc_engine::Engine: the centre of the desktop program. One object, started once and shared by
// reference count, that owns the settings, the recording store, the transcription router and
// scheduler, the language-model client, the engine-event channel and the map of running
// recordings. Thread-safe: every operation may be called from any thread; the ones that touch
// files or the database block and belong on the blocking pool, those returning awaitables run on
// the runtime.
#include <atomic>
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
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zc_asr/routing_asr.hpp"
#include "zc_asr/scheduler.hpp"
#include "zc_core/config/config.hpp"
#include "zc_core/context.hpp"
#include "zc_core/engine_event.hpp"
#include "zc_core/sources.hpp"
#include "zc_core/transcript.hpp"
#include "zc_engine/adapters.hpp"
#include "zc_engine/asr_health.hpp"
#include "zc_engine/bridge_layer.hpp"
#include "zc_engine/engine_options.hpp"
#include "zc_engine/export/export.hpp"
#include "zc_engine/realtime/relay.hpp"
#include "zc_engine/local_asr.hpp"
#include "zc_engine/speakers.hpp"
#include "zc_engine/start_options.hpp"
#include "zc_engine/status.hpp"
#include "zc_engine/storage.hpp"
#include "zc_insight/llm/llm.hpp"
#include "zc_insight/missed.hpp"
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

  // The recording as a document (0 Markdown, 1 SRT, 2 WebVTT, 3 JSON): exports::export_recording.
  // Blocking.
  exports::ExportResult export_recording(const std::string& id, int format) const;

  // ---- voice assistant (one relay at a time) ----

  // Opens a relay over two live recordings (audio and context from `primary`, context from
  // `secondary`) to the built-in service; returns the relay id. Answers go to `sink`. Errors:
  // "Choose two different live recordings", "Both recordings must use live summary", the store's
  // and handle()'s, "Daily model spending limit reached", "Set an OpenAI Realtime API key in
  // Settings", "Invalid Realtime model name", the address's, "Invalid Realtime API key", "A voice
  // session is already active". Connection failures arrive later as the "closed" event.
  std::string start_realtime(const std::string& primary, const std::string& secondary,
                             realtime::VoiceSink sink);
  // start_realtime against another wss:// endpoint (trusting EngineOptions::realtime_ca_file when
  // set). Internal: for tests; no command or API route may reach it.
  std::string start_realtime_at(const std::string& endpoint, const std::string& primary,
                                const std::string& secondary, realtime::VoiceSink sink);
  // Queues a typed question. Errors: "Voice questions are limited to 1000 characters", "The voice
  // session has closed", "Wait for the current response".
  void ask_realtime(const std::string& relay_id, const std::string& question);
  // Ends the relay with that id without a "closed" event; nothing for another id. Never fails.
  void stop_realtime(const std::string& relay_id);
  // Offers one 16 kHz block of a recording to the relay: queued only for the live relay's primary
  // recording and while its queue has room, else dropped. Never waits; any thread.
  void realtime_audio(const std::string& recording_id, std::span<const float> samples);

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

  // ---- browser tabs (the ingest channel's calls) ----

  // One tab-audio frame of a running recording (SessionHandle::ingest): returns the sequence
  // number to acknowledge. Errors "session {} is not active", "Recording has ended".
  std::uint32_t ingest_tab_frame(const std::string& id, std::uint32_t seq,
                                 std::span<const std::int16_t> samples, double wall_ms);
  // The next frame number the recording expects, 0 before its first frame.
  std::uint32_t tab_next_seq(const std::string& id) const;
  // Queues a page caption shown at the page's wall time `wall_ms`. Dropped while the recording
  // waits for its first audio, is paused or finishing, and when blank; the text is trimmed and
  // cut to 2000 characters, the duration made whole and at least 1 ms. Errors "session {} is not
  // active", "session busy: {}".
  void caption(const std::string& id, std::string_view text, const zc_core::CaptionSource& source,
               double wall_ms, double duration_ms);
  // Queues whether captions are showing (never while paused) and whether the page's text mode is
  // "captions". Dropped while waiting for the first audio or finishing. Errors as caption.
  void caption_state(const std::string& id, bool active,
                     std::optional<zc_core::CaptionSource> source,
                     const std::optional<std::string>& policy);
  // Stores the page's media position at `wall_ms` and, with a video key, the key on the source.
  // Dropped while waiting for the first audio, paused or finishing. Errors "session {} is not
  // active", the store's. Blocking.
  void media_mark(const std::string& id, std::optional<std::int64_t> media_ms, bool paused,
                  bool live, const std::optional<std::string>& video_key, double wall_ms,
                  double rate);
  // A new page title (an empty one is ignored) and address (with its video key when it has one)
  // for the recording's source; the recording need not run. Store errors pass through. Blocking.
  void navigation(const std::string& id, const std::optional<std::string>& url,
                  const std::optional<std::string>& title);

  // ---- context projects and a recording's context ----

  // Every project, by name then id.
  std::vector<zc_core::context::ContextProject> context_projects() const;
  // Checks the name (trimmed, 1 to 120 characters: "Enter a project name of up to 120
  // characters"), the prompt the override makes over the settings' (its validation message) and
  // the revision ("Context project changed. Reload and try again."; also for a new project sent
  // with one), drops repeated sources, scans the sources into documents and stores the project
  // under the next revision. Errors also "Context project not found", the scan's. Blocking.
  zc_core::context::ContextProject save_context_project(
      const zc_core::context::ContextProjectInput& input);
  void delete_context_project(const std::string& id);
  // The recording's phases; "Recording not found".
  std::vector<zc_core::context::ContextPhase> recording_context(const std::string& id) const;
  // The text preview of a project's document, or of a document offered by the recording's phase
  // of that revision. Errors "Document not found", the store's, the preview's. Blocking.
  std::string preview_context_document(const std::string& project_id,
                                       const std::string& document_id);
  std::string preview_recording_document(const std::string& id, std::int64_t revision,
                                         const std::string& document_id);
  // Hands a context edit to the running recording, which commits it no earlier than the audio it
  // has received. Errors "session {} is not active", "Recording has ended" (its queue refused
  // the edit), the commit's.
  boost::asio::awaitable<zc_core::context::ContextPhase> set_recording_context(
      const std::string& id, zc_core::context::ContextPhase phase,
      const zc_core::context::ContextPhase& base, std::uint64_t expected_revision);

  // ---- audio bridge (EngineOptions::bridge; without one there is no bridge) ----

  // Starts the bridge once per engine from the settings' routes and saved input; the default
  // input it saves from then on is kept in the settings. Never fails.
  void start_bridge();
  // Shuts the bridge down (it stays in place); nothing without one. Never fails.
  void stop_bridge();
  void set_bridge_guard(const std::filesystem::path& exe);
  // {"routes": the configured routes, "status": the bridge's, or one built from the machine
  // while no bridge runs, "max_routes": 8}; keys in ascending order.
  nlohmann::json bridge_state() const;
  // Listens to an enabled configured route. Errors "no audio bridge route {}", "The audio bridge
  // is not running", the bridge's.
  std::uint64_t bridge_listen(const std::string& route_id, PcmCallback listener);
  void bridge_unlisten(std::uint64_t listener_id);
  // Validates and saves the routes (the saved input untouched), hands them to a running bridge
  // and returns bridge_state. Errors: the validation's or the save's, with nothing changed.
  // Blocking.
  nlohmann::json save_bridge_routes(const std::vector<zc_core::config::BridgeRoute>& routes);

  // ---- speakers (without a speaker model) ----

  // The end-of-recording clustering; nothing to do without a speaker model. Blocking.
  void finish_speakers(const std::string& id);
  void forget_session_voices(const std::string& id);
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

  // ---- reports and what the user missed ----

  // Writes and publishes the final report of a recording (the insight engine's report pipeline)
  // with the call context (id, "final_report") and returns the usage of its model calls, none
  // when it made none. Reports of one recording run one after another in the order they asked;
  // those of different recordings run in parallel. Throws the pipeline's error unchanged (after
  // paid calls, a FailureWithUsage). Callers record the usage and announce the report.
  boost::asio::awaitable<std::optional<zc_insight::llm::Usage>> summarize_session(
      std::string id, std::shared_ptr<const zc_insight::llm::Llm> llm, std::string output_lang,
      std::string title);
  // Recordings whose report is being written or waited for.
  std::size_t report_lock_entries() const;

  // The points of the last `minutes` of a recording, from its live insights or, for a window of
  // 15 minutes or more that they cover poorly, from the model. A model path records one usage
  // entry, also when a later call fails. Throws the store's, the reference step's or the model's
  // error.
  boost::asio::awaitable<zc_insight::Missed> missed(std::string id, std::int64_t minutes);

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
  // The audio bridge: filled once, read without a lock.
  std::mutex bridge_start_mu_;
  std::atomic<std::shared_ptr<AudioBridge>> bridge_;
  // Per recording, the lock of its final report; the map's mutex is never held across a wait.
  mutable std::mutex report_locks_mu_;
  std::map<std::string, std::weak_ptr<zc_runtime::AsyncMutex>, std::less<>> report_locks_;
  // The voice-assistant relay slot; never held across a wait.
  mutable std::mutex realtime_mu_;
  std::unique_ptr<realtime::Connection> realtime_;
  // Last, so that it goes first: dropping the state aborts a running preparation. Taken before
  // the settings lock.
  mutable std::mutex local_asr_mu_;
  local_asr::LocalAsr local_asr_;
};

}  // namespace zc_engine
