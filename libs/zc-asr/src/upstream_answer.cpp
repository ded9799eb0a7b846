/*
 * Holds the steps shared by adapters that talk to an HTTP transcription server: building the
 * client and the options, sending one request, and judging its outcome. An attempt ends in either
 * a response or a stored failure; the caller then asks whether the failure was one of transport,
 * or hands an error status to the function that returns for a retry and throws otherwise. The text
 * helpers decode UTF-8 strictly, so an answer with broken bytes still gives a valid error message.
 * The functions keep no state between calls.
 */
#include "upstream_answer.hpp"

#include "zc_asr/adapter.hpp"

#include "zc_net/http_error.hpp"
#include "zc_runtime/log.hpp"
#include "zc_core/utf8.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace zc_asr::detail {

namespace {

// U+FFFD, the Unicode replacement character, in its three UTF-8 bytes.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it is not one; `bad`
// receives how many bytes form the maximal invalid prefix (at least 1) in that case.
std::size_t utf8_sequence(std::string_view s, std::size_t& bad) {
  // The first byte is read without a length check, so s must not be empty; both callers loop only
  // while bytes remain.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  // C0 and C1 are left out because they could only begin overlong forms; lead bytes above F4 would
  // pass U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // A smaller second byte after E0 would encode a character that fits in two bytes; the limit
    // after F0 does the same for three.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    // Keeps four-byte sequences at or below U+10FFFF.
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (i >= s.size()) return 0;
    const unsigned char lower = i == 1 ? lo : 0x80, upper = i == 1 ? hi : 0xBF;
    if (b(i) < lower || b(i) > upper) return 0;
    // Bytes accepted so far count as one broken unit. For E2 82 41 the third byte fails with bad
    // at 2, so the caller skips two bytes and resumes at 41.
    bad = i + 1;
  }
  return len;
}

using zc_core::utf8::decode;

