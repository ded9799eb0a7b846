#pragma once
// The sections that say where transcription and the product's service are reached and how local
// transcription runs: `service`, `asr` (with `asr.transport`) and `local_asr` (with
// `local_asr.whisper`). Plain values; copy and share freely.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "zc_core/json/codec.hpp"

namespace zc_core::config {

// The build's built-in addresses: the product's service (HTTPS, no path, no trailing slash) and
// the default transcription vendor's API (HTTPS, path "/v1").
std::string_view builtin_service_url();
std::string_view builtin_asr_base_url();

// "segment", what a missing `asr.timestamps` key reads as.
std::string default_timestamps();

// The `service` section: which back end serves transcription and language models and which
// address of the product's service is used.
struct ServiceConfig {
  std::string mode = "service";
  std::optional<std::string> llm_mode;
  std::string env = "cloud";
  std::string local_url = "http://127.0.0.1:8787";
  std::string token;
  std::string live_model;
  std::string report_model;

  // The service address that callers extend with "/v1/..." paths: `local_url` (trimmed) when `env`
  // is exactly "local", else the built-in address; trailing "/" removed, then one trailing "/v1".
  // Empty when no address is set.
  std::string base_url() const;

  static constexpr bool json_all_default = true;
  static constexpr auto json_fields() {
    using json::field;
    using T = ServiceConfig;
    return std::tuple{field("mode", &T::mode),
                      field("llm_mode", &T::llm_mode).omit_none(),
                      field("env", &T::env),
                      field("local_url", &T::local_url),
                      field("token", &T::token),
                      field("live_model", &T::live_model).omit_empty(),
                      field("report_model", &T::report_model).omit_empty()};
  }
  bool operator==(const ServiceConfig&) const = default;
};

// `asr.transport`: time-outs, retry schedules and probe intervals of the transcription adapters.
// Unknown keys fail the read.
struct AsrTransport {
  std::uint64_t connect_secs = 5;
  std::uint64_t timeout_secs = 120;
  std::vector<std::uint64_t> request_retries_secs{2, 4};
  std::vector<std::uint64_t> fallback_retries_secs{1, 2, 4};
  std::uint64_t probe_secs = 16;
  std::uint64_t quota_probe_secs = 60;
  std::uint64_t archive_retry_secs = 30;

  // Throws zc_core::Error with the first failing rule's message.
  void validate() const;

  static constexpr bool json_all_default = true;
  static constexpr bool json_deny_unknown = true;
  static constexpr auto json_fields() {
    using json::field;
    using T = AsrTransport;
    return std::tuple{field("connect_secs", &T::connect_secs),
                      field("timeout_secs", &T::timeout_secs),
                      field("request_retries_secs", &T::request_retries_secs),
                      field("fallback_retries_secs", &T::fallback_retries_secs),
                      field("probe_secs", &T::probe_secs),
                      field("quota_probe_secs", &T::quota_probe_secs),
                      field("archive_retry_secs", &T::archive_retry_secs)};
  }
  bool operator==(const AsrTransport&) const = default;
};

// The `asr` section: the user's own transcription provider. A default-constructed section is the
// built-in one; a present object that lacks `api_key_env` or `usd_per_minute` reads them as ""
// and 0 (see json_blank).
struct AsrConfig {
  std::string provider = "moss";
  std::string protocol = "moss";
  std::string base_url{builtin_asr_base_url()};
  std::string model = "moss-transcribe-diarize-pro";
  std::string api_key_env = "MOSS_API_KEY";
  std::string api_key;
  std::string timestamps = default_timestamps();
  double usd_per_minute = 0.005;
  std::string language;
  std::uint64_t concurrency = 3;
  AsrTransport transport;

  // The provider key: resolve_key(api_key_env, api_key). Empty when none is configured.
  std::string key() const;

  // What the keys of a present `asr` object take when they are missing.
  static AsrConfig json_blank() {
    AsrConfig c;
    c.api_key_env.clear();
    c.usd_per_minute = 0;
    return c;
  }
  static constexpr bool json_all_default = true;
  static constexpr auto json_fields() {
    using json::field;
    using T = AsrConfig;
    return std::tuple{
        field("provider", &T::provider),       field("protocol", &T::protocol),
        field("base_url", &T::base_url),       field("model", &T::model),
        field("api_key_env", &T::api_key_env), field("api_key", &T::api_key),
        field("timestamps", &T::timestamps),   field("usd_per_minute", &T::usd_per_minute),
        field("language", &T::language),       field("concurrency", &T::concurrency),
        field("transport", &T::transport)};
  }
  // Every field equal; `usd_per_minute` compared as numbers (0 equals -0, NaN equals nothing).
  bool operator==(const AsrConfig&) const = default;
};

// The size of a local transcription model.
enum class LocalAsrModel { kTiny, kBase, kSmall };

std::string_view to_string(LocalAsrModel model);

// `local_asr.whisper`: decoding and download settings of local transcription. Unknown keys fail.
struct WhisperConfig {
  std::int32_t threads = 4;
  std::int32_t greedy_best_of = 1;
  bool use_gpu = true;
  bool suppress_non_speech = true;
  std::uint64_t download_connect_secs = 10;
  std::uint64_t download_read_secs = 30;
  std::uint64_t download_timeout_secs = 900;

  // Throws zc_core::Error with the first failing rule's message.
  void validate() const;

  static constexpr bool json_all_default = true;
  static constexpr bool json_deny_unknown = true;
  static constexpr auto json_fields() {
    using json::field;
    using T = WhisperConfig;
    return std::tuple{field("threads", &T::threads),
                      field("greedy_best_of", &T::greedy_best_of),
                      field("use_gpu", &T::use_gpu),
                      field("suppress_non_speech", &T::suppress_non_speech),
                      field("download_connect_secs", &T::download_connect_secs),
                      field("download_read_secs", &T::download_read_secs),
                      field("download_timeout_secs", &T::download_timeout_secs)};
  }
  bool operator==(const WhisperConfig&) const = default;
};

// The `local_asr` section: local transcription on the user's machine.
struct LocalAsrConfig {
  bool online = true;
  bool enabled = false;
  LocalAsrModel model = LocalAsrModel::kBase;
  std::optional<LocalAsrModel> installed_model;
  WhisperConfig whisper;

  static constexpr bool json_all_default = true;
  static constexpr auto json_fields() {
    using json::field;
    using T = LocalAsrConfig;
    return std::tuple{field("online", &T::online), field("enabled", &T::enabled),
                      field("model", &T::model), field("installed_model", &T::installed_model),
                      field("whisper", &T::whisper)};
  }
  bool operator==(const LocalAsrConfig&) const = default;
};

}  // namespace zc_core::config

template <>
struct zc_core::json::EnumNames<zc_core::config::LocalAsrModel> {
  static constexpr std::array<std::pair<zc_core::config::LocalAsrModel, std::string_view>, 3> names{
      {
          {zc_core::config::LocalAsrModel::kTiny, "tiny"},
          {zc_core::config::LocalAsrModel::kBase, "base"},
          {zc_core::config::LocalAsrModel::kSmall, "small"},
      }};
};
