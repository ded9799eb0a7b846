#include "zc_engine/session/handle.hpp"

#include <algorithm>

#include "zc_audio/samples.hpp"
#include "zc_core/error.hpp"
#include "zc_engine/capture_layer.hpp"
#include "zc_engine/engine.hpp"

namespace zc_engine::session {
namespace {

// Buffers kept for reuse: far more than a recording keeps in flight at capture pace, enough to
// absorb a burst without returning to the heap for each block.
constexpr std::size_t kPooledBlocks = 64;
// Level at or above which a recording waiting for audio opens.
constexpr float kGateDb = -55.0f;
// Samples of one tab frame (100 ms at 16 kHz) and the most frames one jump fills (60 s).
constexpr std::uint64_t kFrameSamples = 1600;
constexpr std::uint64_t kMaxFillFrames = 600;

[[noreturn]] void busy(zc_runtime::TrySendResult r) {
  throw zc_core::Error(std::string("session busy: ") +
                       (r == zc_runtime::TrySendResult::full ? "no available capacity"
                                                             : "channel closed"));
}

std::int64_t position_ms(std::uint64_t samples, std::uint32_t rate) {
  return static_cast<std::int64_t>(samples * 1000 / rate);
}

// An outage's silence is queued at most this many frames to a block.
constexpr std::uint64_t kOutageBlockFrames = 10;

}  // namespace

SessionHandle::SessionHandle(const SessionSpec& spec, zc_runtime::QueueSender<SessionMsg> sender)
    : id_(spec.id),
      source_key_(spec.source_key),
      browser_client_id_(spec.browser_client_id),
      sender_(std::move(sender)),
      blocks_(std::make_shared<BlockPool>(kPooledBlocks)),
      rate_(spec.format.sample_rate),
      bits_(spec.format.bits_per_sample),
      watch_from_(std::chrono::steady_clock::now()),
      status_(spec.wait_for_audio ? "waiting" : "capturing"),
      auto_stop_(spec.auto_stop),
      wait_for_audio_(spec.wait_for_audio),
      capture_kind_(spec.capture_kind) {
  if (wait_for_audio_) hold_.emplace();
}

SessionHandle::~SessionHandle() = default;

std::string SessionHandle::status() const {
  std::lock_guard lock(status_mu_);
  return status_;
}

std::optional<std::string> SessionHandle::status_detail() const {
  std::lock_guard lock(status_mu_);
  return status_detail_;
}

void SessionHandle::announce(const Engine& engine, std::string status,
                             std::optional<std::string> detail) {
  // The event goes out under the lock: a note between the change and its event would carry the
  // new status ahead of it, one taken before the change could follow it with the old one.
  std::lock_guard lock(status_mu_);
  status_ = status;
  status_detail_ = detail;
  engine.emit(zc_core::events::Status{id_, std::move(status), std::move(detail)});
}

void SessionHandle::note(const Engine& engine, std::string detail,
                         std::optional<std::string> failure) const {
  std::lock_guard lock(status_mu_);
  engine.emit(zc_core::events::Status{id_, status_, std::move(detail), std::move(failure)});
}

void SessionHandle::push_audio(std::vector<float> block) {
  std::lock_guard lock(gate_);
  push_locked(std::move(block));
}

void SessionHandle::push_locked(std::vector<float> block) {
  if (paused_ || closed_) return;
  if (hold_) {
    const float db = zc_audio::rms_db(block);
    hold_->insert(hold_->end(), block.begin(), block.end());
    if (db < kGateDb) {
      // Keep only the last 200 ms of quiet audio to lead into the first sound.
      const std::size_t keep = rate_ / 5;
      if (hold_->size() > keep)
        hold_->erase(hold_->begin(), hold_->end() - static_cast<std::ptrdiff_t>(keep));
      return;
    }
    block = std::exchange(*hold_, {});
  }
  queue_block(std::move(block));
}

void SessionHandle::push_samples(std::span<const float> samples) {
  push_audio(blocks_->copy_of(samples));
}

void SessionHandle::queue_block(std::vector<float> block) {
  const std::uint64_t n = block.size();
  const auto r = sender_.try_send(SessionMsg(msg::Audio{std::move(block)}));
  if (r == zc_runtime::TrySendResult::sent) {
    queued_samples_.fetch_add(n);
    hold_.reset();  // the gate opens at the first accepted block, for good
    return;
  }
  if (!first_drop_at_) first_drop_at_ = queued_samples_.load();
  dropped_samples_.fetch_add(n);
}

std::uint32_t SessionHandle::ingest(std::uint32_t seq, std::span<const std::int16_t> samples,
                                    double sender_ms) {
  std::vector<float> block(samples.size());
  std::transform(samples.begin(), samples.end(), block.begin(),
                 [](std::int16_t s) { return static_cast<float>(s) / 32768.0f; });
  // Every ingest channel of the recording calls this from its own task, so two frames may come at
  // once on different threads. The number check, the audio and the new number are one step under
  // the gate: otherwise a frame checked earlier could queue its audio behind a newer frame's and
  // set the expected number back below it.
  std::lock_guard lock(gate_);
  if (closed_) throw zc_core::Error("Recording has ended");
  frames_received_ = true;
  // Read under the gate, so that the times between frames never run backwards.
  const auto now = std::chrono::steady_clock::now();
  if (!next_seq_set_.load()) {
    next_seq_.store(seq);
    next_seq_set_.store(true);
  }
  const std::uint32_t expected = next_seq_.load();
  // A late frame, also one of the time an outage's silence took: it adds nothing.
  if (seq < expected) return expected - 1;
  // The outage lasted until this frame: its silence is topped up to now (the sender numbered
  // this frame from what the silence took so far, so the rest takes no numbers).
  if (outage_) fill_outage_locked(now, false);
  std::optional<std::chrono::steady_clock::duration> since_previous;
  if (last_frame_at_)
    since_previous = std::max(now - *last_frame_at_, std::chrono::steady_clock::duration::zero());
  last_frame_at_ = now;
  if (seq > expected && audio_flows_locked() && !paused_) {
    // Fill the hole with silence, but only as much as the time since the previous frame could
    // have carried: a sender that skips numbers cannot stretch the recording.
    const std::uint64_t frame_ms = kFrameSamples * 1000 / rate_;
    const std::uint64_t elapsed_frames =
        since_previous
            ? static_cast<std::uint64_t>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(*since_previous).count()) /
                  std::max<std::uint64_t>(frame_ms, 1)
            : 0;
    const std::uint64_t frames =
        std::min({std::uint64_t{seq - expected}, kMaxFillFrames, elapsed_frames});
    if (frames > 0) {
      const std::int64_t start = position_ms(queued_samples(), rate_);
      push_locked(std::vector<float>(frames * kFrameSamples, 0.0f));
      const std::int64_t end = position_ms(queued_samples(), rate_);
      // Within an outage the hole is part of the outage's one gap.
      if (!outage_) (void)try_offer(msg::Gap{"ws_gap", start, end});
    }
  }
  if (outage_) {
    const std::int64_t end = position_ms(queued_samples(), rate_);
    if (end > outage_->start_ms) (void)try_offer(msg::Gap{outage_->cause, outage_->start_ms, end});
    outage_.reset();
    in_outage_.store(false, std::memory_order_release);
    no_audio_warned_ = false;
    (void)try_offer(msg::Status{"capturing", std::nullopt, true});
  } else if (no_audio_warned_) {
    no_audio_warned_ = false;
    (void)try_offer(msg::Status{"capturing", std::nullopt});
  }
  push_locked(std::move(block));
  next_seq_.store(seq + 1);
  if (sender_ms > 0 && audio_flows_locked() && !paused_) {
    tab_clock_ms_.store(static_cast<std::int64_t>(sender_ms));
    tab_clock_pos_ms_.store(position_ms(queued_samples(), rate_));
  }
  return seq;
}

