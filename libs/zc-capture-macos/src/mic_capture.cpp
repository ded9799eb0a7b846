#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstring>

#include "threads.hpp"
#include "zc_audio/resampler.hpp"
#include "zc_audio/samples.hpp"
#include "zc_capture_macos/mic.hpp"

namespace zc_capture_macos::mic {

namespace {

using namespace std::chrono_literals;
constexpr const char* kAllowMessage =
    "Allow Harkwell in System Settings → Privacy & Security → Microphone";

// The one-slot channel over which a permission answer reaches the capture thread.
struct AnswerSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> granted;
  bool gone = false;  // the answer callback went away without answering
};

// Held by the answer callback; marks the slot when the last copy goes unanswered.
struct Responder {
  std::shared_ptr<AnswerSlot> slot;
  bool answered = false;
  void answer(bool granted) {
    std::lock_guard lock(slot->mu);
    answered = true;
    slot->granted = granted;
    slot->cv.notify_all();
  }
  ~Responder() {
    std::lock_guard lock(slot->mu);
    if (!answered) slot->gone = true;
    slot->cv.notify_all();
  }
};

// Returns false when the stop flag ended the wait.
bool await_permission(MicPermission& permission, const std::atomic<bool>& stop) {
  MicPermission::Status status;
  try {
    status = permission.status();
  } catch (const std::exception&) {
    throw zc_core::Error("Could not check microphone permission");
  }
  switch (status) {
    case MicPermission::Status::Authorized:
      return !stop.load();
    case MicPermission::Status::Restricted:
    case MicPermission::Status::Denied:
      if (stop.load()) return false;
      throw zc_core::Error(kAllowMessage);
    case MicPermission::Status::NotDetermined:
      break;
  }
  auto slot = std::make_shared<AnswerSlot>();
  {
    const std::shared_ptr<Responder> responder(new Responder{slot});
    if (!permission.request([responder](bool granted) { responder->answer(granted); })) {
      throw zc_core::Error("Could not request microphone permission");
    }
  }
  std::unique_lock lock(slot->mu);
  for (;;) {
    if (stop.load()) return false;
    if (slot->granted) {
      if (*slot->granted) return true;
      throw zc_core::Error(kAllowMessage);
    }
    if (slot->gone) throw zc_core::Error(kAllowMessage);
    slot->cv.wait_for(lock, 100ms);
  }
}

}  // namespace

int read_input(const InputSlice& slice, void* client) noexcept {
  auto* ctx = static_cast<InputContext*>(client);
  if (ctx == nullptr) return 0;
  const std::uint64_t channels = ctx->channels == 0 ? 1 : ctx->channels;
  if (slice.frames > ctx->frame_capacity || slice.channels != channels) {
    ctx->error->store(true);
    return 0;
  }
  if (slice.status != 0) {
    ctx->error->store(true);
    return slice.status;
  }
  const std::size_t n = slice.frames;
  float* mono = ctx->mono.get();
  if (slice.data == nullptr) {
    std::memset(mono, 0, n * sizeof(float));
  } else if (ctx->pick != 0) {
    const std::size_t at = ctx->pick - 1;
    for (std::size_t i = 0; i < n; ++i) mono[i] = slice.data[i * channels + at];
  } else if (channels == 1) {
    std::memcpy(mono, slice.data, n * sizeof(float));
  } else {
    const float count = static_cast<float>(channels);
    for (std::size_t i = 0; i < n; ++i) {
      float sum = 0;
      for (std::size_t c = 0; c < channels; ++c) sum += slice.data[i * channels + c];
      mono[i] = sum / count;
    }
  }
  ctx->ring->push(std::span<const float>(mono, n));
  return 0;
}

namespace {

// One microphone opened: its input unit, started, with what the callback works with (at a fixed
// address) and the resampler to the owner's rate. Going, it stops the unit first.
struct OpenMic {
  std::unique_ptr<InputUnit> unit;
  InputContext ctx;
  std::optional<zc_audio::StreamResampler> resampler;
  std::vector<float> block;          // 100 ms at the device's rate
  std::uint64_t service_losses = 0;  // of the audio layer when it was opened
  bool started = false;

