#pragma once
// The one interface through which the insight engine asks a chat model for JSON, the usage record
// of model calls, and the failure that still carries the usage of the calls it cost. Usage and
// Answer are plain values; Llm implementations are shared and called from many tasks at once.
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zc_core/error.hpp"
#include "zc_core/json/parse.hpp"

namespace zc_insight::llm {

// What one call, or several calls added up, consumed.
struct Usage {
  std::string provider;  // the provider that answered (a settings id, or the service's label)
  std::string model;     // the configured model name, not the one the provider reports
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  double usd = 0.0;

  bool operator==(const Usage&) const = default;
};

// A model's answer: the JSON value it returned and what producing it cost.
struct Answer {
  zc_core::json::Value value;
  Usage usage;
};

// Timing of the network clients. The defaults are the product's; tests shorten them.
struct LlmOptions {
  // Limit on one request as a whole, connection to last byte. A model may think for minutes
  // before its first byte, so there is no limit on a stall.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(180)};
  // Wait before the first retry of a request; the second retry waits twice as long.
  std::chrono::milliseconds retry_wait{std::chrono::seconds(2)};
};

// Largest answer body read; a larger one fails the request with the HTTP client's size-limit
// error and is not retried.
inline constexpr std::uint64_t kMaxAnswerBytes = 16u << 20;

// A chat-model client. Thread-safe: held by shared_ptr and called concurrently.
class Llm {
 public:
  virtual ~Llm() = default;

  // Sends one system text and one user text and returns the model's answer as JSON with its
  // usage. Throws zc_core::Error (or a subclass) with a readable message; cancelling the awaiting
  // task abandons the request in flight. The client must stay alive until the call completes.
  virtual boost::asio::awaitable<Answer> chat_json(std::string system, std::string user,
                                                   std::uint32_t max_tokens) const = 0;
};

// A failure after model calls that cost tokens: the message of the failure that ended the work,
// which is nested inside (std::rethrow_if_nested finds its kind), and the combined usage of the
// calls that completed before it, for the caller to record. Immutable.
class FailureWithUsage : public zc_core::Error {
 public:
  FailureWithUsage(const std::string& message, Usage usage)
      : zc_core::Error(message), usage_(std::move(usage)) {}
  const Usage& usage() const { return usage_; }

 private:
  Usage usage_;
};

// Throws `failure` unchanged when nothing was spent; otherwise a FailureWithUsage with its
// message and `spent`, `failure` nested. `failure` must not be null.
[[noreturn]] void rethrow_with_usage(const std::exception_ptr& failure,
                                     const std::optional<Usage>& spent);

}  // namespace zc_insight::llm
