#pragma once
// zc_store::Store: the recording database zc.db (recordings, their audio index, transcripts,
// insights, reports, usage, failure queue, context) behind one SQLite connection.
// Thread-safe: every operation holds the store's one mutex for its whole run; share it as
// std::shared_ptr<Store>. Every operation throws SqliteError (SQLite's own message) on a failing
// statement unless it says otherwise; writes of several rows run in one transaction and leave the
// file unchanged when they fail.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zc_core/config/summary.hpp"
#include "zc_core/context.hpp"
#include "zc_core/transcript.hpp"
#include "zc_store/connection.hpp"
#include "zc_store/context.hpp"
#include "zc_store/failures.hpp"
#include "zc_store/report.hpp"
#include "zc_store/session_row.hpp"
#include "zc_store/timeline.hpp"
#include "zc_store/transcript_rows.hpp"
#include "zc_store/voices.hpp"

namespace zc_store {

// The six values of a new capture source.
struct NewSource {
  std::string kind;  // "chromium_tab", "mac_app" or "mic"
  std::string title;
  std::optional<std::string> app_bundle_id;
  std::optional<std::string> capture_source_id;
  std::optional<std::string> canonical_url;
  std::optional<std::string> video_key;
};

// A recording's final status as its finish gave it, kept outside the store while the store could
// not take it: "stopped" or "failed", with the failure text to store (none keeps the stored one).
struct KeptStatus {
  std::string status;
  std::optional<std::string> failure;
  bool operator==(const KeptStatus&) const = default;
};

class Store {
 public:
  // Opens or creates the database at `path` (creating missing folders), in WAL mode with foreign
  // keys enforced, creates what is missing of the schema and upgrades an older file in place (one
  // immediate transaction: fully upgraded or unchanged). Throws the failing step's error.
  static std::shared_ptr<Store> open(const std::string& path);
  // Opens an existing database read-only for a reader process (the MCP server): no schema, no
  // upgrade, no pragma. Writing operations fail with SQLite's read-only error; the failure queue
  // readers need the writer's temporary view and fail here. While no writer has the file open (no
  // "-wal" file beside it) the file is opened as immutable: nothing is created or changed on disk,
  // and a folder the reader may not write to is enough.
  static std::shared_ptr<Store> open_readonly(const std::string& path);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs `fn(Connection&)` under the store's lock and returns its result. For operations of this
  // library kept in other files (voices, speakers) and for composing several steps under one lock;
  // `fn` must not call another locking operation of the store.
  template <class Fn>
  decltype(auto) locked(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(*conn_);
  }

  // The recordings a previous run left active (a running recording's status, "processing"
  // included), oldest first. Reads only.
  std::vector<std::string> interrupted_sessions();
  // Stops every recording a previous run left active and returns their ids. A recording with an
  // entry in `kept` (its final status, given while the store could not take it) gets that status,
  // and its failure when one is kept; every other one "stopped" with the failure "app_restart"
  // unless one is set. The end time becomes now unless one is set. A kept status may be a running
  // one ("processing": the caller goes on with the recording); the next call takes it up again. One transaction: on failure
  // (a full disk) nothing changes and the next call does it all.
  std::vector<std::string> recover_on_start(const std::map<std::string, KeptStatus>& kept = {});

  // ---- sources and recordings ----

  // Returns the new source's id. An unknown kind fails on the table's CHECK.
  std::string create_source(const NewSource& source);
  // "stopped" and "failed" stamp the end time once; the failure code replaces the stored one when
  // given. Unknown ids are ignored (as by the four setters below).
  void set_status(const std::string& session_id, const std::string& status,
                  const std::optional<std::string>& failure);
  void set_summary_mode(const std::string& session_id, const std::string& mode);
  // Trims white space; an empty name stores none. Marks the name as the user's (name_auto 0).
  void set_name(const std::string& session_id, const std::optional<std::string>& name);
  void set_title(const std::string& session_id, const std::string& title);
  // Sets the URL and the video key of the recording's source, each only when given.
  void set_video(const std::string& session_id, const std::optional<std::string>& canonical_url,
                 const std::optional<std::string>& video_key);
  std::optional<SessionRow> session(const std::string& session_id);
  // Newest first, at most `limit`; `active_only` keeps the statuses of running recordings
  // ("processing" excluded).
  std::vector<SessionRow> sessions(bool active_only, std::int64_t limit);
  // The preset stored with the recording; the empty preset when none is stored or the recording
  // does not exist. Throws json::ReadError for a stored text that does not parse.
  zc_core::config::LiveSummary live_summary(const std::string& session_id);
  // The recordings folder of the recording's archive (none: the default folder). Throws
  // zc_core::Error "Recording not found" for an unknown recording.
  std::optional<std::string> session_archive_root(const std::string& session_id);
  // Deletes the recording with every row that belongs to it, and its source when no other
  // recording uses it; usage entries and voice samples are detached, not deleted. One transaction.
  void delete_session(const std::string& session_id);

