#pragma once
// Segmenter: a speaker-segmentation model that finds where exactly one person speaks, so that
// only clean single-speaker stretches are embedded. Shared by reference count; clean_ranges may
// be called from several threads at once (their windows take turns on the model).
#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

namespace zc_speaker::segment {

// A half-open range [start, end) of sample positions.
struct Range {
  std::size_t start = 0;
  std::size_t end = 0;

  bool operator==(const Range&) const = default;
};

// Model contract: the first input takes float [1, 1, 160000] (10 s of 16 kHz audio); the first
// output is float [..., 7], 7 class scores per frame, frame k covering samples 360 + 270k to
// 630 + 270k of the window. Classes 1, 2 and 3 are one speaker; 0 and 4 to 6 are silence and
// overlaps.
class Segmenter {
 public:
  // Loads the model with 1 intra-operation thread. The caller checks the file's digest first.
  // Throws zc_core::Error: "ONNX Runtime: ..." without an environment, else the runtime's message.
  static std::shared_ptr<Segmenter> load(const std::filesystem::path& path);

  ~Segmenter();
  Segmenter(const Segmenter&) = delete;
  Segmenter& operator=(const Segmenter&) = delete;

  // The single-speaker ranges of mono 16 kHz `samples`, in order, never overlapping (they may
  // touch). Windows of 10 s start every 5 s; each judges only its middle 5 s (the first from the
  // start, the last to the end), and ranges of different windows are never joined, so a change
  // of speaker or a window border splits a range. Throws zc_core::Error with the runtime's
  // message, or "Unexpected diarization output shape"; a failure in any window fails the call.
  std::vector<Range> clean_ranges(std::span<const float> samples) const;

  struct Session;

 private:
  explicit Segmenter(std::unique_ptr<Session> session);
  std::unique_ptr<Session> session_;
};

}  // namespace zc_speaker::segment
