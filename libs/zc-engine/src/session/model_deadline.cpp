// The one time limit of a finishing recording's model calls, and the client held to it.
#include "zc_engine/session/model_deadline.hpp"

#include <fmt/format.h>

#include "zc_core/error.hpp"
#include "zc_insight/llm/call_context.hpp"
#include "zc_net/http_error.hpp"
#include "zc_runtime/timer.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine::session {

namespace {

using zc_insight::llm::Answer;
using zc_insight::llm::Llm;

// Whether `failure`, or an error nested in it, is the HTTP client's time-out.
bool is_time_out(const std::exception_ptr& failure) {
  // Each level rethrows the failure to learn its type and then descends into the error nested in
  // it, so a time-out wrapped in several other errors is still found. Without a nested error,
  // rethrow_if_nested does nothing and control reaches the final false.
  try {
    std::rethrow_exception(failure);
  } catch (const zc_net::HttpError& e) {
    if (e.kind() == zc_net::HttpErrorKind::TimedOut) return true;
    try {
      std::rethrow_if_nested(e);
    } catch (...) {
      return is_time_out(std::current_exception());
    }
  } catch (const std::exception& e) {
    try {
      std::rethrow_if_nested(e);
    } catch (...) {
      return is_time_out(std::current_exception());
    }
  } catch (...) {
  }
  return false;
}

// Holds the wrapped client to an end time copied at construction, so every call through it shares
// one end instead of getting a fresh limit. The shared deadline object supplies the error for late
// calls and remembers time-outs for later ones.
class BoundedLlm final : public Llm {
 public:
  BoundedLlm(std::shared_ptr<const Llm> inner, std::shared_ptr<ModelDeadline> deadline,
             ModelDeadline::Clock::time_point at)
      : inner_(std::move(inner)), deadline_(std::move(deadline)), at_(at) {}

  boost::asio::awaitable<Answer> chat_json(std::string system, std::string user,
                                           std::uint32_t max_tokens) const override {
    const auto now = ModelDeadline::Clock::now();
    // Once the end has passed, the call fails here without reaching the inner client.
    if (now >= at_) std::rethrow_exception(deadline_->late_failure());
    auto call = zc_insight::llm::with_deadline(
        at_, inner_->chat_json(std::move(system), std::move(user), max_tokens));
    std::optional<Answer> answer;
    std::exception_ptr failure;
    try {
      // The inner call is given the end itself, while this outer wait lasts kGrace longer. That
      // leaves room for the client's own, more specific time-out to arrive before the wait gives
      // up.
      answer =
          co_await zc_runtime::with_timeout(std::move(call), at_ - now + ModelDeadline::kGrace);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      deadline_->seen(failure);
      std::rethrow_exception(failure);
    }
    // No answer and no exception means that the outer wait ran out.
    if (!answer) std::rethrow_exception(deadline_->late_failure());
    co_return std::move(*answer);
  }

 private:
  const std::shared_ptr<const Llm> inner_;
  const std::shared_ptr<ModelDeadline> deadline_;
  const ModelDeadline::Clock::time_point at_;
};

}  // namespace

void ModelDeadline::start(std::chrono::milliseconds limit) {
  std::lock_guard lock(mu_);
  // The first start wins: a repeated call neither extends nor shortens the limit.
  if (at_) return;
  at_ = Clock::now() + limit;
  limit_ = limit;
}

std::optional<ModelDeadline::Clock::time_point> ModelDeadline::at() const {
  std::lock_guard lock(mu_);
  return at_;
}

bool ModelDeadline::passed() const {
  const auto end = at();
  return end && Clock::now() >= *end;
}

std::shared_ptr<const Llm> ModelDeadline::bound(std::shared_ptr<const Llm> client) {
  // A null client, or a deadline not yet started, gives the client back unchanged, so a client
  // bound before start() stays without a limit.
  const auto end = at();
  if (!client || !end) return client;
  return std::make_shared<BoundedLlm>(std::move(client), shared_from_this(), *end);
}

std::exception_ptr ModelDeadline::late_failure() const {
  std::lock_guard lock(mu_);
  // A time-out seen earlier is preferred to the generic message. The message rounds the limit up,
  // so 1500 ms reads as 2 s.
  if (timed_out_) return timed_out_;
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(limit_).count();
  return std::make_exception_ptr(
      zc_core::Error(fmt::format("the model did not answer within {} s", seconds)));
}

void ModelDeadline::seen(const std::exception_ptr& failure) {
  // Other failures are not kept, so they never pass for the reason of a late call.
  if (!is_time_out(failure)) return;
  std::lock_guard lock(mu_);
  if (!timed_out_) timed_out_ = failure;
}

}  // namespace zc_engine::session