  // ---- archive index, gaps, media marks, markers ----

  // Indexes (or re-indexes) an archived segment and raises the recording's audio_ms to its end.
  void add_segment(const std::string& session_id, std::int64_t seq, std::int64_t start_ms,
                   std::int64_t end_ms, const std::string& path, std::int64_t bytes,
                   const std::string& sha256);
  std::vector<Segment> segments(const std::string& session_id);
  // A second gap with the same start and cause is ignored.
  void add_gap(const std::string& session_id, std::int64_t start_ms, std::int64_t end_ms,
               const std::string& cause);
  std::vector<Gap> gaps(const std::string& session_id);
  void add_media_mark(const std::string& session_id, const MediaMark& mark);
  // The page's media position at recording time `at_ms`, from the last mark at or before it.
  std::optional<std::int64_t> media_time_at(const std::string& session_id, std::int64_t at_ms);
  std::string add_marker(const std::string& session_id, std::int64_t at_ms,
                         const std::optional<std::string>& label);
  std::vector<Marker> markers(const std::string& session_id);

  // ---- transcript ----

  // Appends one revision with its full-text entry (final and corrected events) and takes the event
  // it supersedes out of the full-text index. A duplicate id fails and stores nothing.
  void insert_transcript(const zc_core::TranscriptEvent& event, const std::string& pass);
  // The ids of the current live events (final or partial, not of the "after" pass, not superseded)
  // that overlap [start_ms, end_ms). Reads only: the events stay current and searchable until
  // their replacements are written; prefer replace_range, which does both at once.
  std::vector<std::string> supersede_range(const std::string& session_id, std::int64_t start_ms,
                                           std::int64_t end_ms);
  // Replaces the current live events overlapping [start_ms, end_ms) by `replacements`, in one
  // transaction: each replacement supersedes the old event at its position (the first one when
  // there are more replacements than old events), and every old event left over gets a
  // "retracted" revision, so no old text stays current next to its correction. The replacements
  // are stored as given apart from `supersedes`; returns them as stored, in order.
  std::vector<zc_core::TranscriptEvent> replace_range(
      const std::string& session_id, std::int64_t start_ms, std::int64_t end_ms,
      std::vector<zc_core::TranscriptEvent> replacements, const std::string& pass);
  // Deletes the transcript, insights, report, failure queue, speakers and voice turns of the
  // recording before it is transcribed again. One transaction.
  void clear_transcript(const std::string& session_id);
  // The current transcript: final and corrected events that no event of the recording supersedes,
  // by start then revision.
  std::vector<zc_core::TranscriptEvent> transcript(const std::string& session_id);
  static std::vector<zc_core::TranscriptEvent> transcript_locked(Connection& conn,
                                                                 const std::string& session_id);
  // How many events of the current transcript each speaker index has (speakers without any are
  // absent), counted in the database.
  std::map<std::int64_t, std::int64_t> speaker_stretches(const std::string& session_id);
  // The first `limit` events of the current transcript, in the same order; reads no further.
  std::vector<zc_core::TranscriptEvent> transcript_head(const std::string& session_id,
                                                        std::int64_t limit);
  // The events of the current transcript whose id is listed, in transcript order.
  std::vector<zc_core::TranscriptEvent> events_by_ids(const std::string& session_id,
                                                      const std::vector<std::string>& ids);
  // Searches the current transcripts: a trimmed query of 1-2 characters as a substring (LIKE), a
  // longer one as a phrase of the trigram full-text index. Ordered by recording id, then start.
  std::vector<SearchHit> search(std::string_view query,
                                const std::optional<std::string>& session_id, std::int64_t limit);

  // ---- insights and reports ----

