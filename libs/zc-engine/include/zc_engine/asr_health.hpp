#pragma once
// A recording's transcription health as its list entry shows it: whether failed ranges wait for
// a new attempt, how many and how long. Plain value.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "zc_core/json/codec.hpp"
#include "zc_store/failures.hpp"

namespace zc_engine::retry {

struct AsrHealth {
  std::string state = "ok";  // "ok", or "degraded" while failed ranges wait
  std::int64_t failed_chunks = 0;
  std::int64_t failed_ms = 0;
  std::int64_t unavailable_chunks = 0;  // of a finished recording, never archived

  // "degraded" with the counts when the recording has at least one failed range, else "ok".
  static AsrHealth from_counts(const std::optional<zc_store::AsrFailureCounts>& counts);

  static constexpr auto json_fields() {
    using zc_core::json::field;
    using T = AsrHealth;
    return std::tuple{field("state", &T::state), field("failed_chunks", &T::failed_chunks),
                      field("failed_ms", &T::failed_ms),
                      field("unavailable_chunks", &T::unavailable_chunks)};
  }
  bool operator==(const AsrHealth&) const = default;
};

}  // namespace zc_engine::retry
