#pragma once
// FakeLlm: a scripted chat model for the tests of the model's users. It answers calls in order
// from a queue of canned answers and errors, records every call with the call context it ran in,
// and can hold its answers until the test releases them. Thread-safe: script and inspect it from
// the test thread while tasks call it.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zc_insight/llm/call_context.hpp"
#include "zc_insight/llm/llm.hpp"
#include "zc_runtime/watch.hpp"

namespace zc_insight::llm::testing {

class FakeLlm final : public Llm {
 public:
  struct Call {
    std::string system;
    std::string user;
    std::uint32_t max_tokens = 0;
    std::optional<CallContext> context;
  };

  // Queues an answer; calls take queued outcomes in order. A call finding the queue empty fails
  // with "fake model has no answer left".
  void answer(zc_core::json::Value value, Usage usage = {"fake", "fake-model", 10, 5, 0.0}) {
    push(Answer{std::move(value), std::move(usage)});
  }
  // Queues a failure: `error` is thrown as is.
  void fail(std::exception_ptr error) { push(std::move(error)); }
  void fail(const std::string& message) { fail(std::make_exception_ptr(zc_core::Error(message))); }

  // From now on calls wait, once recorded, until release() (or the caller's cancellation).
  void hold() { gate_.send(false); }
  // Lets waiting and later calls go on.
  void release() { gate_.send(true); }

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Waits until at least `n` calls were made; false on time-out.
  bool wait_for_calls(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
  }

  boost::asio::awaitable<Answer> chat_json(std::string system, std::string user,
                                           std::uint32_t max_tokens) const override {
    auto context = co_await CALL_CTX.get();
    // The n-th call gets the n-th outcome, whatever order held calls resume in.
    std::optional<Outcome> next;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(Call{std::move(system), std::move(user), max_tokens, std::move(context)});
      if (!script_.empty()) {
        next = std::move(script_.front());
        script_.pop_front();
      }
    }
    arrived_.notify_all();
    auto gate = gate_.subscribe();
    while (!gate.get()) co_await gate.changed();
    if (!next) throw zc_core::Error("fake model has no answer left");
    if (auto* error = std::get_if<std::exception_ptr>(&*next)) std::rethrow_exception(*error);
    co_return std::get<Answer>(std::move(*next));
  }

 private:
  using Outcome = std::variant<Answer, std::exception_ptr>;

  void push(Outcome outcome) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(outcome));
  }

  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  mutable std::vector<Call> calls_;
  mutable std::deque<Outcome> script_;
  zc_runtime::WatchSender<bool> gate_{true};
};

}  // namespace zc_insight::llm::testing
