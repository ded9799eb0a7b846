#pragma once
// HttpClient: HTTP/1.1 and HTTP/2 over libcurl, driven by an Asio executor so coroutines await
// requests without blocking a runtime thread. Shared and thread-safe: any thread may start
// requests; connections are pooled per client.
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>

#include "zc_net/http_error.hpp"
#include "zc_net/http_types.hpp"

namespace zc_net {

struct ClientOptions {
  std::string user_agent = "Harkwell";
  // Certificate bundle to trust instead of the system's; empty means the system's.
  std::string ca_file;
  // Never use a proxy from the environment (http_proxy, ...): for servers on this machine, whose
  // traffic must not leave it.
  bool bypass_proxy = false;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  using Signature = void(std::exception_ptr, Response);

  // A client whose transfers run on a strand of `executor`. The client must not outlive the
  // executor's context; a request in flight keeps the client alive.
  static std::shared_ptr<HttpClient> create(boost::asio::any_io_executor executor,
                                            ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends a request. Completes with the response (any status unless options.raise_for_status)
  // or an HttpError; cancelling the operation (per-operation cancellation of any type) aborts the
  // transfer at once and completes with HttpError(Cancelled). The handler runs on its associated
  // executor, or on the client's strand when it has none; never inside libcurl's callbacks.
  template <typename Token>
  auto async_send(Request request, RequestOptions options, Token&& token) {
    return boost::asio::async_initiate<Token, Signature>(
        [self = shared_from_this()](auto handler, Request r, RequestOptions o) {
          self->start(std::move(r), std::move(o),
                      boost::asio::any_completion_handler<Signature>(std::move(handler)));
        },
        token, std::move(request), std::move(options));
  }

  // Coroutine forms of async_send. Throw HttpError (or what an on_data callback threw).
  boost::asio::awaitable<Response> send(Request request, RequestOptions options = {});
  boost::asio::awaitable<Response> get(std::string url, Headers headers = {},
                                       RequestOptions options = {});
  boost::asio::awaitable<Response> post(std::string url, std::string body, std::string content_type,
                                        Headers headers = {}, RequestOptions options = {});
  boost::asio::awaitable<Response> post(std::string url, MultipartForm form, Headers headers = {},
                                        RequestOptions options = {});

  // Streams the response body into `destination`. The bytes go to "<destination>.part" first,
  // which replaces `destination` only when the transfer succeeded and is removed otherwise.
  // Status >= 400 always throws. options.on_data, if set, sees the bytes too. The body limit
  // applies as for any request (a larger file needs a larger options.max_body_bytes). Returns the
  // response without its body (body_bytes is the size).
  boost::asio::awaitable<Response> download(Request request, std::filesystem::path destination,
                                            RequestOptions options = {});

  // Number of requests in flight (for tests and diagnostics).
  std::size_t active_requests() const;

  struct Impl;

 private:
  explicit HttpClient(std::unique_ptr<Impl> impl);
  void start(Request request, RequestOptions options,
             boost::asio::any_completion_handler<Signature> handler);

  std::unique_ptr<Impl> impl_;
};

}  // namespace zc_net
