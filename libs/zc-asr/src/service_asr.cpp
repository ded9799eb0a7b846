/*
 * Transcribes audio by posting it as a WAV file to an HTTP service and turning the JSON answer
 * into segments that fit the chunk. Three factories set up the same class for a fixed token, for
 * an account whose token can be refreshed, and for a loopback server reached without a proxy. Both
 * transcribe calls end in one request loop, which resends after a delay on transport failures and
 * retryable statuses, and at once after a 401 that a token refresh could answer. Whether a
 * language and a server name are set decides the id, the timeouts and the error texts.
 */
#include "zc_asr/service_asr.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "upstream_answer.hpp"
#include "zc_audio/wav.hpp"
#include "zc_core/json/codec.hpp"
#include "zc_net/http_client.hpp"
#include "zc_net/http_error.hpp"
#include "zc_net/secret_transport.hpp"
#include "zc_runtime/log.hpp"
#include "zc_runtime/timer.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete in larger
// coroutines (a false positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_asr {

namespace {

constexpr std::string_view kPath = "/v1/asr/transcribe";
constexpr std::string_view kTokenOverPlainHttp =
    "Harkwell service address must use https:// to send a key";

// Keeps the unreserved URL characters and writes each other byte as a percent sign and two hex
// digits, so "zh TW" becomes "zh%20TW". Multi-byte characters are encoded byte by byte.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Without the cast, a byte from 0x80 up could be negative where char is signed, and the shift
    // below would index before the table.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The path appended by the factories starts with a slash, so slashes left on the base would double
// it.
std::string without_trailing_slashes(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

// What a transport failure of a server of the user's own says: the server by its provider name
// and what it did, never the product service it is not.
std::string loopback_failure(const std::string& server, const std::exception_ptr& failure) {
  // Rethrowing is the way to look inside an exception_ptr. Other kinds and other exception types
  // fall through to the general text at the end.
  try {
    std::rethrow_exception(failure);
  } catch (const zc_net::HttpError& e) {
    switch (e.kind()) {
      case zc_net::HttpErrorKind::TimedOut:
        return server + " timed out";
      case zc_net::HttpErrorKind::ConnectFailed:
        return server + " refused the connection";
      case zc_net::HttpErrorKind::ConnectionLost:
        return server + " closed the connection";
      default:
        break;
    }
  } catch (...) {
  }
  return server + " is not reachable";
}

}  // namespace

// The id is "wav_" plus the first 16 digest bytes as 32 hex digits. It depends on the body alone,
// so resending the same audio carries the same id.
std::string wav_job_id(std::span<const std::uint8_t> body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The length check guards the loop below, which reads 16 digest bytes.
  if (EVP_Digest(body.data(), body.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 16)
    throw zc_core::Error("SHA-256 of the request body failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "wav_";
  for (unsigned i = 0; i < 16; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Each segment returned satisfies 0 <= start < end <= chunk_ms. With a chunk of 1000 ms, 990-1200
// becomes 990-1000, and 1500-1600, wholly past the end, becomes 999-1000.
std::vector<AsrSegment> service_segments(std::vector<ServiceSegment> segments,
                                         std::int64_t chunk_ms,
                                         const std::optional<std::string>& lang) {
  // At least 1 ms, or the upper bound of the clamp below would fall under its lower bound.
  chunk_ms = std::max<std::int64_t>(chunk_ms, 1);
  std::vector<AsrSegment> out;
  out.reserve(segments.size());
  for (auto& s : segments) {
    const std::string_view text = detail::trim_space(s.text);
    // The order of the times is checked before clamping, so a reversed or empty span is dropped
    // rather than stretched to 1 ms.
    if (text.empty() || s.start_ms >= s.end_ms) continue;
    const std::int64_t start = std::clamp<std::int64_t>(s.start_ms, 0, chunk_ms - 1);
    const std::int64_t end = std::min(s.end_ms, chunk_ms);
    // A segment wholly before zero clamps to start 0 with a negative end, and start + 1 keeps it 1
    // ms long. A segment without its own language takes that of the request.
    out.push_back(AsrSegment{std::string(text), start, end > start ? end : start + 1,
                             s.lang ? std::move(s.lang) : lang});
  }
  return out;
}

std::shared_ptr<ServiceAsr> ServiceAsr::with_transport(
    boost::asio::any_io_executor executor, std::string_view base, std::string_view token,
    std::string label, const zc_core::config::AsrTransport& transport) {
  return std::make_shared<ServiceAsr>(
      Private{}, detail::make_client(executor, "service ASR HTTP client"),
      without_trailing_slashes(base) + std::string(kPath), std::string(detail::trim_space(token)),
      std::move(label), std::nullopt, nullptr, transport, std::nullopt);
}

// The fixed token stays empty here; request() asks the token source instead.
std::shared_ptr<ServiceAsr> ServiceAsr::with_account(
    boost::asio::any_io_executor executor, std::string_view base,
    std::shared_ptr<ServiceToken> tokens, const zc_core::config::AsrTransport& transport) {
  return std::make_shared<ServiceAsr>(
      Private{}, detail::make_client(executor, "service ASR HTTP client"),
      without_trailing_slashes(base) + std::string(kPath), std::string(), "account", std::nullopt,
      std::move(tokens), transport, std::nullopt);
}

// Sets both a language and a server name, unlike the other factories. The endpoint is used as
// given, with no path appended.
std::shared_ptr<ServiceAsr> ServiceAsr::for_loopback(
    boost::asio::any_io_executor executor, std::string endpoint, std::string_view provider,
    std::string_view model, std::string language, const zc_core::config::AsrTransport& transport) {
  std::string label = std::string(provider) + ":" + std::string(model);
  const std::string_view name = detail::trim_space(provider);
  // A loopback server is reached directly: audio must not go through a proxy named by the
  // environment.
  zc_net::ClientOptions direct;
  direct.bypass_proxy = true;
  return std::make_shared<ServiceAsr>(
      Private{}, detail::make_client(executor, "service ASR HTTP client", direct),
      std::move(endpoint), std::string(), std::move(label), std::move(language), nullptr, transport,
      name.empty() ? std::string("Transcription server") : std::string(name));
}

ServiceAsr::ServiceAsr(Private, std::shared_ptr<zc_net::HttpClient> client, std::string url,
                       std::string token, std::string label, std::optional<std::string> language,
                       std::shared_ptr<ServiceToken> tokens,
                       const zc_core::config::AsrTransport& transport,
                       std::optional<std::string> server_name)
    : client_(std::move(client)),
      url_(std::move(url)),
      token_(std::move(token)),
      label_(std::move(label)),
      language_(std::move(language)),
      token_source_(std::move(tokens)),
      retry_delays_(transport.request_retries_secs),
      connect_secs_(transport.connect_secs),
      timeout_secs_(transport.timeout_secs),
      server_name_(std::move(server_name)) {}

ServiceAsr::~ServiceAsr() = default;

std::string ServiceAsr::id() const {
  // This tests whether a language was set, not whether it has text: a loopback instance with an
  // empty language still gets the bare label.
  return language_ ? label_ : "service:" + label_;
}

Task<std::vector<AsrSegment>> ServiceAsr::transcribe(std::span<const float> audio,
                                                     std::optional<std::string> lang) {
  co_return co_await request(audio, std::move(lang), true);
}

// Makes no delayed retries, though a 401 can still lead to one token refresh and a resend.
Task<std::vector<AsrSegment>> ServiceAsr::transcribe_once(std::span<const float> audio,
                                                          std::optional<std::string> lang) {
  co_return co_await request(audio, std::move(lang), false);
}

Task<std::vector<AsrSegment>> ServiceAsr::request(std::span<const float> audio,
                                                  std::optional<std::string> lang, bool retry) {
  // Samples past the service limit are not sent, and the chunk length below counts only those that
  // are.
  const std::size_t n = std::min(audio.size(), kServiceMaxSamples);
  const std::vector<std::uint8_t> wav = zc_audio::encode_wav(audio.first(n));
  const std::string body(wav.begin(), wav.end());
  const std::string job_id = wav_job_id(wav);
  // Sixteen samples make one millisecond, so 48000 samples give 3000 ms; fewer than 16 round up to
  // 1.
  const auto chunk_ms = std::max<std::int64_t>(static_cast<std::int64_t>(n / 16), 1);

  // An explicit language, even an empty one, wins over the configured one.
  std::optional<std::string> language = lang ? std::move(lang) : language_;
  // An empty language means that no lang parameter is sent. With "de" configured and an empty
  // string passed in, the request names no language, and the segments get no default either.
  if (language && language->empty()) language.reset();
  const std::string url = language ? url_ + "?lang=" + percent_encode(*language) : url_;

  // With a server name set, connecting may take as long as the whole request.
  const auto options =
      detail::request_options(server_name_ ? timeout_secs_ : connect_secs_, timeout_secs_);
  // The span views a member, so this object must outlive the coroutine.
  const std::span<const std::uint64_t> delays =
      retry ? std::span<const std::uint64_t>(retry_delays_) : std::span<const std::uint64_t>();
  std::size_t next_delay = 0;
  bool refreshed = false;
  std::optional<std::string> refreshed_token;

  for (;;) {
    zc_net::Request req;
    req.method = "POST";
    req.url = url;
    req.headers.add("Content-Type", "audio/wav");
    req.headers.add("X-Job-Id", job_id);
    std::string sent_token;
    if (token_source_) {
      // A refreshed token is used for one send; later rounds ask the token source again.
      if (refreshed_token) {
        sent_token = std::move(*refreshed_token);
        refreshed_token.reset();
      } else {
        sent_token = co_await token_source_->token();
      }
    } else {
      sent_token = token_;
    }
    if (!sent_token.empty()) {
      // The token travels in the clear over http://: only to this machine.
      zc_net::require_secret_transport(url, kTokenOverPlainHttp);
      req.headers.add("Authorization", "Bearer " + sent_token);
    }
    // Copied for each round, because the request is moved into the attempt and a retry needs the
    // body again.
    req.body = body;

    std::optional<std::uint64_t> delay;
    // The delay is taken before sending, so its absence marks the last try. Delays of 1 and 5
    // seconds allow three requests: two followed by a wait, and a third whose failure is thrown.
    if (next_delay < delays.size()) delay = delays[next_delay++];

    auto [response, failure] = co_await detail::attempt(*client_, std::move(req), options);
    if (failure) {
      // Cancellation, an oversized answer or a failure after a status arrived is passed on
      // unchanged, without a retry.
      if (!detail::is_transport_failure(failure)) std::rethrow_exception(failure);
      if (delay) {
        detail::log_retry("service ASR request", failure);
        co_await zc_runtime::sleep(std::chrono::seconds(*delay));
        continue;
      }
      const std::string message = server_name_ ? loopback_failure(*server_name_, failure)
                                               : std::string("Harkwell service is not reachable");
      // throw_with_nested attaches the exception being handled, so the failure is rethrown first
      // to become the nested cause.
      try {
        std::rethrow_exception(failure);
      } catch (...) {
        std::throw_with_nested(zc_core::Error(message));
      }
    }

    const int status = response.status;
    if (status >= 200 && status <= 299) {
      ServiceTranscript answer;
      try {
        answer = zc_core::json::read<ServiceTranscript>(response.body);
      } catch (const zc_core::json::ReadError& e) {
        throw zc_core::Error(std::string("invalid transcription answer: ") + e.what());
      }
      co_return service_segments(std::move(answer.segments), chunk_ms, language);
    }
    if (status == 401) {
      if (token_source_ && !refreshed) {
        // Set before the refresh, so a second 401 ends the request instead of looping.
        refreshed = true;
        // The failure is stored because C++ does not allow co_await inside a catch handler, and
        // the cancellation check below needs one.
        std::exception_ptr refresh_failure;
        try {
          refreshed_token = co_await token_source_->refresh_token(sent_token);
        } catch (...) {
          refresh_failure = std::current_exception();
        }
        if (!refresh_failure) continue;  // re-send at once; the delay taken stays spent
        // A refresh cut short because the call itself was abandoned is not a refused login.
        auto state = co_await boost::asio::this_coro::cancellation_state;
        if (state.cancelled() != boost::asio::cancellation_type::none)
          std::rethrow_exception(refresh_failure);
      }
      throw NonRetryableAsrError("Harkwell service HTTP 401: " +
                                 detail::error_detail(response.body));
    }
    // Returns only if a delay is left, which makes the dereference on the next line valid.
    detail::retry_or_throw(status, response.body, delay.has_value(), "Harkwell service");
    co_await zc_runtime::sleep(std::chrono::seconds(*delay));
  }
}

}  // namespace zc_asr
