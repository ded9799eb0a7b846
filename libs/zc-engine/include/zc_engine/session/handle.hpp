#pragma once
// SessionHandle: a running recording as the rest of the system sees it, from its spawn until its
// session task has finished. Producers (capture threads, the tab ingest, commands) reach the
// recording only through it and never wait for the session: audio and control messages are
// offered to its queue without blocking, refused audio is counted, refused control messages fail
// with "session busy: {}". Shared by reference count; every operation is safe from any thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zc_core/config/config.hpp"
#include "zc_core/sources.hpp"
#include "zc_engine/session/block_pool.hpp"
#include "zc_engine/session/messages.hpp"
#include "zc_runtime/queue.hpp"

namespace zc_engine {
class CaptureLayer;
class Engine;
class RunningCapture;
}  // namespace zc_engine

namespace zc_engine::session {

// Local capture of a recording's source.
enum class CaptureKind : std::uint8_t { tab = 0, app = 1, mic = 2 };

// What a new recording's session is made of.
struct SessionSpec {
  std::string id;
  std::filesystem::path folder;  // its archive folder (created by the archive writer)
  CaptureKind capture_kind = CaptureKind::tab;
  std::string title;
  zc_core::SummaryMode mode = zc_core::SummaryMode::kOff;
  std::optional<std::string> source_key;         // application id or microphone id
  std::optional<std::string> browser_client_id;  // a tab's browser connection
  zc_core::RecordingFormat format;
  bool wait_for_audio = false;
  zc_core::config::AutoStop auto_stop;
};

// Audio the queue refused since the last look: how much, and where the producer stood when the
// first of it was refused.
struct Drops {
  std::uint64_t total = 0;         // samples refused since the recording started
  std::uint64_t first_at = 0;      // queued samples at the first refusal since the last look
};

class SessionHandle : public std::enable_shared_from_this<SessionHandle> {
 public:
  SessionHandle(const SessionSpec& spec, zc_runtime::QueueSender<SessionMsg> sender);
  SessionHandle(const SessionHandle&) = delete;
  SessionHandle& operator=(const SessionHandle&) = delete;
  ~SessionHandle();

  const std::string& id() const { return id_; }
  const std::optional<std::string>& source_key() const { return source_key_; }
  const std::optional<std::string>& browser_client_id() const { return browser_client_id_; }
  CaptureKind capture_kind() const { return capture_kind_; }
  bool wait_for_audio() const { return wait_for_audio_; }
  std::uint32_t rate() const { return rate_; }
  std::uint16_t bits() const { return bits_; }
  // Samples of audio blocks the queue accepted (at the recording's rate).
  std::uint64_t queued_samples() const { return queued_samples_.load(); }
  // Samples of audio blocks the queue refused.
  std::uint64_t dropped_samples() const { return dropped_samples_.load(); }
  // Sender wall-clock time (ms) of the latest tab frame that carried one, 0 for none, and the
  // recording position (ms) reached after it.
  std::int64_t tab_clock_ms() const { return tab_clock_ms_.load(); }
  std::int64_t tab_clock_pos_ms() const { return tab_clock_pos_ms_.load(); }
  // The next expected tab-frame sequence number once a first frame set it, else 0.
  std::uint32_t tab_next_seq() const { return next_seq_set_.load() ? next_seq_.load() : 0; }

  // Queues one block of samples at the recording's rate without waiting. Dropped while paused or
  // finishing; held back (at most the last 200 ms) while the recording waits for audio louder
  // than -55 dB; counted as dropped when the queue refuses it. Never fails.
  void push_audio(std::vector<float> block);
  // push_audio of a copy of `samples`, made in a recycled buffer: what capture threads call.
  void push_samples(std::span<const float> samples);
  // The buffers the archive writer hands back for push_samples.
  const std::shared_ptr<BlockPool>& blocks() const { return blocks_; }

  // One tab-audio frame: 16 kHz 16-bit samples with its sequence number and the sender's wall
  // clock (ms). Old or repeated frames are ignored; a jump forward is filled with silence (at most
  // 600 frames, and no more than the local time since the previous frame covers) and recorded as
  // a "ws_gap" gap. Returns the sequence number to acknowledge. Throws "Recording has ended" once
  // finishing. Frames from several channels at once are taken one whole frame at a time.
  // The first frame taken during an outage ends it: one gap with the outage's cause over the
  // silence filled for it (and over any jump of this frame), then a "capturing" status; the first
  // after a no-audio warning clears the warning with a "capturing" status.
  std::uint32_t ingest(std::uint32_t seq, std::span<const std::int16_t> samples, double sender_ms);

