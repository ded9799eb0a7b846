/*
 * Runs the capture of one application on a thread of its own and builds the taps that feed it.
 * AppCapture::start checks that the application is listed, then hands the supervisor thread the
 * shared state, the sinks and a stop flag. A tap from make_tap delivers its blocks on a pump
 * thread to a TapConsumer, which resamples them and calls the sink. The generation number in the
 * shared state settles which tap is heard when two overlap.
 */
#include <fmt/format.h>

#include <cmath>
#include <mutex>

#include "threads.hpp"
#include "zc_capture_macos/app_list.hpp"
#include "zc_capture_macos/capture.hpp"
#include "zc_capture_macos/rate_converter.hpp"

namespace zc_capture_macos::capture {

namespace {

// Works byte by byte, so a two-byte UTF-8 letter becomes two dashes, and different ids may give
// the same name.
std::string tap_name(const std::string& app_id) {
  std::string name = app_id;
  for (char& c : name) {
    const bool keep =
        c == '.' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!keep) c = '-';
  }
  return name;
}

// The consumer of one tap: lets through blocks of the newest delivering generation, notes when
// sound arrived, resamples to the target rate and feeds the sink.
struct TapConsumer {
  // The converter and its lock, shared by the copies of the consumer and its preparation.
  struct Converter {
    explicit Converter(std::uint32_t target_rate) : rates(target_rate) {}
    std::mutex mu;
    RateConverter rates;
  };
  std::shared_ptr<Shared> shared;
  std::shared_ptr<Clock> clock;
  SampleSink sink;
  std::uint64_t generation;
  // std::function copies the consumer, so the mutex and the resampling state sit behind a pointer
  // that the copies share.
  std::shared_ptr<Converter> converter;

  void operator()(std::span<const float> samples, std::uint32_t rate) const {
    // Raises the shared generation to this tap's own; a failed exchange reloads `seen`. With 3
    // stored, a block of tap 4 stores 4, and the next block of tap 3 finds 4 > 3 and is dropped.
    std::uint64_t seen = shared->generation.load();
    while (seen < generation && !shared->generation.compare_exchange_weak(seen, generation)) {
    }
    if (seen > generation) return;  // a newer tap has taken over
    {
      // Silent blocks count as arrived too; `heard` below needs a sample of at least 1e-7 in
      // magnitude.
      std::lock_guard lock(shared->mu);
      shared->last_audio = clock->now();
    }
    for (const float s : samples) {
      if (std::fabs(s) >= 1e-7f) {
        shared->heard = true;
        break;
      }
    }
    // Held across the sink call, so the blocks of this tap reach the sink one at a time, in the
    // order they were converted.
    std::lock_guard lock(converter->mu);
    const std::vector<float> out = converter->rates.push(samples, rate);
    if (!out.empty()) sink(out);
  }
  std::size_t prepare(std::uint32_t rate) const {
    std::lock_guard lock(converter->mu);
    return converter->rates.prepare(rate) ? converter->rates.chunk() : 0;
  }
};

}  // namespace

TapSlot make_tap(const Platform& platform, const std::string& app_id,
                 const std::vector<std::uint32_t>& process_objs, std::uint64_t generation,
                 std::uint32_t target_rate, const std::shared_ptr<Shared>& shared,
                 const SampleSink& sink) {
  const bool mute = shared->mute.load();
  // Read before the start, so that a loss counted while the tap is being made still differs from
  // the slot's number.
  const std::uint64_t losses = platform.audio->service_losses();
  TapConsumer consumer{shared, platform.clock, sink, generation,
                       std::make_shared<TapConsumer::Converter>(target_rate)};
  const tap::Prepare prepare = [consumer](std::uint32_t rate) { return consumer.prepare(rate); };
  TapSlot slot;
  slot.tap = tap::ProcessTap::start(platform.audio, platform.clock, process_objs, tap_name(app_id),
                                    mute, consumer, prepare);
  slot.process_objs = process_objs;
  slot.generation = generation;
  slot.service_losses = losses;
  return slot;
}

AppCapture AppCapture::start(const Platform& platform, const std::string& app_id,
                             bool mute_playback, std::uint32_t target_rate, SampleSink sink,
                             EventSink events) {
  if (!find_app(platform, app_id)) {
    throw zc_core::Error(fmt::format("app {} is not running", app_id));
  }
  AppCapture capture;
  capture.stop_ = std::make_shared<std::atomic<bool>>(false);
  capture.shared_ = std::make_shared<Shared>(platform.clock->now(), mute_playback);
  capture.ended_ = std::make_shared<std::atomic<bool>>(false);
  try {
    // Captures copies of the shared pointers and no reference to `capture`, so the object can be
    // moved while the thread runs.
    capture.supervisor_ = std::thread([platform, app_id, target_rate, shared = capture.shared_,
                                       sink = std::move(sink), events = std::move(events),
                                       stop = capture.stop_, ended = capture.ended_] {
      detail::name_this_thread("zc-app-" + app_id);
      supervise(platform, app_id, target_rate, shared, sink, events, stop);
      *ended = true;
    });
  } catch (const std::system_error& e) {
    throw zc_core::Error(fmt::format("could not start the capture thread: {}", e.what()));
  }
  return capture;
}

AppCapture AppCapture::start(const std::string& app_id, bool mute_playback,
                             std::uint32_t target_rate, SampleSink sink, EventSink events) {
  return start(default_platform(), app_id, mute_playback, target_rate, std::move(sink),
               std::move(events));
}

AppCapture& AppCapture::operator=(AppCapture&& other) noexcept {
  if (this != &other) {
    // Assigning over a std::thread that is still joinable would terminate the program, so the
    // capture held here is let go first.
    stop();
    stop_ = std::move(other.stop_);
    shared_ = std::move(other.shared_);
    supervisor_ = std::move(other.supervisor_);
    ended_ = std::move(other.ended_);
  }
  return *this;
}

AppCapture::~AppCapture() {
  stop();
}

void AppCapture::stop() noexcept {
  // Empty once the capture has been moved from: the thread then belongs to another object.
  if (!stop_) return;
  stop_->store(true);
  shared_->parker.unpark();
  detail::release(supervisor_, *ended_);
}

bool AppCapture::mute_playback() const {
  return shared_->mute.load();
}

void AppCapture::set_mute_playback(bool mute) {
  // The value goes in before the flag that announces it, and the wake comes last.
  shared_->mute = mute;
  shared_->mute_changed = true;
  shared_->parker.unpark();
}

}  // namespace zc_capture_macos::capture
