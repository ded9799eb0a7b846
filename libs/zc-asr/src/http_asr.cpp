/*
 * Transcribes a chunk by posting it as a WAV file in a multipart form to a provider's
 * transcription endpoint. Both public calls end in `request`, which encodes the audio once,
 * settles the language, and then loops over attempts until an answer decodes or no delay is left.
 * `form` builds the fields each protocol expects, and `transcript_segments` turns the decoded
 * answer into segments that lie within the chunk. For one model family, a semaphore held by the
 * adapter caps the attempts running at once.
 */
#include "zc_asr/http_asr.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "upstream_answer.hpp"
#include "zc_audio/wav.hpp"
#include "zc_core/json/codec.hpp"
#include "zc_net/http_client.hpp"
#include "zc_net/secret_transport.hpp"
#include "zc_runtime/log.hpp"
#include "zc_runtime/semaphore.hpp"
#include "zc_runtime/timer.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete in larger
// coroutines (a false positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_asr {

namespace {

constexpr std::string_view kDiarizePro = "moss-transcribe-diarize-pro";

// Accepts a base with or without "/v1" and with trailing slashes: "base/v1/" and "base" both
// become "base/v1/audio/transcriptions".
std::string endpoint_of(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string url(base);
  if (!url.ends_with("/v1")) url += "/v1";
  return url + "/audio/transcriptions";
}

}  // namespace

// Keeps 0 <= start < end <= chunk_ms for every segment returned. Raising `chunk_ms` to at least 1
// keeps the clamp range below valid, since its upper bound is `chunk_ms - 1`.
std::vector<AsrSegment> transcript_segments(Transcript answer, std::int64_t chunk_ms,
                                            const std::optional<std::string>& lang,
                                            bool segment_timestamps) {
  chunk_ms = std::max<std::int64_t>(chunk_ms, 1);
  const std::optional<std::string> language = answer.language ? answer.language : lang;
  std::vector<AsrSegment> out;
  // Once the answer has a segment list, its plain text is not consulted, so a list holding only
  // blank or reversed segments gives an empty result.
  if (segment_timestamps && !answer.segments.empty()) {
    out.reserve(answer.segments.size());
    for (auto& seg : answer.segments) {
      const std::string_view text = detail::trim_space(seg.text);
      // Written as a negated "greater than" so that a NaN time is dropped too.
      if (text.empty() || !(seg.end > seg.start)) continue;
      // The start stops one millisecond short of the chunk's end to leave room for a non-empty
      // range. In a 30000 ms chunk, a segment from 31 s to 32 s becomes 29999 to 30000.
      const std::int64_t start =
          std::clamp<std::int64_t>(detail::seconds_to_ms(seg.start), 0, chunk_ms - 1);
      const std::int64_t end = detail::seconds_to_ms(seg.end);
      // Two times that fall on the same millisecond, or an end before the clamped start, still
      // give a segment 1 ms long.
      out.push_back(AsrSegment{std::string(text), start,
                               end > start ? std::min(end, chunk_ms) : start + 1, language});
    }
    return out;
  }
  // Without usable timing the whole text becomes one segment spanning the chunk; blank text gives
  // none.
  const std::string_view text = detail::trim_space(answer.text);
  if (!text.empty()) out.push_back(AsrSegment{std::string(text), 0, chunk_ms, language});
  return out;
}

std::shared_ptr<HttpAsr> HttpAsr::create(boost::asio::any_io_executor executor,
                                         const zc_core::config::AsrConfig& config,
                                         std::string api_key) {
  return std::make_shared<HttpAsr>(Private{}, detail::make_client(executor, "http client"), config,
                                   std::move(api_key));
}

// Models whose name begins with the diarizing prefix under "moss" get two permits, shared by the
// calls on this adapter; for others `limit_` stays null and nothing is capped. A `timestamps`
// setting other than "chunk" asks for segment times.
HttpAsr::HttpAsr(Private, std::shared_ptr<zc_net::HttpClient> client,
                 const zc_core::config::AsrConfig& config, std::string api_key)
    : limit_(config.protocol == "moss" && config.model.starts_with(kDiarizePro)
                 ? std::make_shared<zc_runtime::Semaphore>(2)
                 : nullptr),
      url_(endpoint_of(config.base_url)),
      api_key_(std::move(api_key)),
      model_(config.model),
      protocol_(config.protocol),
      language_(config.language),
      provider_(config.provider),
      retry_delays_(config.transport.request_retries_secs),
      client_(std::move(client)),
      usd_per_minute_(config.usd_per_minute),
      segment_timestamps_(config.timestamps != "chunk"),
      connect_secs_(config.transport.connect_secs),
      timeout_secs_(config.transport.timeout_secs) {}