  // ---- a tab recording's feed: its ingest channels and its extension's control channel ----
  // Outages and warnings concern tab recordings only; for other recordings these do nothing.

  // An ingest channel of the recording opened, or ended (`stopped`: after the page's stop). When
  // the last open one ends without a stop, an outage begins: a "reconnecting" status with the
  // detail "ingest_closed", or "extension_gone" once the extension's control channel has gone
  // too; from then on the recording's time runs on with silence (fill_outage) until a frame is
  // taken again. Nothing once finishing.
  void ingest_opened();
  void ingest_closed(bool stopped);
  // The control channel of the extension that runs the recording ended: an outage
  // "extension_gone" begins at once when no ingest channel is open (an outage "ingest_closed"
  // under way takes that cause), else with the end of the last one.
  void extension_lost();
  // A control channel reports the recording again.
  void extension_back();
  // Whether an outage is under way.
  bool in_outage() const { return in_outage_.load(std::memory_order_acquire); }
  // Queues the silence of an outage due by `now`, in whole 100 ms frames (none while paused or
  // still waiting for the first audio). While no ingest channel is open each frame also takes a
  // sequence number, so that frames of the time the silence filled are late when they come; once
  // one is open the numbers stay where a resuming sender was told to start. The session loop
  // calls it.
  void fill_outage(std::chrono::steady_clock::time_point now);
  // True once when a tab recording has taken no frame for `limit` since its start, its last frame
  // or its resume (never while paused, finishing or in an outage); the next frame taken clears
  // the warning. The session task's tick calls it and announces the warning.
  bool tab_audio_overdue(std::chrono::steady_clock::time_point now,
                         std::chrono::milliseconds limit);
  // Whether any frame has reached the recording (late ones included).
  bool tab_frames_received() const;

  // The status last announced for the recording ("waiting" or "capturing" at first, then
  // "paused", "stopping", "processing", ...), whether or not the store took it: what notes about
  // the running recording carry. Any thread.
  std::string status() const;
  // The detail of that status; none when it had none.
  std::optional<std::string> status_detail() const;
  // Makes `status` with `detail` the recording's status and sends its "status" event on
  // `engine`'s channel, in one step with respect to note(). The session task calls it for every
  // status it announces.
  void announce(const Engine& engine, std::string status, std::optional<std::string> detail);
  // Sends a note about the recording (a failed transcription, a model error, a failed report): a
  // "status" event with `detail` and the status of this moment. Taken and sent in one step, so
  // that no observer sees a note carry a status older than one announced before it. The
  // recording's status and its detail stay as they are. Any thread.
  void note(const Engine& engine, std::string detail,
            std::optional<std::string> failure = std::nullopt) const;

  // True once the recording is finishing (its capture closed).
  bool capture_closed() const;
  // True once the archive writer has written its last segment and ended (or never ran).
  bool archive_closed() const { return archive_closed_.load(std::memory_order_acquire); }
  void mark_archive_closed() { archive_closed_.store(true, std::memory_order_release); }
  bool paused() const;
  // Queues a pause or resume (nothing when unchanged). Throws "Recording is finishing" once
  // finishing, or "session busy: {}".
  void set_paused(bool paused);
  zc_core::config::AutoStop auto_stop() const;
  // Throws the limits' validation error or "Recording is finishing".
  void set_auto_stop(std::uint32_t silence_minutes, std::uint32_t max_minutes);

  // Offers a control message; throws "session busy: no available capacity" (queue full) or
  // "session busy: channel closed" (the session no longer reads it).
  void offer(SessionMsg message);
  // Offers a message whose refusal the caller ignores.
  zc_runtime::TrySendResult try_offer(SessionMsg message);
  // Queues a message, waiting for room while the queue is full; throws zc_runtime::ChannelClosed
  // once the session no longer reads it. The caller keeps the handle alive until it completes.
  boost::asio::awaitable<void> send(SessionMsg message);

