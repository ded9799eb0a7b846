/*
 * Wraps one HTTP send so that its outcome comes back as a value, and answers the timing and
 * classification questions that a retry loop asks about it. `attempt` builds its options from the
 * deadline, sends, and stores a thrown exception in the result. The caller hands that stored
 * exception to the classifying functions or to `message_of`, which rethrow it inside a try block
 * to learn its type, so it must not be null there. `retry_in_time` and `wait_before_retry` compute
 * the same product and have to stay in step, or a retry could be approved for a shorter wait than
 * it gets.
 */
#include "http_exchange.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/system/system_error.hpp>

#include "zc_net/http_error.hpp"
#include "zc_runtime/timer.hpp"

namespace zc_insight::llm::detail {

std::shared_ptr<zc_net::HttpClient> make_client(const boost::asio::any_io_executor& executor) {
  return zc_net::HttpClient::create(executor);
}

zc_net::RequestOptions request_options(const LlmOptions& options,
                                       const std::optional<CallDeadline>& deadline) {
  zc_net::RequestOptions o;
  o.total_timeout = options.request_timeout;
  if (deadline) {
    // Rounding up keeps a fraction of a millisecond from becoming zero: 2.3 ms left gives 3 ms. A
    // deadline already behind yields a negative number, which the clamp lifts to 1 ms. The clamp
    // needs its upper bound to be no less than its lower one, so `request_timeout` must be at
    // least 1 ms.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    o.total_timeout = std::clamp(left, std::chrono::milliseconds(1), options.request_timeout);
  }
  o.read_timeout = std::chrono::milliseconds(0);
  o.max_body_bytes = kMaxAnswerBytes;
  o.follow_redirects = false;
  o.raise_for_status = false;
  return o;
}

boost::asio::awaitable<Attempt> attempt(zc_net::HttpClient& client, zc_net::Request request,
                                        const LlmOptions& options,
                                        const std::optional<CallDeadline>& deadline) {
  Attempt out;
  try {
    out.response = co_await client.send(std::move(request), request_options(options, deadline));
  } catch (const zc_net::HttpError& e) {
    // A cancelled request ends the way every cancelled wait of the runtime ends, so that time
    // limits and task handles recognise it as their own cancellation, not as a failure.
    out.failure = e.kind() == zc_net::HttpErrorKind::Cancelled
                      ? std::make_exception_ptr(
                            boost::system::system_error(boost::asio::error::operation_aborted))
                      : std::current_exception();
  } catch (...) {
    out.failure = std::current_exception();
  }
  co_return out;
}

bool is_retryable_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const zc_net::HttpError& e) {
    // Both kinds excluded here are final. Any other exception type ends in the catch-all as not
    // retryable, including the system_error that `attempt` puts in place of a cancellation.
    return e.kind() != zc_net::HttpErrorKind::Cancelled &&
           e.kind() != zc_net::HttpErrorKind::SizeLimit;
  } catch (...) {
    return false;
  }
}

bool is_cancellation(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const zc_net::HttpError& e) {
    return e.kind() == zc_net::HttpErrorKind::Cancelled;
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

bool retry_in_time(int retry, const LlmOptions& options,
                   const std::optional<CallDeadline>& deadline) {
  // The comparison is strict: with a retry wait of 500 ms, retry 2 needs more than 1000 ms before
  // the deadline.
  return !deadline || std::chrono::steady_clock::now() + retry * options.retry_wait < *deadline;
}

bool past(const std::optional<CallDeadline>& deadline) {
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

boost::asio::awaitable<void> wait_before_retry(int retry, const LlmOptions& options) {
  co_await zc_runtime::sleep(retry * options.retry_wait);
}

std::string message_of(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string status_text(int status) {
  namespace http = boost::beast::http;
  std::string out = std::to_string(status);
  // Beast also names a few codes of one web server (444, 499, 599); those are not standard.
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  if (status != 444 && status != 499 && status != 599 && reason != "<unknown-status>") {
    out += ' ';
    out.append(reason.data(), reason.size());
  }
  return out;
}

}  // namespace zc_insight::llm::detail
