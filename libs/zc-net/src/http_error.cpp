/*
 * Turns failed HTTP exchanges into exceptions that carry a kind, and gives each kind a fixed text
 * name. An error built from a Response has the HttpStatus kind and keeps the whole answer; one
 * built from a kind and a message holds no answer, and its accessors yield empty values.
 */
#include "zc_net/http_error.hpp"

namespace zc_net {

const char* to_string(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::ConnectFailed:
      return "connect_failed";
    case HttpErrorKind::TimedOut:
      return "timed_out";
    case HttpErrorKind::ConnectionLost:
      return "connection_lost";
    case HttpErrorKind::Tls:
      return "tls";
    case HttpErrorKind::HttpStatus:
      return "http_status";
    case HttpErrorKind::Cancelled:
      return "cancelled";
    case HttpErrorKind::SizeLimit:
      return "size_limit";
    case HttpErrorKind::InvalidRequest:
      return "invalid_request";
    case HttpErrorKind::Other:
      return "other";
  }
  return "other";
}

HttpError::HttpError(HttpErrorKind kind, const std::string& message, int answer_status)
    : zc_core::Error(message), kind_(kind), answer_status_(answer_status) {}

HttpError::HttpError(const std::string& message, Response response)
    : zc_core::Error(message),
      kind_(HttpErrorKind::HttpStatus),
      answer_status_(response.status),
      response_(std::make_shared<const Response>(std::move(response))) {}

// The static string gives the reference something to point to when no answer is held.
const std::string& HttpError::body() const {
  static const std::string empty;
  return response_ ? response_->body : empty;
}

const Headers& HttpError::headers() const {
  static const Headers empty;
  return response_ ? response_->headers : empty;
}

}  // namespace zc_net