  // Appends one insight revision; a duplicate id fails and stores nothing.
  void insert_insight(const zc_core::Insight& insight);
  static void insert_insight_locked(Connection& conn, const zc_core::Insight& insight);
  // The latest revision of every insight key, oldest first, without retracted ones unless asked;
  // for a recording with context phases only insights that belong to one of them.
  std::vector<zc_core::Insight> latest_insights(const std::string& session_id,
                                                bool include_retracted);
  std::optional<Report> report(const std::string& session_id);
  static void upsert_report_locked(Connection& conn, const std::string& session_id,
                                   const std::string& body, const zc_core::json::Value& sections,
                                   bool is_final, const std::optional<std::string>& model);

  // ---- usage ledger and failure queue ----

  void add_usage(const std::optional<std::string>& session_id, const std::string& provider,
                 const std::string& unit, double qty, double usd);
  // Total cost of the current UTC day. The writer's store keeps the day's total after its first
  // read and adds each add_usage of that day to it, so asking often costs nothing; rows put in
  // the ledger by other means are not seen until the day changes.
  double spent_today();
  // Records a failed range, or counts one more attempt of the same recording, start and pass
  // (its end only grows). The error is cut to 300 characters.
  void add_asr_failure(const std::string& session_id, std::int64_t start_ms, std::int64_t end_ms,
                       const std::string& pass, std::string_view error);
  void delete_asr_failure(const std::string& session_id, std::int64_t start_ms,
                          const std::string& pass);
  // Failure entries of existing recordings (one or all), oldest first. Entries of recordings for
  // which `skip` (when given) is true are left out before they are copied or checked against the
  // archive.
  std::vector<AsrFailure> failure_ranges(const std::optional<std::string>& session_id,
                                         bool archived_only,
                                         const std::function<bool(std::string_view)>& skip = {});
  std::vector<AsrFailure> archived_asr_failures(
      const std::optional<std::string>& session_id,
      const std::function<bool(std::string_view)>& skip = {});
  std::map<std::string, AsrFailureCounts> asr_recovery_summary(
      const std::optional<std::string>& session_id);

  // ---- context projects and phases ----

  // Throws zc_core::Error "Context project not found".
  zc_core::context::ContextProject context_project(const std::string& id);
  // Sorted by name, then id (raw bytes).
  std::vector<zc_core::context::ContextProject> context_projects();
  // With an expected revision, replaces the project only when its stored revision still matches
  // ("Context project changed. Reload and try again."); without one, inserts a new project.
  void save_context_project(const zc_core::context::ContextProject& project,
                            std::optional<std::int64_t> expected_revision);
  void delete_context_project(const std::string& id);
  // The phases in force: the stored ones, or the initial phase built from the recording's preset.
  // Throws zc_core::Error "Recording not found".
  std::vector<zc_core::context::ContextPhase> recording_context(const std::string& session_id);
  // Inserts a new recording (status "starting") with its first phase, in one transaction.
  std::string begin_context_session(const std::string& source_id, const std::string& summary_mode,
                                    std::uint32_t sample_rate, std::uint16_t bits_per_sample,
                                    const zc_core::config::LiveSummary& live_summary,
                                    const zc_core::context::ContextPhase& first_phase,
                                    const std::optional<std::string>& archive_root);
  // Stores an edited phase under an optimistic revision check and returns it with its new
  // revision. Errors "Recording not found", "Recording context changed. Reload and try again.".
  zc_core::context::ContextPhase commit_context_edit(const std::string& session_id,
                                                     zc_core::context::ContextPhase phase,
                                                     const zc_core::context::ContextPhase& base,
                                                     std::int64_t expected_revision,
                                                     bool use_latest);
  // The recording's context revision: its highest stored phase revision, 0 when it has no stored
  // phase (also for an unknown recording). The revision publish_context_report compares with.
  std::int64_t context_revision(const std::string& session_id);
  // latest_insights without retracted ones, keeping those that belong to `phase`.
  std::vector<zc_core::Insight> effective_insights(const std::string& session_id,
                                                   const zc_core::context::ContextPhase& phase);

  // ---- context-checked publishing and the document text cache ----

