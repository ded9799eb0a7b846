#pragma once
// HttpAsr: the adapter of OpenAI-compatible transcription endpoints (protocol "openai") and of the
// diarizing cloud provider (protocol "moss"): a multipart upload of the chunk as WAV, answered by
// JSON text and timed segments. Immutable after construction except for its request permits; any
// number of calls may run at once from any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "zc_asr/adapter.hpp"
#include "zc_core/config/service.hpp"
#include "zc_core/json/codec.hpp"
#include "zc_net/http_types.hpp"

namespace zc_net {
class HttpClient;
}
namespace zc_runtime {
class Semaphore;
}

namespace zc_asr {

// One timed piece of an OpenAI-style answer, times in seconds.
struct TimedText {
  double start = 0;
  double end = 0;
  std::string text;

  static constexpr auto json_fields() {
    using zc_core::json::field;
    return std::tuple{field("start", &TimedText::start), field("end", &TimedText::end),
                      field("text", &TimedText::text)};
  }
};

// An OpenAI-style answer. Missing "text" and "segments" are empty (null is refused); a missing
// or null "language" is none. Other keys (speakers, words, ...) are not read.
struct Transcript {
  std::string text;
  std::vector<TimedText> segments;
  std::optional<std::string> language;

  static constexpr auto json_fields() {
    using zc_core::json::field;
    using T = Transcript;
    return std::tuple{field("text", &T::text).dflt(), field("segments", &T::segments).dflt(),
                      field("language", &T::language)};
  }
};

// Turns an answer into adapter segments for a chunk of `chunk_ms` (at least 1) milliseconds.
// With `segment_timestamps` and segments present: blank or empty-range segments are dropped and
// the rest clamped to 0 <= start < end <= chunk_ms; otherwise the whole "text" is one segment
// over the chunk (none when blank). Every segment carries the answer's language when it names
// one, else `lang`.
std::vector<AsrSegment> transcript_segments(Transcript answer, std::int64_t chunk_ms,
                                            const std::optional<std::string>& lang,
                                            bool segment_timestamps);

class HttpAsr final : public AsrAdapter {
 public:
  // The adapter for the `asr` section with the resolved `api_key`. The endpoint is `base_url`
  // without trailing "/", "/v1" appended unless it already ends so, then "/audio/transcriptions";
  // the base is not checked here (a bad one fails the first request). Requests run on
  // `executor`, whose context must outlive the adapter. The diarizing provider's
  // "moss-transcribe-diarize-pro" models get 2 permits: at most two requests in flight.
  static std::shared_ptr<HttpAsr> create(boost::asio::any_io_executor executor,
                                         const zc_core::config::AsrConfig& config,
                                         std::string api_key);

  HttpAsr(const HttpAsr&) = delete;
  HttpAsr& operator=(const HttpAsr&) = delete;
  ~HttpAsr() override;

  // "provider:model".
  std::string id() const override { return provider_ + ":" + model_; }
  double usd_per_minute() const override { return usd_per_minute_; }
  Task<std::vector<AsrSegment>> transcribe(std::span<const float> audio,
                                           std::optional<std::string> lang) override;
  Task<std::vector<AsrSegment>> transcribe_once(std::span<const float> audio,
                                                std::optional<std::string> lang) override;

  // One transcription: retries transport failures, 429 and 5xx with the configured delays when
  // `retry` is set. Throws QuotaExceeded (402), RetryableUpstreamError (429/5xx after the last
  // delay), zc_core::Error "ASR HTTP ..." (any other status), the client's zc_net::HttpError
  // (transport failure after the last delay, or at once when the body of a success could not be
  // read), or a decode error of the answer. A non-empty key goes only to an https:// address or
  // over http:// to this machine; otherwise the call fails before connecting with
  // "{provider} address must use https:// to send a key".
  Task<std::vector<AsrSegment>> request(std::span<const float> audio,
                                        std::optional<std::string> lang, bool retry);

  // The multipart body of one request for the WAV image `wav` and the effective language.
  zc_net::MultipartForm form(std::string wav, const std::optional<std::string>& language) const;

  const std::string& url() const { return url_; }
  // Whether requests are bounded by the 2 permits.
  bool limited() const { return limit_ != nullptr; }

 private:
  struct Private {};

 public:
  HttpAsr(Private, std::shared_ptr<zc_net::HttpClient> client,
          const zc_core::config::AsrConfig& config, std::string api_key);

 private:
  std::shared_ptr<zc_runtime::Semaphore> limit_;
  std::string url_;
  std::string api_key_;
  std::string model_;
  std::string protocol_;
  std::string language_;
  std::string provider_;
  std::vector<std::uint64_t> retry_delays_;
  std::shared_ptr<zc_net::HttpClient> client_;
  double usd_per_minute_;
  bool segment_timestamps_;
  std::uint64_t connect_secs_;
  std::uint64_t timeout_secs_;
};

}  // namespace zc_asr