HttpAsr::~HttpAsr() = default;

Task<std::vector<AsrSegment>> HttpAsr::transcribe(std::span<const float> audio,
                                                  std::optional<std::string> lang) {
  co_return co_await request(audio, std::move(lang), true);
}

Task<std::vector<AsrSegment>> HttpAsr::transcribe_once(std::span<const float> audio,
                                                       std::optional<std::string> lang) {
  co_return co_await request(audio, std::move(lang), false);
}

// Takes the WAV by value and moves it into the form, so a caller that may retry has to pass a
// copy.
zc_net::MultipartForm HttpAsr::form(std::string wav,
                                    const std::optional<std::string>& language) const {
  zc_net::MultipartForm form;
  form.add_field("model", model_);
  form.add_file("file", "chunk.wav", "audio/wav", std::move(wav));
  if (protocol_ == "moss") {
    // The diarizing provider picks the language itself.
    form.add_field("response_format", segment_timestamps_ ? "diarized_json" : "json");
    if (segment_timestamps_) form.add_field("diarize", "true");
  } else {
    form.add_field("response_format", segment_timestamps_ ? "verbose_json" : "json");
    if (segment_timestamps_) form.add_field("timestamp_granularities[]", "segment");
    // These endpoints take the bare language ("zh" of "zh-CN").
    if (language) form.add_field("language", language->substr(0, language->find('-')));
  }
  return form;
}

// The audio is read only before the first suspension; later attempts work from the encoded copy in
// `body`.
Task<std::vector<AsrSegment>> HttpAsr::request(std::span<const float> audio,
                                               std::optional<std::string> lang, bool retry) {
  const std::vector<std::uint8_t> wav = zc_audio::encode_wav(audio);
  const std::string body(wav.begin(), wav.end());
  const auto chunk_ms =
      std::max<std::int64_t>(static_cast<std::int64_t>(audio.size() * 1000 / 16000), 1);

  // An empty argument falls back to the configured language, unlike the service adapter.
  std::optional<std::string> language;
  if (lang && !lang->empty())
    language = std::move(lang);
  else if (!language_.empty())
    language = language_;

  // The key travels in the clear over http://: only to this machine.
  if (!api_key_.empty())
    zc_net::require_secret_transport(url_, provider_ + " address must use https:// to send a key");

  const auto options = detail::request_options(connect_secs_, timeout_secs_);
  // An empty list means a single attempt, which is how `transcribe_once` avoids the waits.
  const std::span<const std::uint64_t> delays =
      retry ? std::span<const std::uint64_t>(retry_delays_) : std::span<const std::uint64_t>();
  std::size_t next_delay = 0;

  for (;;) {
    // Held until this attempt's answer is read; never across a wait between attempts.
    std::optional<zc_runtime::SemaphorePermit> permit;
    if (limit_) permit.emplace(co_await limit_->acquire());

    zc_net::Request req;
    req.method = "POST";
    req.url = url_;
    req.headers.add("Authorization", "Bearer " + api_key_);
    req.body = form(body, language);

    std::optional<std::uint64_t> delay;
    // The delay is claimed before the attempt, and its absence marks the last one. Delays of 1 and
    // 3 seconds allow three attempts, with transport failures and retryable statuses drawing on
    // the same list.
    if (next_delay < delays.size()) delay = delays[next_delay++];

    auto [response, failure] = co_await detail::attempt(*client_, std::move(req), options);
    permit.reset();
    if (failure) {
      // The original exception is rethrown unchanged, so callers can still tell the kind of
      // failure by its type.
      if (!delay || !detail::is_transport_failure(failure)) std::rethrow_exception(failure);
      detail::log_retry("ASR request", failure);
      co_await zc_runtime::sleep(std::chrono::seconds(*delay));
      continue;
    }

    const int status = response.status;
    if (status >= 200 && status <= 299) {
      Transcript answer;
      // A success status whose body does not decode ends the call; it is not tried again.
      try {
        answer = zc_core::json::read<Transcript>(response.body);
      } catch (const zc_core::json::ReadError& e) {
        throw zc_core::Error(std::string("invalid transcription answer: ") + e.what());
      }
      co_return transcript_segments(std::move(answer), chunk_ms, language, segment_timestamps_);
    }
    // Has to throw when no delay is left or the status is not worth repeating, because the next
    // line dereferences `delay`.
    detail::retry_or_throw(status, response.body, delay.has_value(), "ASR");
    co_await zc_runtime::sleep(std::chrono::seconds(*delay));
  }
}

}  // namespace zc_asr
