#pragma once
// One request's libcurl easy handle with the buffers it points into, its callbacks and the
// translation of its outcome into a Response or an HttpError. Touched only on the client's strand
// once handed to the multi handle.
#include <curl/curl.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>

#include "zc_net/http_client.hpp"

namespace zc_net::detail {

class CurlTransfer {
 public:
  // Builds the easy handle; throws HttpError(InvalidRequest/Other) for a request curl cannot send.
  CurlTransfer(Request request, RequestOptions options, const ClientOptions& client);
  ~CurlTransfer();
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  CURL* easy() const { return easy_; }
  // The exception (or nullptr) and response for a transfer that ended with `code`.
  std::exception_ptr outcome(CURLcode code, Response& response);
  // Drops the caller's callbacks and what they hold, before the caller resumes.
  void release_callbacks() {
    options_.on_data = nullptr;
    options_.on_progress = nullptr;
  }
  // An HttpError(Cancelled) for this request.
  std::exception_ptr cancelled() const;

  // Set by the client.
  std::shared_ptr<HttpClient> keep_alive;
  boost::asio::any_completion_handler<HttpClient::Signature> handler;
  // Keeps the waiting handler's executor from running out of work while the transfer runs.
  boost::asio::any_completion_executor handler_work;
  bool added = false;
  bool finished = false;

 private:
  void configure(Request& request, const ClientOptions& client);
  void release();
  static size_t on_header(char* data, size_t size, size_t count, void* self);
  static size_t on_write(char* data, size_t size, size_t count, void* self);
  size_t header(std::string_view line);
  size_t write(std::string_view chunk);
  size_t abort(HttpErrorKind kind, std::string message);
  std::string describe() const;
  // The HttpStatus error of the answer read so far.
  std::exception_ptr status_error();
  // True once the request went out: a failure after that which is not a transport error is the
  // answer's fault.
  bool request_sent() const;

  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  curl_mime* mime_ = nullptr;
  std::string method_;
  std::string safe_url_;
  std::string raw_body_;
  RequestOptions options_;
  Response response_;
  bool body_started_ = false;
  int answer_status_ = 0;       // the final answer's status once its header block is complete
  bool body_to_error_ = false;  // an error status whose body goes to the error, not the sink
  std::optional<std::uint64_t> total_;
  std::optional<HttpErrorKind> abort_kind_;
  std::string abort_message_;
  std::exception_ptr callback_error_;
  char errbuf_[CURL_ERROR_SIZE] = {};
};

// The URL without user info, query and fragment: fit for messages and logs.
std::string redact_url(const std::string& url);

}  // namespace zc_net::detail
