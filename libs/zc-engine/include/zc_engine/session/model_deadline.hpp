#pragma once
// ModelDeadline: the one time limit of a finishing recording's model calls. The insight loop's
// last round and the final report share one request time-out from the moment the finish turns
// to them, instead of one each, so that a model that never answers keeps the recording
// "processing" no longer than that; the first time-out a call meets is kept for the calls that
// come too late. Shared by the session task and its insight loop; thread-safe.
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "zc_insight/llm/llm.hpp"

namespace zc_engine::session {

class ModelDeadline : public std::enable_shared_from_this<ModelDeadline> {
 public:
  using Clock = std::chrono::steady_clock;

  // How long after the limit a call that does not end by itself is abandoned: time for the
  // provider's client to report its own time-out first.
  static constexpr std::chrono::seconds kGrace{1};

  ModelDeadline() = default;
  ModelDeadline(const ModelDeadline&) = delete;
  ModelDeadline& operator=(const ModelDeadline&) = delete;

  // Starts the limit: it ends `limit` from now. Only the first start counts.
  void start(std::chrono::milliseconds limit);
  // The end of the limit; none before start().
  std::optional<Clock::time_point> at() const;
  // Whether the limit has started and ended.
  bool passed() const;

  // `client` held to the limit once it has started (`client` itself before, null stays null).
  // Each call runs under the call deadline (zc_insight::llm::with_deadline), so that the
  // provider's client ends its request there with its own time-out and starts no retry past it;
  // a call still running kGrace after the limit is abandoned. A call made after the limit fails
  // at once with the first time-out a call met, or "the model did not answer within {N} s".
  std::shared_ptr<const zc_insight::llm::Llm> bound(
      std::shared_ptr<const zc_insight::llm::Llm> client);

  // What a call after the limit fails with.
  std::exception_ptr late_failure() const;
  // Keeps `failure` when it is the first time-out (of the HTTP client, anywhere in its nested
  // chain) that a call met.
  void seen(const std::exception_ptr& failure);

 private:
  mutable std::mutex mu_;
  std::optional<Clock::time_point> at_;
  std::chrono::milliseconds limit_{0};
  std::exception_ptr timed_out_;
};

}  // namespace zc_engine::session
