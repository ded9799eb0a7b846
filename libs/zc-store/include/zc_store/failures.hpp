#pragma once
// The queue of transcription ranges that failed and wait for a retry from the archive. Plain values.
#include <cstdint>
#include <optional>
#include <string>

namespace zc_store {

// One failed range of one pass of a recording.
struct AsrFailure {
  std::string session_id;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string pass;
  std::int64_t attempts = 1;
  std::optional<std::string> last_error;  // at most 300 characters
  std::string created_at;                 // time of the first failure
  bool operator==(const AsrFailure&) const = default;
};

// What a recording's failure queue amounts to.
struct AsrFailureCounts {
  std::int64_t ranges = 0;         // failure entries
  std::int64_t missing_ms = 0;     // summed length of their ranges
  std::int64_t unrecoverable = 0;  // entries of a finished recording whose audio is not archived
  bool operator==(const AsrFailureCounts&) const = default;
};

}  // namespace zc_store