  // Marks the recording finishing: from now on audio is dropped, frames refused and the pause and
  // automatic-stop setters fail. An outage under way ends here, its gap queued over the silence
  // up to now. Called by the finish step first.
  void close_capture();
  // Attaches a running capture (replacing and stopping the one in its slot).
  void attach(std::unique_ptr<RunningCapture> capture);
  // Starts capturing the application through `layer` at the recording's rate and attaches it.
  // Its audio is queued as push_samples does; its events become messages (a retap, a suspected
  // permission problem or an error: a status; the application gone: a stop "app_gone"; the
  // source lost with the sound server: a "reconnecting" status, and once it is back a
  // "source_lost" gap over the outage and a "capturing" status). The capture's start error passes
  // through unchanged and leaves the slot as it was. The capture's callbacks hold the handle
  // weakly.
  void attach_app_capture(CaptureLayer& layer, const std::string& app_id, bool mute_playback);
  // The same for a microphone (the default input without a device); its error stops the
  // recording with "capture_failed: {}", an outage is reported as for an application.
  void attach_microphone(CaptureLayer& layer, const std::optional<std::string>& device);
  // Stops and drops the attached capture, outside the slot's lock.
  void detach_capture();
  // The attached application capture's muting; none without one.
  std::optional<bool> mute_playback() const;
  // Throws "This source has no playback to mute" without an application capture.
  void set_mute_playback(bool mute);

  // The refused audio so far; restarts the "first refusal" position for the next look.
  Drops take_drops();

 private:
  void push_locked(std::vector<float> block);  // push_audio with the gate lock held
  void queue_block(std::vector<float> block);  // gate lock held
  void begin_outage_locked(const std::string& cause);
  // The outage's silence due by `now`; `take_numbers`: each frame of it takes a sequence number.
  void fill_outage_locked(std::chrono::steady_clock::time_point now, bool take_numbers);
  bool audio_flows_locked() const { return !wait_for_audio_ || queued_samples() != 0; }

  // An outage of a tab recording's feed: its cause, where the recording stood when it began and
  // up to when its silence has been queued.
  struct Outage {
    std::string cause;
    std::int64_t start_ms = 0;
    std::chrono::steady_clock::time_point filled_until;
  };

  const std::string id_;
  const std::optional<std::string> source_key_;
  const std::optional<std::string> browser_client_id_;
  zc_runtime::QueueSender<SessionMsg> sender_;
  const std::shared_ptr<BlockPool> blocks_;
  std::atomic<std::uint64_t> queued_samples_{0};
  std::atomic<bool> archive_closed_{false};
  const std::uint32_t rate_;
  const std::uint16_t bits_;

  // The gate: held audio while waiting, the pause and finishing flags, the tab sequence state
  // and the first refusal since the last look.
  mutable std::mutex gate_;
  std::optional<std::vector<float>> hold_;
  bool paused_ = false;
  bool closed_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_frame_at_;
  std::optional<std::uint64_t> first_drop_at_;
  // The tab's feed: since when frames are watched for (start, resume), whether the no-audio
  // warning is up, whether any frame came, the open ingest channels, whether the extension's
  // control channel went, and the outage under way.
  std::chrono::steady_clock::time_point watch_from_;
  bool no_audio_warned_ = false;
  bool frames_received_ = false;
  int ingest_channels_ = 0;
  bool extension_lost_ = false;
  std::optional<Outage> outage_;
  std::atomic<bool> in_outage_{false};

  std::atomic<std::int64_t> tab_clock_ms_{0};
  std::atomic<std::int64_t> tab_clock_pos_ms_{0};
  std::atomic<std::uint64_t> dropped_samples_{0};
  mutable std::mutex status_mu_;
  std::string status_;
  std::optional<std::string> status_detail_;
  mutable std::mutex auto_stop_mu_;
  zc_core::config::AutoStop auto_stop_;
  mutable std::mutex capture_mu_;
  std::unique_ptr<RunningCapture> capture_;
  std::atomic<std::uint32_t> next_seq_{0};
  const bool wait_for_audio_;
  const CaptureKind capture_kind_;
  std::atomic<bool> next_seq_set_{false};
};

// Creates the recording's queue, its archive writer (segment 0 at sample 0 in the folder) on its
// own thread and its session task on the engine's runtime, and returns the handle; the caller
// puts it in the engine's map. Throws "Cannot write to the recording folder: {}" (the folder's
// parent) when the archive cannot be created there, or the error that prevented the writer's
// thread from starting; nothing keeps running then.
std::shared_ptr<SessionHandle> spawn(const std::shared_ptr<Engine>& engine, SessionSpec spec);

}  // namespace zc_engine::session
