/*
 * Supplies the URLs fixed at build time and the range checks for transport and whisper settings.
 * The validate methods throw Error at the first group of values out of range and change nothing,
 * so a caller gets one message at a time. base_url picks between the local address and the
 * built-in one and brings either to the same form.
 */
#include "config_text.hpp"
#include "zc_core/config/data_dir.hpp"
#include "zc_core/config/service.hpp"
#include "zc_core/error.hpp"

// Set by the build (cache variables HARKWELL_SERVICE_URL and HARKWELL_ASR_BASE_URL).
#ifndef ZC_BUILTIN_SERVICE_URL
#error "ZC_BUILTIN_SERVICE_URL must be defined by the build"
#endif
#ifndef ZC_BUILTIN_ASR_BASE_URL
#error "ZC_BUILTIN_ASR_BASE_URL must be defined by the build"
#endif

namespace zc_core::config {

namespace {

bool in_range(std::uint64_t v, std::uint64_t lo, std::uint64_t hi) {
  return v >= lo && v <= hi;
}

// An empty schedule passes: the limits are 16 delays at most and 1 to 86400 seconds for each
// delay.
bool schedule_ok(const std::vector<std::uint64_t>& delays) {
  if (delays.size() > 16) return false;
  for (auto d : delays)
    if (!in_range(d, 1, 86400)) return false;
  return true;
}

}  // namespace

std::string_view builtin_service_url() {
  return ZC_BUILTIN_SERVICE_URL;
}
std::string_view builtin_asr_base_url() {
  return ZC_BUILTIN_ASR_BASE_URL;
}

std::string default_timestamps() {
  return "segment";
}

std::string ServiceConfig::base_url() const {
  // Only the exact value "local" selects local_url; anything else in env falls back to the
  // built-in URL.
  std::string_view url = env == "local" ? text::trim(local_url) : builtin_service_url();
  while (url.ends_with('/')) url.remove_suffix(1);
  // Trailing slashes have to be gone before this test: "host/v1//" is first cut to "host/v1" and
  // then to "host".
  if (url.ends_with("/v1")) url.remove_suffix(3);
  return std::string(url);
}

std::string AsrConfig::key() const {
  return resolve_key(api_key_env, api_key);
}

std::string_view to_string(LocalAsrModel model) {
  return json::enum_name(model);
}

void AsrTransport::validate() const {
  // Zero is refused as well as anything above one day (86400 seconds).
  for (auto v : {connect_secs, timeout_secs, probe_secs, quota_probe_secs, archive_retry_secs})
    if (!in_range(v, 1, 86400))
      throw Error("asr.transport timeouts and intervals must be 1–86400 seconds");
  if (!schedule_ok(request_retries_secs) || !schedule_ok(fallback_retries_secs))
    throw Error("asr.transport retry schedules accept up to 16 delays of 1–86400 seconds");
}

void WhisperConfig::validate() const {
  if (threads < 1 || threads > 64) throw Error("local_asr.whisper.threads must be 1–64");
  if (greedy_best_of < 1 || greedy_best_of > 8)
    throw Error("local_asr.whisper.greedy_best_of must be 1–8");
  for (auto v : {download_connect_secs, download_read_secs, download_timeout_secs})
    if (!in_range(v, 1, 86400))
      throw Error("local_asr.whisper download timeouts must be 1–86400 seconds");
}

}  // namespace zc_core::config
