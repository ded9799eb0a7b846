#pragma once
// RecorderThread: the thread that archives one recording ("zc-rec-" and the last 8 characters of
// its id). The session hands it audio blocks through an unbounded channel and never waits for
// the disk or the encoder; the thread writes 60-second FLAC segments, has each finished segment
// indexed, and answers snapshots of the audio so far. The handle is moved between tasks but used
// by one at a time; its sending functions may be called from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zc_engine/session/block_pool.hpp"
#include "zc_engine/session/messages.hpp"
#include "zc_recorder/segment_writer.hpp"
#include "zc_runtime/oneshot.hpp"

namespace zc_engine::session {

// Indexes a finished segment (the engine: Store::add_segment). A zc_core::Error it throws ends
// the thread with "Could not index saved audio"; any other exception counts as a crash.
using SegmentIndexer = std::function<void(const zc_recorder::SegmentInfo& segment)>;

// Receives a value when the thread ends with an error, and sees its sender dropped when the
// thread ends normally: either way a running session learns that archiving stopped.
using WriterStopped = zc_runtime::OneshotSender<bool>;

class RecorderThread {
 public:
  // The error of a thread that ended without one of its own (it crashed, or was never there).
  static constexpr const char* kStoppedUnexpectedly = "Audio archive writer stopped unexpectedly";

  // Starts the thread over `writer` (which it owns from now on). Throws zc_core::Error when the
  // thread cannot be started.
  // Each block, once copied into the archive, goes back to `blocks` when one is given.
  static RecorderThread start(const std::string& id, zc_recorder::SegmentWriter writer,
                              std::uint32_t rate, std::uint16_t bits, SegmentIndexer index,
                              WriterStopped stopped, std::shared_ptr<BlockPool> blocks = nullptr);

  RecorderThread(RecorderThread&&) noexcept;
  RecorderThread& operator=(RecorderThread&&) noexcept;
  RecorderThread(const RecorderThread&) = delete;
  RecorderThread& operator=(const RecorderThread&) = delete;
  // A thread still running is finished and joined here; its outcome is dropped.
  ~RecorderThread();

  // Queues a block for the archive; false (the block dropped) once the thread has ended.
  bool send_samples(std::vector<float> samples);
  // Wakes the thread for the blocks it was sent, which it otherwise takes in batches: the session
  // calls it whenever it runs out of work, so no block waits for more audio to arrive.
  void flush();
  // Queues a request for the audio so far; once the thread has ended the reply slot is dropped.
  void send_paused_audio(PausedAudioReply reply);

  // Tells the thread to write its last segment, joins it and returns normally when everything
  // was archived; else rethrows the error that ended it, or throws "Audio archive writer stopped
  // unexpectedly" when it crashed. Blocking; call it on the blocking pool. Once only.
  void finish();

  // The thread's name: "zc-rec-" and the last 8 characters of the recording id (the 15 bytes a
  // thread name may have).
  static std::string thread_name(const std::string& id);

  struct Shared;

 private:
  RecorderThread(std::shared_ptr<Shared> shared, std::thread thread)
      : shared_(std::move(shared)), thread_(std::move(thread)) {}
  void stop_and_join() noexcept;

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace zc_engine::session