void SessionHandle::ingest_opened() {
  std::lock_guard lock(gate_);
  ++ingest_channels_;
}

void SessionHandle::ingest_closed(bool stopped) {
  std::lock_guard lock(gate_);
  if (ingest_channels_ > 0) --ingest_channels_;
  if (ingest_channels_ > 0 || stopped) return;
  begin_outage_locked(extension_lost_ ? "extension_gone" : "ingest_closed");
}

void SessionHandle::extension_lost() {
  std::lock_guard lock(gate_);
  extension_lost_ = true;
  if (ingest_channels_ == 0) begin_outage_locked("extension_gone");
}

void SessionHandle::extension_back() {
  std::lock_guard lock(gate_);
  extension_lost_ = false;
}

void SessionHandle::begin_outage_locked(const std::string& cause) {
  if (capture_kind_ != CaptureKind::tab || closed_) return;
  if (outage_) {
    // The extension went after its audio: the outage is the extension's, for good.
    if (outage_->cause == cause || cause != "extension_gone") return;
    outage_->cause = cause;
  } else {
    outage_ = Outage{cause, position_ms(queued_samples(), rate_), std::chrono::steady_clock::now()};
    in_outage_.store(true, std::memory_order_release);
    no_audio_warned_ = false;
  }
  (void)try_offer(msg::Status{"reconnecting", cause, true});
}

void SessionHandle::fill_outage(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(gate_);
  if (!outage_ || closed_) return;
  // Once a channel is open again the sender numbers its frames from what it was told (hello):
  // silence that took numbers meanwhile would make its frames late, one after the other.
  fill_outage_locked(now, ingest_channels_ == 0);
}

