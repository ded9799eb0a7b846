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
#include "zc_core/speaker_view.hpp"
#include "zc_core/transcript.hpp"
#include "zc_engine/adapters.hpp"
#include "zc_engine/asr_health.hpp"
#include "zc_engine/bridge_layer.hpp"
#include "zc_engine/engine_end.hpp"
#include "zc_engine/engine_options.hpp"
#include "zc_engine/export/export.hpp"
#include "zc_engine/local_asr.hpp"
#include "zc_engine/realtime/relay.hpp"
#include "zc_engine/retry/retry.hpp"
#include "zc_engine/speakers.hpp"
#include "zc_engine/speakers/enrollment.hpp"
#include "zc_engine/speakers/voice_capture.hpp"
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
  // recordings folder (one that cannot be made is no failure of the start: the reason is logged,
  // reported by status() and refuses recordings that would go there), opens "zc.db" in the data
  // folder, rebuilds the unfinished archive files of
  // recordings a previous run left active and only then marks them stopped (an interrupted
  // recording whose folder cannot be found is logged and marked all the same; see
  // recover_interrupted), and builds the router (over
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

  // Never fails; quick enough to poll.
  Status status() const;
  // Publishes an event; with no receiver it is dropped. Never fails, never waits.
  void emit(zc_core::EngineEvent event) const;
  // A receiver of every event sent from now on.
  zc_runtime::BroadcastReceiver<zc_core::EngineEvent> subscribe() const;
  // Newest first, at most 200. Store errors pass through.
  std::vector<zc_store::SessionRow> sessions(bool active_only) const;
  // The recording list: each row's JSON with "asr" (its transcription health) and, for a running
  // recording, "auto_stop", "status_detail" (the detail of the status it last announced, null for
  // none) and (with an application capture) "muted"; keys in ascending order.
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
  // 256 MB of free disk space", the recordings folder's (for the default folder, which is made
  // when missing, "The recording folder {} cannot be created: {}"), the format's, the limits', "Chrome
  // capture uses 16 kHz, 16-bit PCM", the capture layer's, "too many active sessions (limit 16)",
  // "{title} is already being recorded", the store's; a failed spawn leaves the row "failed" with
  // the error. "could not start capture: {}" comes after the start: the recording then stops with
  // "capture_failed: {}". Blocking.
  StartResult start_session_opts(StartOptions options);
  // A read guard of the recording gate, or "Harkwell is installing an update". Never waits.
  RecordingGuard begin_recording();
  // The write guard while no recording runs and no voice sample is being captured, else none.
  // Never waits, never fails.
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
  // Takes up, in the background, what the stops of the recordings that the previous run left
  // unfinished would still have done (their transcription, speakers, insights and final report),
  // then ends each as stopped; see resume_processing. Only the first call does anything; the
  // start makes it itself unless EngineOptions::resume_on_start is false. Returns at once.
  void resume_interrupted();
  // Stops every recording whose capture is open with "app_exit" and returns once all captures
  // closed, at most 3 s later.
  boost::asio::awaitable<void> shutdown();
  // Whether every recording in the map has closed its audio archive (its last segment written):
  // what an exit waits for, after stopping them, so that no audio is lost.
  bool archives_closed() const;

  // The recording as a document (0 Markdown, 1 SRT, 2 WebVTT, 3 JSON): exports::export_recording.
  // Blocking.
  exports::ExportResult export_recording(const std::string& id, int format) const;

  // ---- voice assistant (one relay at a time) ----

  // Opens a relay over two live recordings (audio and context from `primary`, context from
  // `secondary`) to the built-in service, or EngineOptions::realtime_endpoint when set; returns
  // the relay id. Answers go to `sink`. Errors: "Choose two different live recordings", "Both
  // recordings must use live summary", the store's and handle()'s, "Daily model spending limit
  // reached", "Set an OpenAI Realtime API key in Settings", "Invalid Realtime model name", the
  // address's, "Invalid Realtime API key", "A voice session is already active". Connection
  // failures arrive later as the "closed" event.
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
  // Running and still capturing: in the map and not yet finishing (no stop has reached it).
  bool is_capturing(const std::string& id) const;
  // Sends a note about a recording: a "status" event with `detail` and the recording's status. A
  // running recording's note is SessionHandle::note, its status as last announced (the store may
  // have refused to take it), taken and sent in one step with its status changes; a recording
  // that has left the map carries its stored status. Nothing is sent for an unknown recording or
  // while the store cannot be read. A note of a failed request carries its `failure` kind
  // (zc_engine::failure_kind). Blocking.
  void note(const std::string& id, std::string detail,
            std::optional<std::string> failure = std::nullopt) const;
  // Keeps whether the latest summary round failed, for the status record.
  void set_llm_failed(bool failed) { llm_failed_.store(failed); }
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
  // A `wall_ms` that is not finite or reaches 2^53 in magnitude is no wall time: a frame with it
  // brings its audio without moving the recording's clock, a caption or mark with it is placed at
  // the current audio position.

  // One tab-audio frame of a running recording (SessionHandle::ingest): returns the sequence
  // number to acknowledge. Errors "session {} is not active", "Recording has ended".
  std::uint32_t ingest_tab_frame(const std::string& id, std::uint32_t seq,
                                 std::span<const std::int16_t> samples, double wall_ms);
  // The next frame number the recording expects, 0 before its first frame (an outage's silence
  // takes numbers too, so a sender that resumes from it adds no time twice).
  std::uint32_t tab_next_seq(const std::string& id) const;
  // The recording's ingest channels and its extension's control channel, as the local API sees
  // them (SessionHandle's feed): a channel opened, a channel ended (`stopped`: after the page's
  // stop), the extension's control channel gone, and a control channel reporting the recording
  // again. When the feed is away the recording shows "reconnecting" ("ingest_closed" or
  // "extension_gone") and runs on with silence until frames come again: then one gap of that
  // cause and "capturing". Error "session {} is not active".
  void tab_ingest_opened(const std::string& id);
  void tab_ingest_closed(const std::string& id, bool stopped);
  void tab_extension_lost(const std::string& id);
  void tab_extension_back(const std::string& id);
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

  // ---- speaker models ----

  // Remembers the application's own model folder (none forgets it), then prepare_voice_model.
  void prepare_voice_model_from(std::optional<std::filesystem::path> resource_dir);
  // Starts loading the speaker models in the background unless voiceprints are off, a model is
  // loaded or a preparation runs; returns at once. The outcome shows in voice_model(): "ready",
  // or "failed" with the error ("voice model download", "Voice model checksum did not match",
  // "voice model: ..."). A damaged default model in the data folder is downloaded once more. An
  // applied model update is loaded from the update cache; when it cannot be, the default model
  // takes its place and every voice sample is computed again with it. The update shipped in the
  // application's folder is then staged, and once ready the service is asked for a newer model.
  void prepare_voice_model();
  // Replaces the embedding model and empties the profile cache; a model sets the status "ready".
  void set_embedder(std::shared_ptr<zc_speaker::Embedder> embedder);
  // The current embedding model; null when none is loaded or voiceprints are off.
  std::shared_ptr<zc_speaker::Embedder> embedder();
  // The current segmentation model, or null.
  std::shared_ptr<zc_speaker::segment::Segmenter> voice_segmenter();
  // The model status (never fails); set_voice_status replaces the stored state.
  speakers::VoiceModelStatus voice_model();
  void set_voice_status(std::string state, std::optional<std::string> error);

  // ---- speakers ----

  // The voice profiles with samples of the embedding model, by profile id; cached until
  // forget_profiles. A failed read gives none. Blocking.
  speakers::ProfileList profiles(const std::string& model);
  void forget_profiles();
  // Drops the live speaker state of a recording.
  void forget_session_voices(const std::string& id);
  // The recording's speakers as shown: live ones while it runs, else the stored ones, with
  // suggested voices. Never fails. Blocking.
  std::vector<zc_core::SpeakerView> speakers(const std::string& id);
  // speakers() of each recording, in order, with the suggestions of all of them computed
  // together (one pass over the voices' samples per embedding model). Never fails. Blocking.
  std::vector<std::vector<zc_core::SpeakerView>> speakers_of(const std::vector<std::string>& ids);
  // Every enrolled voice with its counts, ordered by name without regard to case. Throws the
  // store's error. Blocking.
  std::vector<zc_store::voices::VoiceProfileRow> voices();
  // Sends "speakers" with speakers(id). Blocking.
  void emit_speakers(const std::string& id);
  // emit_speakers of each recording, in order, with the suggestions of all of them computed
  // together. Blocking.
  void emit_speakers(const std::vector<std::string>& ids);
  // Links every speaker of the current model to the voices again after they changed: live
  // clusters each on their own, a finished recording's automatic speakers together, one voice
  // per speaker. Sends "speakers" for each recording that changed. Blocking; the caller holds
  // voice_lock.
  void rematch_all();

  // Live labelling of one chunk on the blocking pool (see speakers::label). Never fails.
  std::vector<std::optional<std::int64_t>> label_segments(
      const std::string& id, std::span<const float> samples,
      const std::vector<zc_asr::AsrSegment>& segments, std::int64_t offset_ms, bool allow_auto);
  // Learns from a speaker's last turn of a chunk: an automatic voice for a frequent speaker no
  // voice names or suggests, or a new sample of its recognised voice. Returns whether the
  // cluster's link or its voice's samples changed; store errors pass through. Caller holds
  // voice_lock.
  bool learn_live_voice(const std::string& id, zc_speaker::cluster::Cluster& cluster,
                        std::int64_t first_ms, const zc_store::voices::VoiceTurn& turn,
                        const std::vector<zc_speaker::cluster::Profile>& profiles,
                        const zc_speaker::cluster::Thresholds& thresholds);

  // The end-of-recording clustering: all turns clustered again, matched one to one to the
  // voices, stored and renumbered; without turns the live speakers are finalised. Never fails;
  // always sends "speakers". Blocking.
  void finish_speakers(const std::string& id);
  // The re-clustering of finish_speakers over `turns`. Throws the first failure. Caller holds
  // voice_lock.
  void finish_diarization(const std::string& id,
                          const std::vector<zc_store::voices::VoiceTurn>& turns);
  // The recording's embedded speech turns of the current model: the stored ones, else computed
  // from the archive and stored. None without voiceprints, models or speech. Blocking.
  std::optional<std::vector<zc_store::voices::VoiceTurn>> settle_turns(const std::string& id);
  // Embeds the single-speaker ranges (sample positions of `samples`) of at least one second as
  // turns in recording time; the first embedding error is thrown.
  static std::vector<zc_store::voices::VoiceTurn> classify_turns(
      const zc_speaker::Embedder& embedder, std::span<const float> samples,
      std::int64_t chunk_start_ms, const std::vector<zc_speaker::segment::Range>& ranges);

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
  // 20 seconds", "A voice sample is already recording", "Harkwell is installing an update"
  // (begin_recording's), the microphone's start error, "Voice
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
  // The same against the engine's current embedding model (embedder()).
  boost::asio::awaitable<std::optional<speakers::updates::VoiceModelUpdate>>
  check_voice_model_update();
  // A copy of the pending update, or none.
  std::optional<speakers::updates::VoiceModelUpdate> pending_voice_model_update() const;
  // Makes the update shipped in the application's model folder ("mini.json" describing
  // "campplus-mini.onnx") pending, copying its model into the update cache unless a verified copy
  // is there. Stages nothing without "mini.json" or when the applied update's version is not
  // lower. Throws "Voice update manifest is too large", "Bundled voice update checksum did not
  // match", the manifest's parse and validation errors and the file errors; a failure leaves the
  // cache and the pending update as they were. Blocking.
  void stage_bundled_voice_update(const std::filesystem::path& folder);
  // Switches to the pending update: loads its verified cached model, computes every stored voice
  // sample again with it, stores the vectors with the update's manifest in one transaction, makes
  // it the embedding model and empties the pending slot. Returns voice_model(). Throws "Finish
  // active recordings before switching voice models" (checked before and again after computing),
  // "No prepared voice model update", the model loader's errors and rebuild_voice_samples'; a
  // failure changes nothing (clips cut anew from recordings stay). Takes voice_lock; holds the
  // map of recordings only for the store switch. Blocking.
  speakers::VoiceModelStatus apply_voice_model_update();
  // Computes every stored voice sample again with `model` from its clip and switches the store to
  // the new vectors and `manifest` (none removes the applied update's record), all or nothing.
  // Throws "Voice “{name}” needs to be recorded again" when a voice's clips do not match its
  // sample count, the clip and model errors, and the store's. Caller holds voice_lock. Blocking.
  void rebuild_voice_samples(const zc_speaker::Embedder& model,
                             const std::optional<speakers::updates::VoiceModelUpdate>& manifest);

  // ---- reports and what the user missed ----

  // Writes and publishes the final report of a recording (the insight engine's report pipeline)
  // with the call context (id, "final_report") and returns the usage of its model calls, none
  // when it made none. Reports of one recording run one after another in the order they asked;
  // those of different recordings run in parallel. Throws the pipeline's error unchanged (after
  // paid calls, a FailureWithUsage). Callers record the usage and announce the report.
  // `published` (optional, must outlive the call) tells whether the store took the report.
  boost::asio::awaitable<std::optional<zc_insight::llm::Usage>> summarize_session(
      std::string id, std::shared_ptr<const zc_insight::llm::Llm> llm, std::string output_lang,
      std::string title, bool* published = nullptr);
  // The final report of a finished recording made on request, without the daily spending cap.
  // Checks in this order: the row ("no session {id}", or the store's error), "End the recording
  // before generating a summary", the transcript ("Generate a transcript before generating a
  // summary"), "No summary provider API key is configured". A pipeline failure passes through
  // with nothing recorded or emitted; a report the store declined because the transcript or the
  // context changed meanwhile fails "Recording context changed. Reload and try again." with its
  // usage recorded and nothing emitted. On success records the usage (a failure to record is
  // logged) and emits the final "report" event.
  boost::asio::awaitable<void> generate_summary(std::string id);
  // Recordings whose report is being written or waited for.
  std::size_t report_lock_entries() const;

  // The points of the last `minutes` of a recording, from its live insights or, for a window of
  // 15 minutes or more that they cover poorly, from the model. A model path records one usage
  // entry, also when a later call fails. Throws the store's, the reference step's or the model's
  // error.
  boost::asio::awaitable<zc_insight::Missed> missed(std::string id, std::int64_t minutes);

  // ---- the models used directly, without a recording (direct_models.cpp) ----

  // Transcribes one 16 kHz clip through the router (not the recordings' scheduler) and records
  // one usage entry without a recording: the adapter's id, "minutes", samples / 16000 / 60, that
  // times the adapter's price (a failure to record is ignored). Throws the router's error
  // unchanged, with nothing recorded.
  boost::asio::awaitable<zc_asr::AsrOutput> transcribe_direct(std::vector<float> samples,
                                                              std::optional<std::string> lang);
  // One call of the language model in force, without the daily cap, recording one usage entry
  // without a recording ("{provider}:{model}", "tokens"; a failure to record is ignored). Throws
  // "no model provider with an API key is configured" without a client, else the client's error,
  // with nothing recorded.
  boost::asio::awaitable<zc_insight::llm::Answer> chat_direct(std::string system, std::string user,
                                                              std::uint32_t max_tokens);

  // ---- the engine's end ----

  // This engine's end: reached once the engine is destroyed, the tasks and threads it started
  // that may touch its data folder have finished and its store is closed (see end_engine).
  EngineEnd end() const { return EngineEnd(end_state_); }
  // A guard the end waits for; whatever may touch the data folder after the engine is gone (a
  // download that outlives its cancel) holds one until it is done.
  EndGuard end_guard() const { return end_guard_; }

  // ---- parts ----

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::shared_ptr<zc_store::Store>& store() const { return store_; }
  const std::shared_ptr<zc_asr::Scheduler>& scheduler() const { return scheduler_; }
  const std::shared_ptr<zc_asr::routing::RoutingAsr>& router() const { return asr_; }
  const std::shared_ptr<CaptureLayer>& capture() const { return capture_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }
  // The speaker state: models, caches, live speakers and the locks that guard them.
  speakers::Voices& voice_state() { return voices_; }
  const EngineOptions& options() const { return options_; }
  // Woken by every settings change; the retry loop waits on it.
  const std::shared_ptr<zc_runtime::Notify>& retry_wake() const { return retry_wake_; }

 private:
  struct Private {};

 public:
  Engine(Private, std::shared_ptr<detail::EndState> end, EndGuard end_guard,
         boost::asio::any_io_executor executor, std::filesystem::path data_dir,
         std::shared_ptr<zc_store::Store> store, zc_core::config::Config config,
         std::shared_ptr<zc_asr::routing::RoutingAsr> asr, std::optional<AccountAsr> account,
         std::shared_ptr<zc_insight::llm::Llm> llm, EngineOptions options);

 private:
  std::filesystem::path default_recordings_dir() const;
  // Creates the default recordings folder (with its parents) when it is missing. None when it is
  // there; else "The recording folder {} cannot be created: {}" (the folder, the system's reason),
  // which is also kept for status() until the folder is there. Blocking.
  std::optional<std::string> make_default_recordings_dir();
  // What status() reports of the recordings folder in force: the kept reason while the default
  // folder is in force and still missing, else none. Blocking (one look at the folder).
  std::optional<std::string> recordings_folder_error() const;
  // With `local_asr_mu_` held: aborts any running preparation and starts what `section` asks.
  void schedule_local_asr(local_asr::LocalAsr& state,
                          const zc_core::config::LocalAsrConfig& section);
  const local_asr::ModelTable& local_models() const;
  friend struct LocalAsrTask;
  // Voice samples taken from a recording about to be deleted lose their clips into its audio.
  void keep_voice_clips(const std::string& id);

  // First, so that the engine's own guard goes last, after every other member.
  const std::shared_ptr<detail::EndState> end_state_;
  const EndGuard end_guard_;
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
  // Why the default recordings folder could not be made at its last attempt; never held across
  // another lock.
  mutable std::mutex recordings_folder_mu_;
  std::optional<std::string> recordings_folder_problem_;
  // The audio bridge: filled once, read without a lock.
  std::mutex bridge_start_mu_;
  std::atomic<std::shared_ptr<AudioBridge>> bridge_;
  std::atomic<bool> llm_failed_{false};
  // Per recording, the lock of its final report; the map's mutex is never held across a wait.
  mutable std::mutex report_locks_mu_;
  std::map<std::string, std::weak_ptr<zc_runtime::AsyncMutex>, std::less<>> report_locks_;
  // The voice-assistant relay slot; never held across a wait.
  mutable std::mutex realtime_mu_;
  std::unique_ptr<realtime::Connection> realtime_;
  // The interrupted recordings the start left "processing", until resume_interrupted takes them.
  std::mutex resume_mu_;
  std::vector<std::string> to_resume_;
  // Last, so that it goes first: dropping the state aborts a running preparation. Taken before
  // the settings lock.
  mutable std::mutex local_asr_mu_;
  local_asr::LocalAsr local_asr_;
};

}  // namespace zc_engine
