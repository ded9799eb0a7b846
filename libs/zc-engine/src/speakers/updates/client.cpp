#include <curl/curl.h>

#include <memory>
#include <optional>
#include <utility>

#include "zc_engine/speakers/updates_client.hpp"
#include "zc_net/http_client.hpp"
#include "zc_net/http_error.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete in larger
// coroutines (a false positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine::speakers::updates {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Body bytes of one answer held back until it is known whether that answer is a redirect that will
// be followed. A redirect with a longer body is not followed: its bytes have gone to the sink.
constexpr std::size_t kHeldBytes = 16 * 1024;

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// `location` resolved against `base`, as the transfer would resolve it; none when it does not
// parse.
std::optional<std::string> resolve(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* text = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || text == nullptr) {
    return std::nullopt;
  }
  std::string out(text);
  curl_free(text);
  return out;
}

// The body of one answer on its way to the caller's sink: held while it is short, passed on once
// it is long or the answer turns out not to be a followed redirect.
class HopBody {
 public:
  explicit HopBody(Client::Sink sink) : sink_(std::move(sink)) {}

  void take(std::string_view chunk) {
    if (!passing_ && held_.size() + chunk.size() <= kHeldBytes) {
      held_.append(chunk);
      return;
    }
    release();
    sink_(chunk);
  }
  // Hands the held bytes on; from now on every byte goes straight through.
  void release() {
    if (passing_) return;
    passing_ = true;
    if (!held_.empty()) sink_(std::exchange(held_, {}));
  }
  bool passing() const { return passing_; }

 private:
  Client::Sink sink_;
  std::string held_;
  bool passing_ = false;
};

}  // namespace

Client::Client(std::shared_ptr<zc_net::HttpClient> http) : http_(std::move(http)) {}

asio::awaitable<zc_net::Response> Client::get(std::string url, Sink sink,
                                              std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (int requested = 1;; ++requested) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      throw zc_net::HttpError(zc_net::HttpErrorKind::TimedOut, "GET " + url + ": timed out");
    }
    auto body = std::make_shared<HopBody>(sink);
    zc_net::RequestOptions options;
    options.total_timeout = left;
    options.read_timeout = std::chrono::milliseconds(0);
    options.follow_redirects = false;
    options.raise_for_status = true;
    options.max_body_bytes = std::nullopt;  // the sinks bound what they take
    options.on_data = [body](std::string_view chunk) { body->take(chunk); };
    zc_net::Request request;
    request.url = url;
    zc_net::Response response = co_await http_->send(std::move(request), std::move(options));

    std::optional<std::string> next;
    if (is_redirect(response.status) && requested < kMaxAddresses && !body->passing()) {
      if (auto location = response.header("Location")) next = resolve(url, *location);
    }
    if (!next || !trusted_url(*next)) {
      body->release();
      co_return response;
    }
    url = std::move(*next);
  }
}

std::shared_ptr<Client> client(asio::any_io_executor executor) {
  return std::make_shared<Client>(zc_net::HttpClient::create(std::move(executor)));
}

}  // namespace zc_engine::speakers::updates
