#pragma once
// What both model clients share when they send a request: request options, one attempt that
// keeps the client's failure, which failures and statuses are retried, the wait before a retry,
// and status texts.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zc_insight/llm/call_context.hpp"
#include "zc_insight/llm/llm.hpp"
#include "zc_net/http_client.hpp"

namespace zc_insight::llm::detail {

// The log target of the model clients.
inline constexpr std::string_view kLogTarget = "zc_insight";

// Requests that are retried at most this many times.
inline constexpr int kMaxRetries = 2;

// The clients' HTTP client (pooled connections, no redirects per request options).
std::shared_ptr<zc_net::HttpClient> make_client(const boost::asio::any_io_executor& executor);

// Options of every model request: the whole-request limit of `options`, cut to the time left
// before `deadline` (at least 1 ms), no stall limit, no redirects, statuses returned rather than
// thrown, answers limited to kMaxAnswerBytes.
zc_net::RequestOptions request_options(const LlmOptions& options,
                                       const std::optional<CallDeadline>& deadline = std::nullopt);

// One request: the response, or the client's failure for the caller to classify. A cancelled
// request fails with boost::system::system_error(operation_aborted).
struct Attempt {
  zc_net::Response response;
  std::exception_ptr failure;
};
boost::asio::awaitable<Attempt> attempt(zc_net::HttpClient& client, zc_net::Request request,
                                        const LlmOptions& options,
                                        const std::optional<CallDeadline>& deadline);

// Whether retry number `retry` (1 or 2) still has time: its wait ends before `deadline`.
bool retry_in_time(int retry, const LlmOptions& options,
                   const std::optional<CallDeadline>& deadline);
// Whether `deadline` has passed.
bool past(const std::optional<CallDeadline>& deadline);

// True when a failure of the HTTP client may be mended by sending again (no connection, no
// answer, a dropped connection, a time-out); false for cancellation and an oversized answer.
bool is_retryable_failure(const std::exception_ptr& failure);

// True when `failure` is the cancellation of the calling task, which must end the work at once.
bool is_cancellation(const std::exception_ptr& failure);

// True for the statuses that are retried: 429 and 500-599.
inline bool is_retryable_status(int status) {
  return status == 429 || (status >= 500 && status <= 599);
}
inline bool is_success(int status) {
  return status >= 200 && status <= 299;
}

// Waits before retry number `retry` (1 or 2): retry x options.retry_wait.
boost::asio::awaitable<void> wait_before_retry(int retry, const LlmOptions& options);

// The message of an exception, for errors and logs.
std::string message_of(const std::exception_ptr& failure);

// "404 Not Found": the status and its standard reason phrase; the bare number when it has none.
std::string status_text(int status);

}  // namespace zc_insight::llm::detail
