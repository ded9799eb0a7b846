#pragma once
// The engine's status record as the user interface and the local API read it, and the warning
// record that comes back with a started recording. Plain values; their compact JSON keeps the
// declaration order.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "zc_core/json/codec.hpp"

namespace zc_engine {

struct Status {
  std::string version = "0.1.0";
  std::string data_dir;
  std::string asr;  // the id of the transcription adapter in force, or "unconfigured"
  bool asr_ready = false;
  bool asr_last_request_failed = false;
  bool asr_quota_exhausted = false;
  std::optional<std::string> asr_fallback_reason;
  std::string asr_route;  // the router's mode: "online", "fallback", "local" or "unavailable"
  bool llm_ready = false;
  std::uint64_t active_sessions = 0;
  double spent_today_usd = 0;
  double daily_cap_usd = 0;
  // Why recordings cannot be written to the recordings folder (the default folder that cannot be
  // made), in words for the user; none when nothing is known to be wrong.
  std::optional<std::string> recordings_folder_error;
  // Whether the latest live summary round of any recording failed; cleared by one that succeeds.
  bool llm_last_request_failed = false;

  static constexpr auto json_fields() {
    using zc_core::json::field;
    using T = Status;
    return std::tuple{field("version", &T::version),
                      field("data_dir", &T::data_dir),
                      field("asr", &T::asr),
                      field("asr_ready", &T::asr_ready),
                      field("asr_last_request_failed", &T::asr_last_request_failed),
                      field("asr_quota_exhausted", &T::asr_quota_exhausted),
                      field("asr_fallback_reason", &T::asr_fallback_reason),
                      field("asr_route", &T::asr_route),
                      field("llm_ready", &T::llm_ready),
                      field("active_sessions", &T::active_sessions),
                      field("spent_today_usd", &T::spent_today_usd),
                      field("daily_cap_usd", &T::daily_cap_usd),
                      field("recordings_folder_error", &T::recordings_folder_error),
                      field("llm_last_request_failed", &T::llm_last_request_failed)};
  }
  bool operator==(const Status&) const = default;
};

// A warning about a started recording ("browser_recorded_by_app").
struct Warning {
  std::string code;
  std::string session_id;

  static constexpr auto json_fields() {
    using zc_core::json::field;
    return std::tuple{field("code", &Warning::code), field("session_id", &Warning::session_id)};
  }
  bool operator==(const Warning&) const = default;
};

}  // namespace zc_engine