void SessionHandle::fill_outage_locked(std::chrono::steady_clock::time_point now,
                                       bool take_numbers) {
  const auto frame = std::chrono::microseconds(kFrameSamples * 1'000'000 / rate_);
  if (now - outage_->filled_until < frame) return;
  const auto frames = static_cast<std::uint64_t>((now - outage_->filled_until) / frame);
  outage_->filled_until += frames * frame;
  // A frame's sequence number goes with its time, whether or not its silence is kept.
  if (take_numbers && next_seq_set_.load())
    next_seq_.store(next_seq_.load() + static_cast<std::uint32_t>(frames));
  // The cap on a later jump counts from here: the silence stands for the frames up to now.
  last_frame_at_ = outage_->filled_until;
  if (paused_ || !audio_flows_locked()) return;
  for (std::uint64_t left = frames; left > 0;) {
    const std::uint64_t n = std::min(left, kOutageBlockFrames);
    push_locked(std::vector<float>(n * kFrameSamples, 0.0f));
    left -= n;
  }
}

bool SessionHandle::tab_audio_overdue(std::chrono::steady_clock::time_point now,
                                      std::chrono::milliseconds limit) {
  std::lock_guard lock(gate_);
  if (capture_kind_ != CaptureKind::tab || closed_ || paused_ || outage_ || no_audio_warned_)
    return false;
  const auto since = last_frame_at_ ? std::max(*last_frame_at_, watch_from_) : watch_from_;
  if (now - since < limit) return false;
  no_audio_warned_ = true;
  return true;
}

bool SessionHandle::tab_frames_received() const {
  std::lock_guard lock(gate_);
  return frames_received_;
}

bool SessionHandle::capture_closed() const {
  std::lock_guard lock(gate_);
  return closed_;
}

bool SessionHandle::paused() const {
  std::lock_guard lock(gate_);
  return paused_;
}

void SessionHandle::set_paused(bool paused) {
  std::lock_guard lock(gate_);
  if (closed_) throw zc_core::Error("Recording is finishing");
  if (paused_ == paused) return;
  const auto r = sender_.try_send(SessionMsg(msg::SetPaused{paused}));
  if (r != zc_runtime::TrySendResult::sent) busy(r);
  paused_ = paused;
  if (paused && hold_) hold_->clear();
  // A resumed tab is given the whole wait again before it counts as sending no audio.
  if (!paused) watch_from_ = std::chrono::steady_clock::now();
}

zc_core::config::AutoStop SessionHandle::auto_stop() const {
  std::lock_guard lock(auto_stop_mu_);
  return auto_stop_;
}

void SessionHandle::set_auto_stop(std::uint32_t silence_minutes, std::uint32_t max_minutes) {
  const zc_core::config::AutoStop limits{silence_minutes, max_minutes};
  limits.validate();
  if (capture_closed()) throw zc_core::Error("Recording is finishing");
  std::lock_guard lock(auto_stop_mu_);
  auto_stop_ = limits;
}

void SessionHandle::offer(SessionMsg message) {
  const auto r = sender_.try_send(std::move(message));
  if (r != zc_runtime::TrySendResult::sent) busy(r);
}

zc_runtime::TrySendResult SessionHandle::try_offer(SessionMsg message) {
  return sender_.try_send(std::move(message));
}

boost::asio::awaitable<void> SessionHandle::send(SessionMsg message) {
  return sender_.send(std::move(message));
}

void SessionHandle::close_capture() {
  std::lock_guard lock(gate_);
  // An outage the recording ends in is its last gap, over its silence up to now.
  if (outage_) {
    fill_outage_locked(std::chrono::steady_clock::now(), false);
    const std::int64_t end = position_ms(queued_samples(), rate_);
    if (end > outage_->start_ms) (void)try_offer(msg::Gap{outage_->cause, outage_->start_ms, end});
    outage_.reset();
    in_outage_.store(false, std::memory_order_release);
  }
  closed_ = true;
}

void SessionHandle::attach(std::unique_ptr<RunningCapture> capture) {
  std::unique_ptr<RunningCapture> old;  // stopped after the unlock
  std::lock_guard lock(capture_mu_);
  old = std::exchange(capture_, std::move(capture));
}

void SessionHandle::detach_capture() {
  std::unique_ptr<RunningCapture> old;
  {
    std::lock_guard lock(capture_mu_);
    old = std::move(capture_);
  }
  old.reset();
}

std::optional<bool> SessionHandle::mute_playback() const {
  std::lock_guard lock(capture_mu_);
  return capture_ ? capture_->mute_playback() : std::nullopt;
}

void SessionHandle::set_mute_playback(bool mute) {
  std::lock_guard lock(capture_mu_);
  if (!capture_ || !capture_->mute_playback())
    throw zc_core::Error("This source has no playback to mute");
  capture_->set_mute_playback(mute);
}

Drops SessionHandle::take_drops() {
  std::lock_guard lock(gate_);
  Drops d{dropped_samples_.load(), first_drop_at_.value_or(queued_samples_.load())};
  first_drop_at_.reset();
  return d;
}

}  // namespace zc_engine::session
