#pragma once
// SessionTask: everything one running recording processes, owned by its session task on the
// runtime. Only that task touches it, so it needs no lock of its own.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chunk_jobs.hpp"
#include "page_captions.hpp"
#include "zc_audio/dropout_detector.hpp"
#include "zc_audio/resampler.hpp"
#include "zc_engine/engine.hpp"
#include "zc_engine/session/handle.hpp"
#include "zc_engine/session/model_deadline.hpp"
#include "zc_engine/session/recorder_thread.hpp"
#include "zc_runtime/oneshot.hpp"
#include "zc_runtime/queue.hpp"
#include "zc_runtime/task.hpp"
#include "zc_vad/chunker.hpp"

namespace zc_engine::session {

// The share of [start_ms, end_ms) that the page-caption ranges cover; 0 for an empty range.
double caption_coverage(const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges,
                        std::int64_t start_ms, std::int64_t end_ms);
// Whether a chunk is covered enough by page captions to need no transcription.
bool covered_by_captions(const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges,
                         const zc_vad::SpeechChunk& chunk);

// The stop reason of a recording whose archive writer ended by itself; finishing replaces it by
// "storage_error: " and the writer's error.
inline constexpr const char* kWriterFailed = "storage_error";

class SessionTask {
 public:
  SessionTask(std::shared_ptr<Engine> engine, std::string id, std::string title,
              std::filesystem::path folder, zc_core::SummaryMode mode, RecorderThread recorder,
              std::shared_ptr<SessionHandle> handle, zc_audio::StreamResampler resampler);

  // The session loop: messages, the writer's stop signal and a one-second tick, until a stop;
  // then the finish step, the capture's release and the recording's removal from the map.
  static boost::asio::awaitable<void> run(std::unique_ptr<SessionTask> task,
                                          zc_runtime::QueueReceiver<SessionMsg> queue,
                                          zc_runtime::OneshotReceiver<bool> writer_stopped);

  // The audio step of one block (archive, 16 kHz copy, waveform, levels, silence measure).
  void on_audio(std::vector<float> block);
  // Backpressure, budget and backlog checks of a tick.
  void on_tick();
  // The automatic-stop reason due now, if any (announces and clears warnings).
  std::optional<std::string> auto_stop_due();
  void set_mode(zc_core::SummaryMode mode);
  void set_paused(bool paused);
  // Starts live transcription at the current position; with `backfill` what was recorded before
  // is transcribed too, at its true times.
  void start_live(bool backfill);
  // Removes the live chunker; the speech it held open goes to transcription in the live pass.
  void flush_chunker();
  // Hands a speech chunk to transcription, unless page captions already cover it. `corrected`:
  // its transcript replaces the current events of its range.
  void submit(const zc_vad::SpeechChunk& chunk, zc_asr::Pass pass, bool corrected);
  // Whether the page already transcribes the chunk: its captions are in force in captions mode,
  // or were showing over most of the chunk.
  bool page_transcribes(const zc_vad::SpeechChunk& chunk) const;
  // A page caption line, stored as a final transcript event of the "captions" pass (not while
  // paused, before the first audio of a waiting recording, or in "off" mode).
  void on_caption(const msg::CaptionLine& line);
  // The page's caption state: marks when captions show and announces a changed source or flag.
  void on_caption_state(const msg::CaptionChange& change);

  // The status a running recording shows: "paused", "waiting" (waiting for audio, none yet) or
  // "capturing".
  std::string current_status() const;

 private:
  // Reacts to one message; returns the stop reason when it ends the loop.
  std::optional<std::string> on_message(SessionMsg message);
  // Ends the recording: closes its capture, archives what is still queued, stops the archive
  // writer, transcribes what is outstanding and stores the final status; a "cancelled" stop
  // throws the recording away instead.
  boost::asio::awaitable<void> finish(std::string reason,
                                      zc_runtime::QueueReceiver<SessionMsg>& queue);
  boost::asio::awaitable<void> cancel();
  // The end-of-recording speaker step.
  boost::asio::awaitable<void> finish_speaker_step();
  // The model steps of finishing: the loop of an after-mode pass (caption events first), stale
  // insights demoted, the loop closed and awaited (abandoned once the finish's model limit has
  // passed), the final report with its usage and event, or its failure as a note.
  boost::asio::awaitable<void> start_after_insights();
  boost::asio::awaitable<void> demote_stale_insights();
  boost::asio::awaitable<void> end_insight_loop();
  boost::asio::awaitable<void> final_report();
  // Writes a status to the store; false (logged) when the store refuses it.
  bool store_status(const std::string& status, const std::optional<std::string>& detail);
  // Writes the final status, or keeps it in the status marker for the next start when the store
  // refuses it; the marker goes once the store has it.
  void store_final_status(const zc_store::KeptStatus& final_status);
  // The archive writer finished on the blocking pool; its error's message, if any.
  boost::asio::awaitable<std::optional<std::string>> close_archive();
  // The quick preview of the newest speech while live chunks are in work.
  void push_preview(const std::vector<float>& out);
  // Starts the live insight loop on a new batch queue, unless one runs; `first` is its first batch.
  void start_insight_loop(TranscriptBatch first = {});
  // Starts transcribing, on its own task, what was recorded before now.
  void start_backfill();
  void emit_status(const std::string& status, std::optional<std::string> detail) const;
  // Stores a gap of the recording (a refusal is ignored) and announces it.
  void record_gap(const msg::Gap& gap);

 public:
  std::optional<RecorderThread> recorder;
  const std::string id;
  const std::string title;
  const std::filesystem::path folder;  // the archive's, holding the status marker
  zc_audio::StreamResampler resampler;
  std::deque<float> recent;       // 16 kHz audio since the last whole minute
  std::vector<float> level_buf;   // 16 kHz audio not yet measured
  std::vector<float> peaks;       // waveform peaks not yet sent
  zc_audio::DropoutDetector dropout{80000};
  const std::shared_ptr<Engine> engine;
  const std::shared_ptr<SessionHandle> handle;
  const std::shared_ptr<ChunkJobs> jobs;
  std::optional<zc_vad::Chunker> chunker;          // live mode, not paused
  std::optional<zc_vad::Chunker> preview_chunker;  // while previews run
  zc_runtime::TaskHandle insight_task;             // once live mode has been entered
  // The limit of the finish's model calls, shared with the insight loop; started by the finish.
  const std::shared_ptr<ModelDeadline> model_deadline = std::make_shared<ModelDeadline>();
  CaptionRanges caption_ranges;  // page captions shown
  TextSourceState text_source;   // the caption source in force, as last announced
  bool captions_mode = false;    // the page's text mode is "captions"
  std::uint64_t samples_16k = 0;
  std::uint64_t samples_in = 0;
  std::uint64_t dropped_seen = 0;
  std::uint64_t peak_count = 0;
  std::int64_t silence_ms = 0;
  std::optional<std::string> auto_stop_warning;
  float peak = 0;
  bool paused = false;
  zc_core::SummaryMode mode;
};

}  // namespace zc_engine::session
