#pragma once
// The network side of speaker-model updates: the HTTP client that follows only trusted redirects,
// and the download of a model file from one mirror into the update cache. A Client is shared by
// reference count and safe to use from several tasks at once.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zc_engine/speakers/updates.hpp"
#include "zc_net/http_types.hpp"

namespace zc_net {
class HttpClient;
}

namespace zc_engine::speakers::updates {

// The limit of one request, from connecting until the end of the body, redirects included.
inline constexpr std::chrono::seconds kRequestLimit{120};
// Addresses one request may visit, the first one included.
inline constexpr int kMaxAddresses = 3;

class Client {
 public:
  // Receives the body of the answer, piece by piece; what it throws ends the request.
  using Sink = std::function<void(std::string_view chunk)>;

  explicit Client(std::shared_ptr<zc_net::HttpClient> http);

  // GET `url` without credentials or extra headers, within `limit` (kRequestLimit by default). A
  // redirect is followed by hand when its Location, resolved against the address that answered,
  // is trusted (trusted_url) and fewer than kMaxAddresses addresses were requested; one not
  // followed is the answer. The body of the answer goes to `sink`, never a followed redirect's.
  // Throws zc_net::HttpError for a transport failure, a time-out or a status of 400 or above.
  boost::asio::awaitable<zc_net::Response> get(std::string url, Sink sink,
                                               std::chrono::milliseconds limit = kRequestLimit);

 private:
  std::shared_ptr<zc_net::HttpClient> http_;
};

// A new client whose transfers run on `executor`. Throws the HTTP client's construction error.
std::shared_ptr<Client> client(boost::asio::any_io_executor executor);

// Fetches the model of `update` from one mirror into `temp`, checking its size and SHA-256 while
// it streams, then flushes it and moves it over `cache` (a rename within the folder). Throws
// zc_core::Error "Voice model download exceeds the declared size" (the excess is neither hashed
// nor written), "Voice model checksum did not match" (fewer bytes or another digest), the HTTP
// client's errors and the file errors. A failure leaves neither `temp` nor a changed `cache`.
// File creation, flushing, moving and removal run on the blocking pool.
boost::asio::awaitable<void> download(Client& client, std::string mirror,
                                      std::filesystem::path temp, const VoiceModelUpdate& update,
                                      std::filesystem::path cache);

}  // namespace zc_engine::speakers::updates
