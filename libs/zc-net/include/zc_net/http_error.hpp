#pragma once
// The one failure type of the HTTP client, with the kind callers branch on (retry, fall back,
// give up). Immutable; safe to share between threads.
#include <memory>
#include <string>

#include "zc_core/error.hpp"
#include "zc_net/http_types.hpp"

namespace zc_net {

enum class HttpErrorKind {
  ConnectFailed,   // refused, unreachable, name not resolved, connect time-out: nothing was sent
  TimedOut,        // read or total time-out after the connection stood
  ConnectionLost,  // reset, closed early, body cut short, empty reply, an answer that is not HTTP
  Tls,             // handshake or certificate verification failed
  HttpStatus,      // status >= 400 when the request asked to raise on it
  Cancelled,       // the awaiting task was cancelled
  SizeLimit,       // the body passed RequestOptions::max_body_bytes
  InvalidRequest,  // malformed URL, scheme other than http/https, refused redirect
  Other,           // local failures (out of memory, file write)
};

// Stable lower-case name of a kind, for logs and tests ("connect_failed", ...).
const char* to_string(HttpErrorKind kind);

class HttpError : public zc_core::Error {
 public:
  // `answer_status` is the status of an answer whose header block had arrived before the failure
  // (a body cut short, too large or too slow); 0 when none had.
  HttpError(HttpErrorKind kind, const std::string& message, int answer_status = 0);
  // An HttpStatus error keeps the response so callers can read its body and headers.
  HttpError(const std::string& message, Response response);

  HttpErrorKind kind() const { return kind_; }
  // Status, headers and body of the response; status 0 and empty unless kind() is HttpStatus.
  int status() const { return response_ ? response_->status : 0; }
  // The status of the answer the failure cut short, or status() for an HttpStatus error; 0 when
  // the failure came before any complete header block (nothing was answered).
  int answer_status() const { return answer_status_; }
  const std::string& body() const;
  const Headers& headers() const;

 private:
  HttpErrorKind kind_;
  int answer_status_ = 0;
  std::shared_ptr<const Response> response_;
};

}  // namespace zc_net
