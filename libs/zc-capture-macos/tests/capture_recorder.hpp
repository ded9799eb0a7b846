#pragma once
// Records what a capture hands its owner: the samples (with when each call came) and the events,
// and lets a test wait for them.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "zc_capture_macos/capture.hpp"

namespace zc_capture_test {

using zc_capture_macos::capture::CaptureEvent;

class CaptureRecorder {
 public:
  struct Call {
    std::chrono::steady_clock::time_point at;
    std::size_t end;  // samples received up to and including this call
  };

  zc_capture_macos::capture::SampleSink sink() {
    return [self = shared_](std::span<const float> s) {
      std::lock_guard lock(self->mu);
      self->samples.insert(self->samples.end(), s.begin(), s.end());
      self->calls.push_back(Call{std::chrono::steady_clock::now(), self->samples.size()});
      self->max_call = std::max(self->max_call, s.size());
      self->cv.notify_all();
    };
  }
  zc_capture_macos::capture::EventSink events() {
    return [self = shared_](const CaptureEvent& e) {
      std::lock_guard lock(self->mu);
      self->events.push_back(e);
      self->cv.notify_all();
    };
  }

  std::vector<float> samples() const {
    std::lock_guard lock(shared_->mu);
    return shared_->samples;
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(shared_->mu);
    return shared_->calls;
  }
  std::vector<CaptureEvent> events_seen() const {
    std::lock_guard lock(shared_->mu);
    return shared_->events;
  }
  std::size_t largest_call() const {
    std::lock_guard lock(shared_->mu);
    return shared_->max_call;
  }
  std::size_t size() const {
    std::lock_guard lock(shared_->mu);
    return shared_->samples.size();
  }

  // Waits until at least `n` samples arrived; false after `limit`.
  bool wait_samples(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(shared_->mu);
    return shared_->cv.wait_for(lock, limit, [&] { return shared_->samples.size() >= n; });
  }
  // Waits until an event satisfies `pred`; false after `limit`.
  bool wait_event(const std::function<bool(const CaptureEvent&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(shared_->mu);
    return shared_->cv.wait_for(lock, limit, [&] {
      for (const auto& e : shared_->events) {
        if (pred(e)) return true;
      }
      return false;
    });
  }
  // Waits until a sample louder than `threshold` has arrived and then `after` more samples;
  // returns the index of that first loud sample, or none after `limit`.
  std::optional<std::size_t> wait_sound(
      std::size_t after, float threshold = 0.01f,
      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(shared_->mu);
    std::optional<std::size_t> first;
    std::size_t scanned = 0;
    const bool ok = shared_->cv.wait_for(lock, limit, [&] {
      const auto& s = shared_->samples;
      for (; !first && scanned < s.size(); ++scanned) {
        if (std::fabs(s[scanned]) > threshold) first = scanned;
      }
      return first && s.size() >= *first + after;
    });
    return ok ? first : std::nullopt;
  }
  template <class T>
  bool wait_for(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return wait_event([](const CaptureEvent& e) { return std::holds_alternative<T>(e.value); },
                      limit);
  }
  // Waits until no capture holds the sinks any more (the threads that called them have ended);
  // false after `limit`.
  bool wait_released(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (shared_.use_count() > 1) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Waits until `n` events of kind T have arrived; false after `limit`.
  template <class T>
  bool wait_count(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(shared_->mu);
    return shared_->cv.wait_for(lock, limit, [&] {
      std::size_t seen = 0;
      for (const auto& e : shared_->events) seen += std::holds_alternative<T>(e.value) ? 1 : 0;
      return seen >= n;
    });
  }
  template <class T>
  std::size_t count() const {
    std::size_t n = 0;
    for (const auto& e : events_seen()) n += std::holds_alternative<T>(e.value) ? 1 : 0;
    return n;
  }

 private:
  struct Shared {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<float> samples;
    std::vector<Call> calls;
    std::vector<CaptureEvent> events;
    std::size_t max_call = 0;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace zc_capture_test
