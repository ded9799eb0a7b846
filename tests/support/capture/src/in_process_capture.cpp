/*
 * Plays queued test audio to captures, with one thread for each source. The public calls put
 * audio, events or captures on a source under mu_, and source_locked makes the source and its
 * thread when an id is first used. play_loop takes the pending events and one block under the
 * lock, then releases it to resample and call the sinks. A started capture and the playing thread
 * share a Slot, whose stopped flag ends delivery. changed_ wakes the threads when there is work
 * and wait_played when a queue has drained.
 */
#include "zc_test/in_process_capture.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <stdexcept>

#include "zc_audio/resampler.hpp"
#include "zc_core/error.hpp"
#include "zc_test/test_audio.hpp"

namespace zc_test {

using zc_capture_macos::capture::CaptureEvent;

// One capture running on a source.
struct InProcessCapture::Slot {
  std::uint32_t rate = 16000;
  zc_capture_macos::capture::SampleSink samples;
  zc_capture_macos::capture::EventSink events;
  bool is_app = false;
  // Only stored and reported back: play_loop delivers the same audio whether it is set or not. It
  // is atomic, like stopped, because Running uses it without mu_.
  std::atomic<bool> mute{false};
  std::atomic<bool> stopped{false};
  // Used by the playing thread only: converts the playing piece's rate to `rate`.
  std::optional<zc_audio::StreamResampler> resampler;
};

// A source's audio still to play, its pending events and its captures. Guarded by mu_.
struct InProcessCapture::Source {
  struct Piece {
    std::vector<float> samples;
    std::uint32_t rate = 16000;
    // Index of the first sample not yet taken.
    std::size_t next = 0;
  };
  std::deque<Piece> queue;
  std::vector<CaptureEvent> events;
  // Slots of dropped captures stay here until the next start on this source clears them, so every
  // reader checks stopped.
  std::vector<std::shared_ptr<Slot>> slots;
  std::optional<std::string> fail_next;
  // Grows once per block however many captures run: 4800 samples sent to two captures add 4800.
  std::uint64_t delivered = 0;
  bool playing = false;  // a block has been taken and not yet handed over
  bool thread_started = false;
};

namespace {

// The caller's end of a capture. It shares ownership of the slot and holds no pointer to the
// layer, so dropping it just sets the flag that the playing thread checks.
class Running final : public zc_engine::RunningCapture {
 public:
  explicit Running(std::shared_ptr<InProcessCapture::Slot> slot) : slot_(std::move(slot)) {}
  ~Running() override { slot_->stopped = true; }
  std::optional<bool> mute_playback() const override {
    if (!slot_->is_app) return std::nullopt;
    return slot_->mute.load();
  }
  void set_mute_playback(bool mute) override {
    if (!slot_->is_app) throw zc_core::Error("This source has no playback to mute");
    slot_->mute = mute;
  }

 private:
  std::shared_ptr<InProcessCapture::Slot> slot_;
};

}  // namespace

InProcessCapture::InProcessCapture(double speed) : speed_(speed) {}

std::shared_ptr<InProcessCapture> InProcessCapture::create(double speed) {
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<InProcessCapture>(new InProcessCapture(speed));
}

// Ends the threads without playing what is still queued; a block being delivered is finished
// first. The lock must be released before the joins, because each thread needs mu_ to see
// stopping_.
InProcessCapture::~InProcessCapture() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& t : threads_) t.join();
}

// Call with mu_ held. An unknown id is created rather than refused, so audio, events or a failure
// can be set up before the source is listed.
InProcessCapture::Source& InProcessCapture::source_locked(const std::string& id) {
  auto& s = sources_[id];
  if (!s) s = std::make_unique<Source>();
  if (!s->thread_started) {
    s->thread_started = true;
    // The new thread blocks on mu_ until the caller releases it, so its own lookup in sources_
    // finds the finished entry.
    threads_.emplace_back([this, id] { play_loop(id); });
  }
  return *s;
}

void InProcessCapture::add_app(zc_capture_macos::AppAudioInfo app) {
  std::lock_guard lock(mu_);
  source_locked(app.app_id);
  apps_.push_back(std::move(app));
}

