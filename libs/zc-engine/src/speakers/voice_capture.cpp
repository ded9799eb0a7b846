// Recording a voice sample with the engine's own microphone capture: a fixed number of seconds
// at 16 kHz, one capture at a time, with progress to poll and a way to cancel.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <variant>

#include "zc_audio/samples.hpp"
#include "zc_audio/wav.hpp"
#include "zc_core/error.hpp"
#include "zc_engine/capture_layer.hpp"
#include "zc_engine/engine.hpp"
#include "zc_runtime/blocking.hpp"
#include "zc_runtime/errors.hpp"
#include "zc_runtime/queue.hpp"
#include "zc_runtime/timer.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine {
namespace {

namespace asio = boost::asio;
using speakers::enrollment::VoiceCapture;
using speakers::enrollment::VoiceCaptureProgress;
using speakers::enrollment::VoiceCaptureSlot;

constexpr std::uint32_t kRate = 16000;

// What the capture callbacks report: success (no error) or the capture's error.
struct Outcome {
  std::optional<std::string> error;
};

// The samples kept so far; room for the whole capture is reserved up front.
struct Buffer {
  explicit Buffer(std::size_t target_samples) : target(target_samples) {
    samples.reserve(target);
  }
  const std::size_t target;
  std::mutex mu;
  std::vector<float> samples;
};

struct Cancelled {};
struct Ended {};
using Waited = std::variant<Outcome, Cancelled, Ended>;

asio::awaitable<Waited> next_outcome(zc_runtime::QueueReceiver<Outcome>& outcomes) {
  try {
    co_return Waited{co_await outcomes.receive()};
  } catch (const zc_runtime::ChannelClosed&) {
    co_return Waited{Ended{}};
  }
}

asio::awaitable<Waited> cancelled(VoiceCapture& capture) {
  co_await capture.cancel.notified();
  co_return Waited{Cancelled{}};
}

// The first of an outcome and a cancel.
asio::awaitable<Waited> outcome_or_cancel(zc_runtime::QueueReceiver<Outcome>& outcomes,
                                          VoiceCapture& capture) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, e1, r1, e2, r2] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, next_outcome(outcomes), asio::deferred),
          asio::co_spawn(ex, cancelled(capture), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (e1) std::rethrow_exception(e1);
    co_return std::move(r1);
  }
  if (e2) std::rethrow_exception(e2);
  co_return std::move(r2);
}

// Empties the slot when the capture ends, whatever the outcome.
class SlotGuard {
 public:
  SlotGuard(VoiceCaptureSlot& slot, std::shared_ptr<VoiceCapture> capture)
      : slot_(slot), capture_(std::move(capture)) {
    std::lock_guard lock(slot_.mu);
    slot_.running = capture_;
  }
  ~SlotGuard() {
    std::lock_guard lock(slot_.mu);
    if (slot_.running == capture_) slot_.running.reset();
  }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

 private:
  VoiceCaptureSlot& slot_;
  std::shared_ptr<VoiceCapture> capture_;
};

}  // namespace

asio::awaitable<std::vector<std::uint8_t>> Engine::capture_voice_sample(
    std::optional<std::string> microphone, std::uint32_t seconds) {
  using namespace speakers::enrollment;
  if (seconds < kCaptureMinSeconds || seconds > kCaptureMaxSeconds)
    throw zc_core::Error("Capture between 3 and 20 seconds");
  std::optional<zc_runtime::SemaphorePermit> permit = voice_capture_.permit.try_acquire();
  if (!permit) throw zc_core::Error("A voice sample is already recording");

  auto capture = std::make_shared<VoiceCapture>();
  // The gate is held only while the capture shows in the slot: from then on an update installer
  // sees it running and waits.
  std::optional<RecordingGuard> gate(begin_recording());
  SlotGuard guard(voice_capture_, capture);
  gate.reset();

  auto buffer = std::make_shared<Buffer>(std::size_t{seconds} * kRate);
  auto [outcome_tx, outcomes] = zc_runtime::bounded_queue<Outcome>(1);

  zc_capture_macos::capture::SampleSink on_samples =
      [buffer, capture, tx = outcome_tx](std::span<const float> block) mutable {
        std::size_t kept = 0;
        std::size_t appended = 0;
        float level = 0;
        {
          std::lock_guard lock(buffer->mu);
          const std::size_t room = buffer->target - buffer->samples.size();
          appended = std::min(block.size(), room);
          const auto part = block.first(appended);
          buffer->samples.insert(buffer->samples.end(), part.begin(), part.end());
          kept = buffer->samples.size();
          level = zc_audio::rms_db(part);
        }
        {
          std::lock_guard lock(capture->progress_mu);
          VoiceCaptureProgress& p = capture->progress;
          p.elapsed_ms = static_cast<std::int64_t>(kept * 1000 / kRate);
          // A block that arrives after the buffer is full leaves the last level standing.
          if (appended > 0 && std::isfinite(level)) {
            p.rms_db = level;
            if (level > kVoicedDb) p.voiced_ms += static_cast<std::int64_t>(appended * 1000 / kRate);
          }
        }
        if (kept >= buffer->target) (void)tx.try_send(Outcome{});
      };
  zc_capture_macos::capture::EventSink on_event =
      [tx = std::move(outcome_tx)](const zc_capture_macos::capture::CaptureEvent& event) mutable {
        if (const auto* error = std::get_if<zc_capture_macos::capture::CaptureEvent::Error>(&event.value))
          (void)tx.try_send(Outcome{error->message});
      };

  const std::shared_ptr<CaptureLayer> layer = capture_;
  auto start = [layer, microphone, sinks = std::make_shared<std::pair<
                                        zc_capture_macos::capture::SampleSink,
                                        zc_capture_macos::capture::EventSink>>(
                                        std::move(on_samples), std::move(on_event))] {
    return layer->start_microphone(microphone, kRate, std::move(sinks->first),
                                   std::move(sinks->second));
  };
  std::unique_ptr<RunningCapture> running = co_await zc_runtime::blocking(std::move(start));

  std::optional<Waited> waited = co_await zc_runtime::with_timeout(
      outcome_or_cancel(outcomes, *capture),
      std::chrono::seconds(seconds + kCaptureGraceSeconds));
  running.reset();

  if (!waited) throw zc_core::Error("Timed out waiting for microphone audio");
  if (std::holds_alternative<Cancelled>(*waited))
    throw zc_core::Error("Voice sample capture cancelled");
  if (std::holds_alternative<Ended>(*waited)) throw zc_core::Error("Microphone capture ended");
  if (const auto& error = std::get<Outcome>(*waited).error) throw zc_core::Error(*error);

  std::vector<float> samples;
  {
    std::lock_guard lock(buffer->mu);
    samples = buffer->samples;
  }
  co_return zc_audio::encode_wav(samples);
}

std::optional<speakers::enrollment::VoiceCaptureProgress> Engine::voice_capture_status() {
  std::lock_guard lock(voice_capture_.mu);
  if (!voice_capture_.running) return std::nullopt;
  return voice_capture_.running->snapshot();
}

bool Engine::cancel_voice_capture() {
  std::lock_guard lock(voice_capture_.mu);
  if (!voice_capture_.running) return false;
  voice_capture_.running->cancel.notify_one();
  return true;
}

}  // namespace zc_engine
