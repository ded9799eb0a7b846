#pragma once
// SessionTask: everything one running recording processes, owned by its session task on the
// runtime. Only that task touches it, so it needs no lock of its own.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zc_audio/dropout_detector.hpp"
#include "zc_audio/resampler.hpp"
#include "zc_engine/engine.hpp"
#include "zc_engine/session/handle.hpp"
#include "zc_engine/session/recorder_thread.hpp"
#include "zc_runtime/oneshot.hpp"
#include "zc_runtime/queue.hpp"

namespace zc_engine::session {

class SessionTask {
 public:
  SessionTask(std::shared_ptr<Engine> engine, std::string id, std::string title,
              zc_core::SummaryMode mode, RecorderThread recorder,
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

  // The status a running recording shows: "paused", "waiting" (waiting for audio, none yet) or
  // "capturing".
  std::string current_status() const;

 private:
  // Reacts to one message; returns the stop reason when it ends the loop.
  std::optional<std::string> on_message(SessionMsg message);
  // Ends the recording: closes its capture, archives what is still queued, stops the archive
  // writer and stores the final status.
  boost::asio::awaitable<void> finish(std::string reason,
                                      zc_runtime::QueueReceiver<SessionMsg>& queue);
  void emit_status(const std::string& status, std::optional<std::string> detail) const;

 public:
  std::optional<RecorderThread> recorder;
  const std::string id;
  const std::string title;
  zc_audio::StreamResampler resampler;
  std::deque<float> recent;       // 16 kHz audio since the last whole minute
  std::vector<float> level_buf;   // 16 kHz audio not yet measured
  std::vector<float> peaks;       // waveform peaks not yet sent
  zc_audio::DropoutDetector dropout{80000};
  const std::shared_ptr<Engine> engine;
  const std::shared_ptr<SessionHandle> handle;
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