void InProcessCapture::add_microphone(zc_capture_macos::MicrophoneInfo microphone) {
  std::lock_guard lock(mu_);
  source_locked(microphone.id);
  // Overrides what the caller set. Removing the default while others stay listed promotes none of
  // them, and asking for the default then throws.
  microphone.is_default = microphones_.empty();
  microphones_.push_back(std::move(microphone));
}

// Only the listing goes: the Source, its thread and its queue stay.
void InProcessCapture::remove(const std::string& source) {
  std::lock_guard lock(mu_);
  std::erase_if(apps_, [&](const auto& a) { return a.app_id == source; });
  std::erase_if(microphones_, [&](const auto& m) { return m.id == source; });
}

void InProcessCapture::play(const std::string& source, std::vector<float> samples,
                            std::uint32_t rate) {
  {
    std::lock_guard lock(mu_);
    source_locked(source).queue.push_back(Source::Piece{std::move(samples), rate, 0});
  }
  changed_.notify_all();
}

void InProcessCapture::play_wav(const std::string& source, const std::filesystem::path& wav) {
  std::uint32_t rate = 0;
  auto samples = read_wav(wav, &rate);
  play(source, std::move(samples), rate);
}

// Events do not queue behind audio: with three blocks waiting, the event goes out before the next
// block, not after the third.
void InProcessCapture::raise(const std::string& source, CaptureEvent event) {
  {
    std::lock_guard lock(mu_);
    source_locked(source).events.push_back(std::move(event));
  }
  changed_.notify_all();
}

void InProcessCapture::fail_next_start(const std::string& source, std::string message) {
  std::lock_guard lock(mu_);
  source_locked(source).fail_next = std::move(message);
}

// An empty queue is not enough, since the last block leaves the queue before the sinks have had
// it; playing covers that gap. A source with nothing queued returns true at once.
bool InProcessCapture::wait_played(const std::string& source, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  Source& s = source_locked(source);
  return changed_.wait_for(lock, timeout, [&] { return s.queue.empty() && !s.playing; });
}

std::size_t InProcessCapture::running(const std::string& source) const {
  std::lock_guard lock(mu_);
  const auto it = sources_.find(source);
  if (it == sources_.end()) return 0;
  return static_cast<std::size_t>(std::count_if(it->second->slots.begin(), it->second->slots.end(),
                                                [](const auto& s) { return !s->stopped; }));
}

std::uint64_t InProcessCapture::delivered(const std::string& source) const {
  std::lock_guard lock(mu_);
  const auto it = sources_.find(source);
  return it == sources_.end() ? 0 : it->second->delivered;
}

std::vector<zc_capture_macos::AppAudioInfo> InProcessCapture::list_apps() {
  std::lock_guard lock(mu_);
  return apps_;
}

std::vector<zc_capture_macos::MicrophoneInfo> InProcessCapture::list_microphones() {
  std::lock_guard lock(mu_);
  return microphones_;
}

zc_capture_macos::MicrophoneInfo InProcessCapture::microphone(const std::optional<std::string>& id) {
  std::lock_guard lock(mu_);
  for (const auto& m : microphones_) {
    if (id ? m.id == *id : m.is_default) return m;
  }
  throw zc_core::Error("The selected microphone is unavailable");
}

std::unique_ptr<zc_engine::RunningCapture> InProcessCapture::start_app(
    const std::string& app_id, bool mute_playback, std::uint32_t rate,
    zc_capture_macos::capture::SampleSink samples, zc_capture_macos::capture::EventSink events) {
  {
    // This scope ends before start is called, because start locks mu_ again and the mutex is not
    // recursive.
    std::lock_guard lock(mu_);
    const bool listed = std::any_of(apps_.begin(), apps_.end(),
                                    [&](const auto& a) { return a.app_id == app_id; });
    if (!listed) throw zc_core::Error("app " + app_id + " is not running");
  }
  return start(app_id, true, mute_playback, rate, std::move(samples), std::move(events));
}

