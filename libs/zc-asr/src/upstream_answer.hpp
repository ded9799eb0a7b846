#pragma once
// What the network adapters share when they read an upstream answer: status texts, the error
// detail quoted from a body, white-space trimming of segment texts and the rounding of seconds.
// Pure functions.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "zc_net/http_client.hpp"
#include "zc_net/http_types.hpp"

namespace zc_asr::detail {

// Largest answer body read; a transcript of a chunk is a few kilobytes, so anything near this
// is not a transcript.
inline constexpr std::uint64_t kMaxAnswerBytes = 8u << 20;

// The adapters' HTTP client; a failure to create it is wrapped in an error named `what`.
std::shared_ptr<zc_net::HttpClient> make_client(const boost::asio::any_io_executor& executor,
                                                std::string_view what,
                                                zc_net::ClientOptions options = {});

// Request options of the adapters: no redirects, no stall time-out, the given connect and total
// time-outs in seconds (0 leaves curl's connect default and no total limit).
zc_net::RequestOptions request_options(std::uint64_t connect_secs, std::uint64_t total_secs);

// One request: the answer, or the client's failure kept for the caller to classify. An answer
// whose body could not be read completely (cut short, too large, too slow) that is not a success
// comes back as that status with an empty body; a success whose body could not be read keeps the
// client's read error, which is_transport_failure() does not count.
struct Attempt {
  zc_net::Response response;
  std::exception_ptr failure;
};
boost::asio::awaitable<Attempt> attempt(zc_net::HttpClient& client, zc_net::Request request,
                                        zc_net::RequestOptions options);

// Logs "{what} failed, retrying: {error}" for a transport failure that will be retried.
void log_retry(std::string_view what, const std::exception_ptr& failure);

// True when a failure of the HTTP client counts as a transport failure that a retry may mend;
// false for a cancelled call, an answer over the size limit and a failure to read an answer that
// had arrived, which end the call as they are.
bool is_transport_failure(const std::exception_ptr& failure);

// "403 Forbidden": the status number and its standard reason phrase; the bare number when the
// status has none.
std::string status_text(int status);

// True for the statuses a network call retries: 429 and 500-599.
inline bool is_retryable_status(int status) {
  return status == 429 || (status >= 500 && status <= 599);
}

// For an answer that is neither success nor a refused login: throws QuotaExceeded for 402,
// RetryableUpstreamError for 429/5xx when no retry is left, and otherwise
// "{service} HTTP {status text}: {detail}"; returns (without throwing) only when the caller should
// wait its next delay and try again.
void retry_or_throw(int status, std::string_view body, bool retry_left, std::string_view service);

// The body as quoted in an error: invalid UTF-8 replaced by U+FFFD (error texts end up in JSON),
// cut to its first 300 characters.
std::string error_detail(std::string_view body);

// `text` without leading and trailing Unicode white space (ASCII, no-break and ideographic
// spaces, line and paragraph separators, ...). Invalid UTF-8 is left as it is.
std::string_view trim_space(std::string_view text);

// `seconds` x 1000 rounded to the nearest integer, halves away from zero, saturating at the
// signed 64-bit range.
std::int64_t seconds_to_ms(double seconds);

// The adapters' log target.
inline constexpr std::string_view kLogTarget = "zc_asr";

}  // namespace zc_asr::detail