  // Stores the report only when the recording exists, its context revision equals
  // `expected_revision`, a final report is not replaced by a live one and `transcript` has the
  // current transcript's ids in order. Returns whether it was stored.
  bool publish_context_report(const std::string& session_id, std::int64_t expected_revision,
                              const std::vector<zc_core::TranscriptEvent>& transcript,
                              const std::string& body, const zc_core::json::Value& sections,
                              bool is_final, const std::optional<std::string>& model,
                              const std::optional<std::string>& name);
  // Stores the insights only when every source event is current and lies in a phase of revision
  // `expected_revision`. Returns whether they were stored.
  bool publish_context_insights(const std::string& session_id, std::int64_t expected_revision,
                                const std::vector<const zc_core::TranscriptEvent*>& sources,
                                const std::vector<zc_core::Insight>& insights);
  std::optional<std::string> context_document_text(const std::string& hash);
  // The first save of a hash wins; later saves change nothing.
  void save_context_document_text(const std::string& hash, const std::string& pages);

  // ---- voices and speakers (voices_*.cpp, speakers_*.cpp) ----

  // Voice profiles, samples and clips. Names given here are stored as given; the operations that
  // say so compare names case-insensitively (ASCII letters). Errors: "No such voice", "That voice
  // name is already in use", "Enter a name", "Choose two different voices"; zc_core::Error for a
  // damaged stored vector (its length not a multiple of 4 bytes).

  // Every profile with its counts, by name ignoring case.
  std::vector<voices::VoiceProfileRow> voice_profiles();
  std::optional<voices::VoiceProfileRow> voice_profile(const std::string& id);
  // A profile whose name equals `name` ignoring case and surrounding spaces (which one of several
  // is not defined).
  std::optional<std::string> voice_profile_by_name(const std::string& name);
  // The profile's automatic flag; false for an unknown id.
  bool is_automatic_voice(const std::string& id);
  // All samples of the embedding model, by profile id, then age.
  std::vector<voices::VoiceSampleRow> voice_samples(const std::string& model);
  // The profile's clips, most recently inserted first.
  std::vector<voices::VoiceClip> voice_clips(const std::string& profile_id);
  // The clips whose audio still lives in the recording's archive.
  std::vector<voices::VoiceClip> voice_clips_from_session(const std::string& session_id);
  // Returns the new profile's id; checks nothing.
  std::string create_voice_profile(const std::string& name);
  // Renames and marks the name as the user's; false for an unknown id.
  bool rename_voice_profile(const std::string& id, const std::string& name);
  // Deletes the profile with its samples, clips and range assignments and unlinks the speakers
  // recognised as it. False when there was no such profile. One transaction.
  bool delete_voice_profile(const std::string& id);
  // Moves every sample, clip, speaker, assignment and origin of `absorbed` to `keep` and deletes
  // `absorbed`. One transaction.
  void merge_voice_profiles(const std::string& keep, const std::string& absorbed);
  // Adds a pinned sample with its clip (sharing the clip's id) to the profile `profile_id`, or to a
  // new profile named `name`; `replace` first removes all the profile's samples and clips. Returns
  // the profile id. One transaction; never trims.
  std::string add_enrollment(const std::optional<std::string>& name,
                             const std::optional<std::string>& profile_id, const std::string& model,
                             std::span<const float> vector, const voices::VoiceClip& clip,
                             bool replace);
  // Adds a sample (replacing the profile's sample from the same recording) and trims the profile.
  // Returns the local-file clips that trimming left without a sample; the caller removes their
  // files. One transaction.
  std::vector<voices::VoiceClip> add_voice_sample(const std::string& profile_id,
                                                  const std::string& model,
                                                  std::span<const float> vector,
                                                  const std::optional<std::string>& session_id,
                                                  bool pinned);
  // Adds the turn as a sample with a clip of the recording, unless the profile already has a
  // sample from that recording (then none, nothing written); trims as add_voice_sample does.
  std::optional<std::vector<voices::VoiceClip>> add_recognized_voice_sample(
      const std::string& profile_id, const std::string& session_id, const voices::VoiceTurn& turn);
  // The automatic profile ("Voice N") learned from the speech at `start_ms` of the recording:
  // the existing one for that origin (empty when that profile was deleted since), else a new one
  // with its first sample and clip.
  std::string create_automatic_voice(const std::string& session_id, std::int64_t start_ms,
                                     const std::string& model, std::span<const float> vector,
                                     std::int64_t clip_start_ms, std::int64_t clip_end_ms);
  // Removes the profile's samples from the recording and the clips left without a sample.
  void remove_voice_samples(const std::string& profile_id, const std::string& session_id);
  // Removes every sample and clip taken from the recording, and the automatic profiles learned
  // from it that keep no sample and no speaker of another recording.
  void discard_voice_samples(const std::string& session_id);
  void delete_voice_clip(const std::string& id);
  // Marks the recording's archive clips as local files (after the caller copied their audio).
  void detach_voice_clips(const std::string& session_id);
  // Gives each sample of the recording that has no clip one cut from its speaker's longest final
  // utterance of at least 1 s, at most 20 s long.
  void recover_voice_clips(const std::string& session_id);