std::unique_ptr<zc_engine::RunningCapture> InProcessCapture::start_microphone(
    const std::optional<std::string>& id, std::uint32_t rate,
    zc_capture_macos::capture::SampleSink samples, zc_capture_macos::capture::EventSink events) {
  const auto mic = microphone(id);
  return start(mic.id, false, false, rate, std::move(samples), std::move(events));
}

std::unique_ptr<zc_engine::RunningCapture> InProcessCapture::start(
    const std::string& source, bool is_app, bool mute, std::uint32_t rate,
    zc_capture_macos::capture::SampleSink samples, zc_capture_macos::capture::EventSink events) {
  auto slot = std::make_shared<Slot>();
  slot->rate = rate;
  slot->samples = std::move(samples);
  slot->events = std::move(events);
  slot->is_app = is_app;
  slot->mute = mute;
  std::lock_guard lock(mu_);
  Source& s = source_locked(source);
  // The exchange clears the message before throwing, so one start fails and the next succeeds. The
  // slot has not been added yet.
  if (s.fail_next) throw zc_core::Error(*std::exchange(s.fail_next, std::nullopt));
  std::erase_if(s.slots, [](const auto& x) { return x->stopped.load(); });
  s.slots.push_back(slot);
  return std::make_unique<Running>(std::move(slot));
}

void InProcessCapture::play_loop(const std::string& id) {
  using Clock = std::chrono::steady_clock;
  // Real time between blocks: speed 1 gives 100 ms, speed 10 gives 10 ms, and speed 0 gives zero,
  // which skips the sleep below.
  const auto period = speed_ > 0 ? std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(0.1 / speed_))
                                 : Clock::duration::zero();
  Clock::time_point next = Clock::now();
  std::unique_lock lock(mu_);
  Source& s = *sources_.at(id);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !s.queue.empty() || !s.events.empty(); });
    if (stopping_) return;
    // The copy keeps the slots alive while the lock is released, even if a start clears them from
    // the source. A capture started meanwhile joins at the next block.
    auto slots = s.slots;
    std::erase_if(slots, [](const auto& x) { return x->stopped.load(); });
    // Taken even when no capture is running, in which case they are dropped.
    std::vector<CaptureEvent> events = std::exchange(s.events, {});
    std::vector<float> block;
    std::uint32_t rate = 0;
    if (!s.queue.empty()) {
      auto& piece = s.queue.front();
      rate = piece.rate;
      // A tenth of a second, or what is left: 10000 samples at 48000 Hz go out as 4800, 4800 and
      // 400.
      const std::size_t n = std::min<std::size_t>(piece.rate / 10, piece.samples.size() - piece.next);
      block.assign(piece.samples.begin() + static_cast<std::ptrdiff_t>(piece.next),
                   piece.samples.begin() + static_cast<std::ptrdiff_t>(piece.next + n));
      piece.next += n;
      if (piece.next >= piece.samples.size()) s.queue.pop_front();
      if (!slots.empty()) s.delivered += block.size();
      // Set before the lock is released, so wait_played cannot see an empty queue and return while
      // the sinks are still being called.
      s.playing = true;
    }
    lock.unlock();

    for (const auto& slot : slots) {
      for (const auto& e : events) {
        if (!slot->stopped && slot->events) slot->events(e);
      }
      if (block.empty() || slot->stopped) continue;
      // Kept from block to block so the stream stays continuous, and replaced only when a piece
      // with another rate begins. No lock is needed, as a slot belongs to one source and so to one
      // thread.
      if (!slot->resampler || slot->resampler->from_rate() != rate)
        slot->resampler.emplace(zc_audio::StreamResampler::between(rate, slot->rate));
      const std::vector<float> out = slot->resampler->push(block);
      if (!out.empty()) slot->samples(out);
    }
    if (!block.empty() && period > Clock::duration::zero()) {
      // Steps from the previous deadline so that slow sinks do not stretch the pace. The lag to
      // catch up is capped at four periods: at speed 1, a thread one second late resumes from 400
      // ms ago.
      next = std::max(next + period, Clock::now() - 4 * period);
      std::this_thread::sleep_until(next);
    }

    lock.lock();
    s.playing = false;
    if (s.queue.empty()) {
      next = Clock::now();
      changed_.notify_all();
    }
  }
}

}  // namespace zc_test
