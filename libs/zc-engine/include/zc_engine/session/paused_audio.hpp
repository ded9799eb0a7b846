#pragma once
// PausedAudio: a snapshot of what a running recording's archive writer holds — the closed
// segments and the samples of the open one — turned into WAV for playback while the recording
// goes on. A plain value; its WAV functions read the archive (blocking).
#include <cstdint>
#include <exception>
#include <span>
#include <variant>
#include <vector>

#include "zc_recorder/segment.hpp"

namespace zc_engine::session {

struct PausedAudio {
  std::vector<zc_recorder::SegmentInfo> segments;  // closed segments, in order
  std::vector<float> pending;                      // buffered for the open segment
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;

  // Everything recorded so far as a WAV image in the recording's format. Throws the archive
  // reader's error, or "No audio recorded yet".
  std::vector<std::uint8_t> wav() const;
  // [start_ms, end_ms) of it, from the archive and, after the last closed segment, from the
  // buffered samples. Same errors.
  std::vector<std::uint8_t> range_wav(std::int64_t start_ms, std::int64_t end_ms) const;
};

// A reply carried through a session's queue: the value, or the error that answers instead.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(std::exception_ptr error) : value_(std::move(error)) {}
  // The value; rethrows the error.
  T& get() {
    if (value_.index() == 1) std::rethrow_exception(std::get<1>(value_));
    return std::get<0>(value_);
  }

 private:
  std::variant<T, std::exception_ptr> value_;
};

}  // namespace zc_engine::session