  // Recording speakers, turns and overrides.

  // The recording's speakers by index.
  std::vector<voices::SpeakerRow> session_speakers(const std::string& session_id);
  // Speakers of every recording summed with `model`, by recording id, then index.
  std::vector<voices::SpeakerRow> speakers_with_model(const std::string& model);
  // Every speaker of each recording that has a speaker summed with `model` (its speakers of other
  // models too), by recording id, then index.
  std::vector<voices::SpeakerRow> speakers_of_recordings_with_model(const std::string& model);
  // The recordings in which a speaker is linked to the profile (no defined order).
  std::vector<std::string> sessions_with_voice(const std::string& profile_id);
  // The recording's turn embeddings by start, then end.
  std::vector<voices::VoiceTurn> voice_turns(const std::string& session_id);
  // Inserts or replaces the speaker of that recording and index.
  void save_speaker(const voices::SpeakerRow& speaker);
  // save_speaker of each row, all in one transaction.
  void save_speakers(const std::vector<voices::SpeakerRow>& speakers);
  // Relabels the events of speaker `folded_idx` with `kept`'s index, deletes the folded speaker
  // and stores `kept` as given. One transaction.
  void merge_speaker(const voices::SpeakerRow& kept, std::int64_t folded_idx);
  // Replaces all speakers of the recording and sets the label of each listed event (none clears
  // it); unlisted events keep theirs. One transaction.
  void replace_diarization(
      const std::string& session_id, const std::vector<voices::SpeakerRow>& speakers,
      const std::vector<std::pair<std::string, std::optional<std::int64_t>>>& labels);
  // Numbers the speakers 1..n in order of first final speech (silent ones last) and relabels the
  // events; labels naming no speaker are cleared. Writes nothing when already in order.
  void renumber_speakers(const std::string& session_id);
  // Replaces the turns overlapping [start_ms, end_ms) by `turns`. Two turns with the same start
  // fail the whole call (SqliteError). One transaction.
  void save_voice_turns(const std::string& session_id, std::int64_t start_ms, std::int64_t end_ms,
                        const std::vector<voices::VoiceTurn>& turns);
  void clear_voice_turns(const std::string& session_id);
  // Assigns [start_ms, end_ms) of the recording to the profile (none: a speaker without a voice);
  // re-saving the same range makes it the newest. "No such voice" for an unknown profile.
  void set_speaker_override(const std::string& session_id, std::int64_t start_ms,
                            std::int64_t end_ms, const std::optional<std::string>& profile_id);
  // Applies the recording's assignments in the order they were saved (later ones win) to its
  // speakers and event labels. One transaction.
  void apply_speaker_overrides(const std::string& session_id);

  // Speaker-model switch.

  // The manifest of the speaker-embedding model in use; none when none is recorded.
  std::optional<std::string> active_voice_model();
  // Swaps in a new vector for every stored sample and records the manifest (none removes it), all
  // or nothing. "Some voice samples need to be recorded again" when the number of pairs differs
  // from the number of samples; "Voice samples changed while preparing the model" when a listed
  // sample no longer exists.
  void switch_voice_model(const std::optional<std::string>& manifest, const std::string& model,
                          const std::vector<std::pair<std::string, std::vector<float>>>& samples);

 private:
  Store(std::unique_ptr<Connection> conn, bool readonly)
      : conn_(std::move(conn)), readonly_(readonly) {}

  std::mutex mutex_;
  std::unique_ptr<Connection> conn_;
  const bool readonly_;
  std::optional<std::pair<std::string, double>> spent_today_;  // day, total
};

}  // namespace zc_store