  OpenMic() = default;
  OpenMic(const OpenMic&) = delete;
  OpenMic& operator=(const OpenMic&) = delete;
  ~OpenMic() {
    if (started) unit->stop();
  }
};

std::unique_ptr<OpenMic> open_mic(const Platform& platform, AudioObjectId device,
                                  const MicrophoneInfo& microphone, std::uint32_t target_rate) {
  const auto open_error = [&](const PlatformError& e) {
    return zc_core::Error(
        fmt::format("Could not open microphone {}: {}", microphone.name, e.what()));
  };
  auto mic = std::make_unique<OpenMic>();
  mic->service_losses = platform.audio->service_losses();
  StreamFormat format;
  try {
    mic->unit = platform.audio->open_input(device);
    format = mic->unit->device_format();
  } catch (const PlatformError& e) {
    throw open_error(e);
  }
  const std::uint32_t channels = format.channels;
  const auto rate = static_cast<std::uint32_t>(format.sample_rate);
  if (channels == 0 || rate == 0) {
    throw zc_core::Error(fmt::format("{} has no usable input channels", microphone.name));
  }
  // One channel of a device: the unit records them all and the callback keeps that one.
  if (microphone.channel && *microphone.channel > channels) {
    throw zc_core::Error(fmt::format("Input channel unavailable: {}", microphone.name));
  }
  mic->resampler.emplace(zc_audio::StreamResampler::between(rate, target_rate));

  InputContext& ctx = mic->ctx;
  try {
    ctx.frame_capacity = std::max<std::uint32_t>(mic->unit->max_frames_per_slice(), 4096);
  } catch (const PlatformError& e) {
    throw open_error(e);
  }
  ctx.mono = std::make_unique<float[]>(ctx.frame_capacity);
  ctx.ring = std::make_shared<SpscRing>(2 * static_cast<std::size_t>(rate));
  ctx.error = std::make_shared<std::atomic<bool>>(false);
  ctx.channels = channels;
  ctx.pick = microphone.channel.value_or(0);
  mic->block.resize(std::max<std::uint32_t>(rate / 10, 1));
  try {
    mic->unit->start(&read_input, &ctx);
  } catch (const PlatformError& e) {
    throw open_error(e);
  }
  mic->started = true;
  return mic;
}

// Silence at the owner's rate for the time an outage lasts, so that the recording's time (and its
// automatic stop on silence) goes on; handed over in blocks of at most 100 ms.
class OutageSilence {
 public:
  OutageSilence(std::uint32_t rate, std::chrono::steady_clock::time_point from)
      : rate_(rate), from_(from), zeros_(std::max<std::uint32_t>(rate / 10, 1)) {}
  void deliver_until(std::chrono::steady_clock::time_point now, const capture::SampleSink& sink) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - from_).count();
    const auto due = static_cast<std::uint64_t>(elapsed) * rate_ / 1000000;
    while (sent_ < due) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(due - sent_, zeros_.size()));
      sink(std::span<const float>(zeros_.data(), n));
      sent_ += n;
    }
  }

 private:
  std::uint32_t rate_;
  std::chrono::steady_clock::time_point from_;
  std::vector<float> zeros_;
  std::uint64_t sent_ = 0;
};

}  // namespace

