#include "zc_asr/adapter.hpp"

namespace zc_asr {

namespace {

// The first `max` code points of a UTF-8 text.
std::string first_code_points(const std::string& s, std::size_t max) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx) and cuts just before the
  // first character too many, so no character is split: "aéb" with `max` 2 gives the three bytes
  // of "aé".
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == max) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

}  // namespace

Task<std::vector<AsrSegment>> AsrAdapter::transcribe_once(std::span<const float> audio,
                                                         std::optional<std::string> lang) {
  // An adapter that does not override this keeps whatever retries its `transcribe` makes.
  co_return co_await transcribe(audio, std::move(lang));
}

Task<AsrOutput> AsrAdapter::transcribe_output(std::span<const float> audio,
                                              std::optional<std::string> lang) {
  auto segments = co_await transcribe(audio, std::move(lang));
  co_return output(std::move(segments));
}

AsrOutput AsrAdapter::output(std::vector<AsrSegment> segments) const {
  return AsrOutput{std::move(segments), id(), usd_per_minute()};
}

RetryableUpstreamError::RetryableUpstreamError(std::uint16_t status, std::string detail)
    : zc_core::Error("ASR upstream HTTP " + std::to_string(status) + ": " +
                     first_code_points(detail, 300)),
      status_(status),
      detail_(first_code_points(detail, 300)) {}

bool is_non_retryable_failure_message(std::string_view message) {
  for (std::string_view needle : {"HTTP 402", "HTTP 401", "HTTP 403", "Sign in to use",
                                  "no API key", "No Harkwell service",
                                  "No local transcription model"})
    if (message.find(needle) != std::string_view::npos) return true;
  return false;
}

Task<std::vector<AsrSegment>> FakeAsr::transcribe(std::span<const float> audio,
                                                  std::optional<std::string> lang) {
  // 16 kHz samples to whole milliseconds, rounded down: 24000 samples give 1500.
  const auto ms = static_cast<std::int64_t>(static_cast<std::uint64_t>(audio.size()) * 1000 / 16000);
  co_return std::vector<AsrSegment>{
      AsrSegment{"speech of " + std::to_string(ms) + " ms", 0, ms, std::move(lang)}};
}

}  // namespace zc_asr