bool is_space(char32_t c) {
  // The Unicode White_Space property.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

// Gives the number and its reason phrase, as in "404 Not Found"; a code not listed here gives the
// number alone.
std::string status_text(int status) {
  const char* reason = nullptr;
  switch (status) {
    case 100:
      reason = "Continue";
      break;
    case 101:
      reason = "Switching Protocols";
      break;
    case 102:
      reason = "Processing";
      break;
    case 103:
      reason = "Early Hints";
      break;
    case 200:
      reason = "OK";
      break;
    case 201:
      reason = "Created";
      break;
    case 202:
      reason = "Accepted";
      break;
    case 203:
      reason = "Non-Authoritative Information";
      break;
    case 204:
      reason = "No Content";
      break;
    case 205:
      reason = "Reset Content";
      break;
    case 206:
      reason = "Partial Content";
      break;
    case 207:
      reason = "Multi-Status";
      break;
    case 208:
      reason = "Already Reported";
      break;
    case 226:
      reason = "IM Used";
      break;
    case 300:
      reason = "Multiple Choices";
      break;
    case 301:
      reason = "Moved Permanently";
      break;
    case 302:
      reason = "Found";
      break;
    case 303:
      reason = "See Other";
      break;
    case 304:
      reason = "Not Modified";
      break;
    case 305:
      reason = "Use Proxy";
      break;
    case 307:
      reason = "Temporary Redirect";
      break;
    case 308:
      reason = "Permanent Redirect";
      break;
    case 400:
      reason = "Bad Request";
      break;
    case 401:
      reason = "Unauthorized";
      break;
    case 402:
      reason = "Payment Required";
      break;
    case 403:
      reason = "Forbidden";
      break;
    case 404:
      reason = "Not Found";
      break;
    case 405:
      reason = "Method Not Allowed";
      break;
    case 406:
      reason = "Not Acceptable";
      break;
    case 407:
      reason = "Proxy Authentication Required";
      break;
    case 408:
      reason = "Request Timeout";
      break;
    case 409:
      reason = "Conflict";
      break;
    case 410:
      reason = "Gone";
      break;
    case 411:
      reason = "Length Required";
      break;
    case 412:
      reason = "Precondition Failed";
      break;
    case 413:
      reason = "Payload Too Large";
      break;
    case 414:
      reason = "URI Too Long";
      break;
    case 415:
      reason = "Unsupported Media Type";
      break;
    case 416:
      reason = "Range Not Satisfiable";
      break;
    case 417:
      reason = "Expectation Failed";
      break;
    case 418:
      reason = "I'm a teapot";
      break;
    case 421:
      reason = "Misdirected Request";
      break;
    case 422:
      reason = "Unprocessable Entity";
      break;
    case 423:
      reason = "Locked";
      break;
    case 424:
      reason = "Failed Dependency";
      break;
    case 425:
      reason = "Too Early";
      break;
    case 426:
      reason = "Upgrade Required";
      break;
    case 428:
      reason = "Precondition Required";
      break;
    case 429:
      reason = "Too Many Requests";
      break;
    case 431:
      reason = "Request Header Fields Too Large";
      break;
    case 451:
      reason = "Unavailable For Legal Reasons";
      break;
    case 500:
      reason = "Internal Server Error";
      break;
    case 501:
      reason = "Not Implemented";
      break;
    case 502:
      reason = "Bad Gateway";
      break;
    case 503:
      reason = "Service Unavailable";
      break;
    case 504:
      reason = "Gateway Timeout";
      break;
    case 505:
      reason = "HTTP Version Not Supported";
      break;
    case 506:
      reason = "Variant Also Negotiates";
      break;
    case 507:
      reason = "Insufficient Storage";
      break;
    case 508:
      reason = "Loop Detected";
      break;
    case 510:
      reason = "Not Extended";
      break;
    case 511:
      reason = "Network Authentication Required";
      break;
    default:
      break;
  }
  std::string out = std::to_string(status);
  if (reason) {
    out += ' ';
    out += reason;
  }
  return out;
}

// Cuts the body at 300 characters, not bytes, so no sequence is split and the result can reach
// 1200 bytes. Each broken unit becomes one replacement character and counts as one.
std::string error_detail(std::string_view body) {
  constexpr std::size_t kMaxChars = 300;
  std::string out;
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < body.size() && chars < kMaxChars) {
    std::size_t bad = 1;
    const std::size_t len = utf8_sequence(body.substr(i), bad);
    if (len == 0) {
      out += kReplacement;
      i += bad;
    } else {
      out.append(body.substr(i, len));
      i += len;
    }
    ++chars;
  }
  return out;
}