void capture(const Platform& platform, AudioObjectId device, const MicrophoneInfo& microphone,
             std::uint32_t target_rate, const capture::SampleSink& sink,
             const capture::EventSink& events, const std::atomic<bool>& stop, Parker& parker) {
  using Clock = std::chrono::steady_clock;
  if (!await_permission(*platform.permission, stop)) return;
  AudioSystem& audio = *platform.audio;

  std::unique_ptr<OpenMic> mic = open_mic(platform, device, microphone, target_rate);
  std::optional<OutageSilence> outage;  // while the microphone is lost with the service
  auto last_check = Clock::now();
  auto next_try = Clock::now();
  for (;;) {
    if (stop.load()) return;
    const auto now = Clock::now();
    if (!mic) {
      // The same microphone (by its id, not whatever is the default now) once the server is
      // back; the layer itself tries to reach the server at most once a second.
      outage->deliver_until(now, sink);
      if (now >= next_try) {
        next_try = now + 200ms;
        try {
          auto [found, info] = resolve(platform, microphone.id);
          // Back only once the device can be asked about again, or the next check would lose it.
          if (audio.device_alive(found)) {
            mic = open_mic(platform, found, info, target_rate);
            device = found;
            outage.reset();
            last_check = Clock::now();
            events(capture::CaptureEvent{capture::CaptureEvent::SourceBack{}});
            continue;
          }
        } catch (const std::exception&) {
          // Still away: tried again shortly.
        }
      }
      steady_clock()->park(parker, 10ms);
      continue;
    }

    if (mic->ctx.error->load()) {
      throw zc_core::Error(fmt::format("Could not read audio from {}", microphone.name));
    }
    // A device that cannot be asked about, or a unit opened before the service was lost: the
    // server is gone (for now). A device reported missing was unplugged.
    std::optional<std::string> lost;
    if (audio.service_losses() > mic->service_losses) {
      lost = audio.last_service_loss();
    } else if (now - last_check >= 500ms) {
      bool alive = false;
      try {
        alive = audio.device_alive(device);
      } catch (const PlatformError& e) {
        lost = e.what();
      }
      if (!lost && !alive) {
        throw zc_core::Error(fmt::format("Microphone disconnected: {}", microphone.name));
      }
      last_check = now;
    }
    if (lost) {
      mic.reset();
      outage.emplace(target_rate, now);
      next_try = now;
      events(capture::CaptureEvent{capture::CaptureEvent::SourceLost{"connection lost: " + *lost}});
      continue;
    }

    const std::size_t n = mic->ctx.ring->pop(mic->block);
    if (n == 0) {
      steady_clock()->park(parker, 10ms);
      continue;
    }
    const std::span<float> samples(mic->block.data(), n);
    zc_audio::zero_non_finite(samples);
    const std::vector<float> out = mic->resampler->push(samples);
    if (!out.empty()) sink(out);
  }
}

struct MicCapture::State {
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  Parker parker;
};

MicCapture MicCapture::start(const Platform& platform, const std::optional<std::string>& id,
                             std::uint32_t target_rate, capture::SampleSink sink,
                             capture::EventSink events) {
  auto [device, microphone] = resolve(platform, id);
  MicCapture capture;
  capture.state_ = std::make_shared<State>();
  try {
    capture.thread_ = std::thread([platform, device = device, microphone = std::move(microphone),
                                   target_rate, sink = std::move(sink), events = std::move(events),
                                   state = capture.state_] {
      detail::name_this_thread("zc-microphone");
      try {
        mic::capture(platform, device, microphone, target_rate, sink, events, state->stop,
                     state->parker);
      } catch (const std::exception& e) {
        if (!state->stop.load())
          events(capture::CaptureEvent{capture::CaptureEvent::Error{e.what()}});
      }
      state->ended = true;
    });
  } catch (const std::system_error& e) {
    throw zc_core::Error(fmt::format("could not start the microphone thread: {}", e.what()));
  }
  return capture;
}

MicCapture MicCapture::start(const std::optional<std::string>& id, std::uint32_t target_rate,
                             capture::SampleSink sink, capture::EventSink events) {
  return start(default_platform(), id, target_rate, std::move(sink), std::move(events));
}

MicCapture& MicCapture::operator=(MicCapture&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

MicCapture::~MicCapture() {
  stop();
}

void MicCapture::stop() noexcept {
  if (!state_) return;
  state_->stop = true;
  state_->parker.unpark();
  detail::release(thread_, state_->ended);
}

}  // namespace zc_capture_macos::mic
