#pragma once
// ServiceAsr: the adapter of the product's online transcription service and of loopback
// transcription servers that speak its wire format (a WAV body in, timed segments out).
// Immutable after construction; any number of calls may run at once from any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "zc_asr/adapter.hpp"
#include "zc_core/config/service.hpp"
#include "zc_core/json/codec.hpp"

namespace zc_net {
class HttpClient;
}

namespace zc_asr {

// One segment of the service's answer, times in milliseconds of the chunk sent.
struct ServiceSegment {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string text;
  std::optional<std::string> lang;

  static constexpr auto json_fields() {
    using zc_core::json::field;
    using T = ServiceSegment;
    return std::tuple{field("start_ms", &T::start_ms), field("end_ms", &T::end_ms),
                      field("text", &T::text), field("lang", &T::lang)};
  }
};

// The service's answer: {"segments": [...]}; a missing list is empty, null is refused.
struct ServiceTranscript {
  std::vector<ServiceSegment> segments;

  static constexpr auto json_fields() {
    using zc_core::json::field;
    return std::tuple{field("segments", &ServiceTranscript::segments).dflt()};
  }
};

// Longest audio one request carries: 30 s at 16 kHz. Samples beyond it are not sent.
inline constexpr std::size_t kServiceMaxSamples = 480'000;

// The "X-Job-Id" of a request body: "wav_" and the first 32 lower-case hex digits of its SHA-256.
std::string wav_job_id(std::span<const std::uint8_t> body);

// Turns the service's segments into adapter segments for a chunk of `chunk_ms` (at least 1)
// milliseconds: blank texts and empty or reversed ranges are dropped, the rest trimmed and
// clamped so that 0 <= start < end <= chunk_ms; a segment without "lang" gets `lang`.
std::vector<AsrSegment> service_segments(std::vector<ServiceSegment> segments,
                                         std::int64_t chunk_ms,
                                         const std::optional<std::string>& lang);

class ServiceAsr final : public AsrAdapter {
 public:
  // The product service at `base` with a fixed bearer token (trimmed; empty sends none). The
  // endpoint is `base` without trailing "/" followed by "/v1/asr/transcribe"; the client gets the
  // transport's connect and total time-outs and follows no redirects. Requests run on `executor`,
  // whose context must outlive the adapter. The id is "service:" + `label`.
  static std::shared_ptr<ServiceAsr> with_transport(boost::asio::any_io_executor executor,
                                                    std::string_view base, std::string_view token,
                                                    std::string label,
                                                    const zc_core::config::AsrTransport& transport);
  // The same with the signed-in account as token source (label "account"): every attempt asks
  // `tokens` for the token, and a 401 leads to one refresh per call.
  static std::shared_ptr<ServiceAsr> with_account(boost::asio::any_io_executor executor,
                                                  std::string_view base,
                                                  std::shared_ptr<ServiceToken> tokens,
                                                  const zc_core::config::AsrTransport& transport);
  // A transcription server on the loopback address at the complete `endpoint`, without token,
  // with a configured `language` (possibly empty) and the total time-out only. The id is
  // "{provider}:{model}". A transport failure names the provider (trimmed; "Transcription
  // server" when blank): "{provider} timed out", "{provider} refused the connection",
  // "{provider} closed the connection" (reset, dropped, or an answer that is not HTTP), else
  // "{provider} is not reachable". Used by from_config, which checks the address first.
  static std::shared_ptr<ServiceAsr> for_loopback(boost::asio::any_io_executor executor,
                                                  std::string endpoint, std::string_view provider,
                                                  std::string_view model, std::string language,
                                                  const zc_core::config::AsrTransport& transport);

  ServiceAsr(const ServiceAsr&) = delete;
  ServiceAsr& operator=(const ServiceAsr&) = delete;
  ~ServiceAsr() override;

  std::string id() const override;
  double usd_per_minute() const override { return 0.0; }
  Task<std::vector<AsrSegment>> transcribe(std::span<const float> audio,
                                           std::optional<std::string> lang) override;
  Task<std::vector<AsrSegment>> transcribe_once(std::span<const float> audio,
                                                std::optional<std::string> lang) override;

  // One transcription: retries transport failures, 429 and 5xx with the configured delays when
  // `retry` is set. Throws QuotaExceeded (402), RetryableUpstreamError (429/5xx after the last
  // delay), NonRetryableAsrError (401 that a refresh did not mend), zc_core::Error
  // "Harkwell service HTTP ...", "Harkwell service is not reachable" or, from a loopback server,
  // one of its texts named at for_loopback (each with the client's error nested), the token
  // source's own error, the client's zc_net::HttpError when the body of a
  // success could not be read (no retry), or a decode error of the answer. A non-empty token
  // goes only to an https:// address or over http:// to this machine; otherwise the call fails
  // before connecting with "Harkwell service address must use https:// to send a key".
  Task<std::vector<AsrSegment>> request(std::span<const float> audio,
                                        std::optional<std::string> lang, bool retry);

  // The complete endpoint.
  const std::string& url() const { return url_; }

 private:
  struct Private {};

 public:
  ServiceAsr(Private, std::shared_ptr<zc_net::HttpClient> client, std::string url,
             std::string token, std::string label, std::optional<std::string> language,
             std::shared_ptr<ServiceToken> tokens, const zc_core::config::AsrTransport& transport,
             std::optional<std::string> server_name);

 private:
  std::shared_ptr<zc_net::HttpClient> client_;
  std::string url_;
  std::string token_;
  std::string label_;
  std::optional<std::string> language_;
  std::shared_ptr<ServiceToken> token_source_;
  std::vector<std::uint64_t> retry_delays_;
  std::uint64_t connect_secs_;
  std::uint64_t timeout_secs_;
  // A loopback server's provider name; none for the product service. Set, the attempt has the
  // total time-out only and a time-out names the provider.
  std::optional<std::string> server_name_;
};

}  // namespace zc_asr