// Trims Unicode white space at both ends, not just ASCII. The result is a view into the caller's
// text and is valid only as long as that text is.
std::string_view trim_space(std::string_view text) {
  // Leading: decode forward.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t bad = 1;
    const std::size_t len = utf8_sequence(text.substr(start), bad);
    // An invalid sequence counts as content and ends the trimming; the length test also keeps it
    // away from decode().
    if (len == 0 || !is_space(decode(text.substr(start), len))) break;
    start += len;
  }
  // Trailing: find the start of the last sequence and test it.
  std::size_t end = text.size();
  // Steps back over at most three continuation bytes to a lead byte. For "a" followed by E3 80 80,
  // the ideographic space, begin goes from 3 to 1, the three bytes decode as a space, and end
  // becomes 1.
  while (end > start) {
    std::size_t begin = end - 1;
    while (begin > start && end - begin < 4 &&
           (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80)
      --begin;
    std::size_t bad = 1;
    const std::size_t len = utf8_sequence(text.substr(begin, end - begin), bad);
    // The sequence must fill the whole range up to end; otherwise stray bytes after a valid
    // character would be cut off with it.
    if (len != end - begin || !is_space(decode(text.substr(begin), len))) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

zc_net::RequestOptions request_options(std::uint64_t connect_secs, std::uint64_t total_secs) {
  // Seconds from the settings are at most a day; the cap keeps a hand-edited value from wrapping.
  constexpr std::uint64_t kMaxSecs = 1'000'000;
  zc_net::RequestOptions o;
  o.connect_timeout = std::chrono::seconds(std::min(connect_secs, kMaxSecs));
  o.total_timeout = std::chrono::seconds(std::min(total_secs, kMaxSecs));
  o.read_timeout = std::chrono::milliseconds(0);
  // Redirects and error statuses are to come back as plain responses, so the caller judges the
  // status itself.
  o.follow_redirects = false;
  o.raise_for_status = false;
  o.max_body_bytes = kMaxAnswerBytes;
  return o;
}

// Failures are stored rather than thrown, so the caller can wait and retry outside a catch
// handler. The client is held by reference and must outlive the call.
boost::asio::awaitable<Attempt> attempt(zc_net::HttpClient& client, zc_net::Request request,
                                        zc_net::RequestOptions options) {
  Attempt out;
  try {
    out.response = co_await client.send(std::move(request), std::move(options));
  } catch (const zc_net::HttpError& e) {
    const int status = e.answer_status();
    const bool read_failure = e.kind() == zc_net::HttpErrorKind::ConnectionLost ||
                              e.kind() == zc_net::HttpErrorKind::TimedOut ||
                              e.kind() == zc_net::HttpErrorKind::SizeLimit;
    // If the body of an error answer cannot be read, its status still decides what happens: a 503
    // cut off midway stays a 503 without its text. A success status is no use without its body, so
    // that case stays a failure.
    if (read_failure && status >= 300) {
      out.response.status = status;
    } else {
      out.failure = std::current_exception();
    }
  } catch (...) {
    out.failure = std::current_exception();
  }
  co_return out;
}

// Only writes the log line; the waiting and resending are up to the caller.
void log_retry(std::string_view what, const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    zc_runtime::logger(kLogTarget)->warn("{} failed, retrying: {}", what, e.what());
  } catch (...) {
    zc_runtime::logger(kLogTarget)->warn("{} failed, retrying", what);
  }
}

// True only for HTTP errors that came before any answer status, apart from cancellation and the
// size limit. The pointer must not be null, since it is rethrown.
bool is_transport_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const zc_net::HttpError& e) {
    return e.kind() != zc_net::HttpErrorKind::Cancelled &&
           e.kind() != zc_net::HttpErrorKind::SizeLimit && e.answer_status() == 0;
  } catch (...) {
    return false;
  }
}

// Converts to whole milliseconds, so 0.0625 s, or 62.5 ms, gives 63 and -0.0625 s gives -63. NaN
// gives 0, and values out of range, infinities included, stop at the limits of the type.
std::int64_t seconds_to_ms(double seconds) {
  const double ms = std::round(seconds * 1000.0);  // std::round rounds halves away from zero
  // 2^63 is exactly representable; every double below it converts without overflow.
  constexpr double kLimit = 9223372036854775808.0;
  // These checks come before the cast, because converting NaN or an out-of-range double to an
  // integer is undefined behaviour.
  if (std::isnan(ms)) return 0;
  if (ms >= kLimit) return std::numeric_limits<std::int64_t>::max();
  // Strictly less, since -2^63 itself fits in the type.
  if (ms < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

// Returning means that the caller may wait and send again; every other outcome is an exception. A
// retryable status with no retry left throws its own error type, which carries the status.
void retry_or_throw(int status, std::string_view body, bool retry_left, std::string_view service) {
  // Tested first, so a 402 is reported as spent quota whatever the retry rule says.
  if (status == 402) throw QuotaExceeded();
  if (is_retryable_status(status)) {
    if (retry_left) return;
    throw RetryableUpstreamError(static_cast<std::uint16_t>(status), error_detail(body));
  }
  throw zc_core::Error(std::string(service) + " HTTP " + status_text(status) + ": " +
                       error_detail(body));
}

// On failure, what becomes the message of the outer error and the original exception is nested
// inside it.
std::shared_ptr<zc_net::HttpClient> make_client(const boost::asio::any_io_executor& executor,
                                                std::string_view what,
                                                zc_net::ClientOptions options) {
  try {
    return zc_net::HttpClient::create(executor, std::move(options));
  } catch (...) {
    std::throw_with_nested(zc_core::Error(std::string(what)));
  }
}

}  // namespace zc_asr::detail
