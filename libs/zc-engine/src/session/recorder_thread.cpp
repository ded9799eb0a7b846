#include "zc_engine/session/recorder_thread.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <variant>

#include "zc_core/error.hpp"
#include "zc_runtime/log.hpp"

namespace zc_engine::session {
namespace {

struct Finish {};
using RecorderMsg = std::variant<std::vector<float>, PausedAudioReply, Finish>;

constexpr const char* kCrashed = RecorderThread::kStoppedUnexpectedly;
// Audio blocks that wait before the thread is woken for them: the encoder works in whole frames
// and the writer makes them durable every few seconds of audio anyway, and waking it for every
// block would cost a thread switch per block. Requests, the finish and flush() wake it at once.
constexpr std::size_t kWakeAfterBlocks = 16;

}  // namespace

// The channel between the session and the thread, and the thread's outcome.
struct RecorderThread::Shared {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<RecorderMsg> queue;
  bool ended = false;  // the thread takes no more messages
  std::exception_ptr error;

  bool push(RecorderMsg m) {
    bool wake = false;
    {
      std::lock_guard lock(mu);
      if (ended) return false;
      wake = !std::holds_alternative<std::vector<float>>(m) || queue.size() + 1 >= kWakeAfterBlocks;
      queue.push_back(std::move(m));
    }
    if (wake) ready.notify_one();
    return true;
  }
  // Everything queued, once there is something.
  std::deque<RecorderMsg> take_all() {
    std::unique_lock lock(mu);
    ready.wait(lock, [&] { return !queue.empty(); });
    return std::exchange(queue, {});
  }
};

namespace {

// The thread's work. Returns when everything was archived; throws zc_core::Error with the error
// that ends it.
void archive(RecorderThread::Shared& shared, zc_recorder::SegmentWriter& writer,
             std::uint32_t rate, std::uint16_t bits, const SegmentIndexer& index,
             BlockPool* blocks) {
  std::vector<zc_recorder::SegmentInfo> written;
  auto index_all = [&](std::vector<zc_recorder::SegmentInfo> segments) {
    for (auto& segment : segments) {
      try {
        index(segment);
      } catch (const zc_core::Error&) {
        std::throw_with_nested(zc_core::Error("Could not index saved audio"));
      }
      written.push_back(std::move(segment));
    }
  };
  std::deque<RecorderMsg> batch;
  for (;;) {
    if (batch.empty()) batch = shared.take_all();
    RecorderMsg m = std::move(batch.front());
    batch.pop_front();
    if (auto* samples = std::get_if<std::vector<float>>(&m)) {
      std::vector<zc_recorder::SegmentInfo> done;
      try {
        done = writer.push(*samples);
      } catch (zc_recorder::SegmentWriteError& e) {
        // The segments written before the failure are on disk: index them, then fail.
        index_all(std::move(e.completed));
        throw zc_core::Error(e.what());
      }
      if (blocks) blocks->give(std::move(*samples));
      index_all(std::move(done));
    } else if (auto* reply = std::get_if<PausedAudioReply>(&m)) {
      const auto buffered = writer.buffered_samples();
      reply->send(PausedAudio{written, std::vector<float>(buffered.begin(), buffered.end()),
                              rate, bits});
    } else {
      break;
    }
  }
  if (auto last = writer.finish()) index_all({std::move(*last)});
}

}  // namespace

std::string RecorderThread::thread_name(const std::string& id) {
  return "zc-rec-" + (id.size() > 8 ? id.substr(id.size() - 8) : id);
}

RecorderThread RecorderThread::start(const std::string& id, zc_recorder::SegmentWriter writer,
                                     std::uint32_t rate, std::uint16_t bits,
                                     SegmentIndexer index, WriterStopped stopped,
                                     std::shared_ptr<BlockPool> blocks) {
  auto shared = std::make_shared<Shared>();
  const std::string name = thread_name(id);
  auto body = [shared, rate, bits, writer = std::move(writer), index = std::move(index),
               stopped = std::move(stopped), blocks = std::move(blocks)]() mutable {
    std::exception_ptr error;
    try {
      archive(*shared, writer, rate, bits, index, blocks.get());
    } catch (const zc_core::Error&) {
      error = std::current_exception();
    } catch (...) {
      error = std::make_exception_ptr(zc_core::Error(kCrashed));
    }
    {
      std::lock_guard lock(shared->mu);
      shared->ended = true;
      shared->error = error;
      shared->queue.clear();  // unanswered requests see their reply slots dropped
    }
    if (error) stopped.send(true);
  };
  try {
    std::thread thread(std::move(body));
    pthread_setname_np(thread.native_handle(), name.c_str());
    return RecorderThread(shared, std::move(thread));
  } catch (const std::system_error& e) {
    throw zc_core::Error(std::string("Could not start the audio archive writer: ") + e.what());
  }
}

RecorderThread::RecorderThread(RecorderThread&&) noexcept = default;

RecorderThread& RecorderThread::operator=(RecorderThread&& other) noexcept {
  if (this != &other) {
    stop_and_join();
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

RecorderThread::~RecorderThread() { stop_and_join(); }

void RecorderThread::stop_and_join() noexcept {
  if (!thread_.joinable()) return;
  shared_->push(Finish{});
  thread_.join();
}

bool RecorderThread::send_samples(std::vector<float> samples) {
  return shared_->push(std::move(samples));
}

void RecorderThread::flush() {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->queue.empty()) return;
  }
  shared_->ready.notify_one();
}

void RecorderThread::send_paused_audio(PausedAudioReply reply) {
  shared_->push(std::move(reply));
}

void RecorderThread::finish() {
  if (!thread_.joinable()) throw zc_core::Error(kCrashed);
  shared_->push(Finish{});
  thread_.join();
  std::lock_guard lock(shared_->mu);
  if (!shared_->ended) throw zc_core::Error(kCrashed);
  if (shared_->error) std::rethrow_exception(shared_->error);
}

}  // namespace zc_engine::session
