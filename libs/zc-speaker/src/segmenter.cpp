/*
 * Runs an ONNX segmentation model over overlapping windows of samples and returns the ranges in
 * which one class from 1 to 3 holds without a break. load prepares the session and its tensor
 * names once; clean_ranges then slides the window along, takes the top class of each frame and
 * turns runs of equal class into ranges of absolute sample positions. Each window judges only its
 * own part, and these parts meet without overlapping. The mutex beside the session lets one window
 * run at a time.
 */
#include "zc_speaker/segmenter.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <string>

#include "onnx_environment.hpp"
#include "total_order.hpp"
#include "zc_core/error.hpp"

namespace zc_speaker::segment {
namespace {

constexpr std::size_t kWindow = 160000;  // 10 s
constexpr std::size_t kHop = 80000;      // 5 s
// kStop - kHop must equal kLeadIn for the judged parts to meet: the window at 0 stops at 120000,
// and the window at 80000 begins judging at 80000 + 40000 = 120000. Changing one of these alone
// leaves a gap or an overlap.
constexpr std::size_t kLeadIn = 40000;   // what a window after the first does not judge
constexpr std::size_t kStop = 120000;    // where a window that is not the last stops judging
constexpr std::size_t kFirstFrame = 360;
constexpr std::size_t kFrameStep = 270;
constexpr std::size_t kClasses = 7;

// The class of a frame: the highest score, the higher class on ties.
std::size_t frame_class(const float* scores) {
  std::size_t best = 0;
  for (std::size_t c = 1; c < kClasses; ++c) {
    // Not less, rather than greater, is what moves ties to the higher class. total_less also ranks
    // NaN, so the result does not depend on failed comparisons.
    if (!detail::total_less(scores[c], scores[best])) best = c;
  }
  return best;
}

}  // namespace

struct Segmenter::Session {
  // Members are destroyed in reverse order, so this must stay declared before session.
  std::shared_ptr<Ort::Env> env;  // outlives the session
  Ort::Session session;
  std::string input;
  std::string output;
  std::mutex mu;  // one window at a time
};

Segmenter::Segmenter(std::unique_ptr<Session> session) : session_(std::move(session)) {}

// Defined here, where Session is complete, because unique_ptr needs that to delete it.
Segmenter::~Segmenter() = default;

std::shared_ptr<Segmenter> Segmenter::load(const std::filesystem::path& path) {
  std::shared_ptr<Ort::Env> env = model::require_onnx_environment();
  try {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    Ort::Session session(*env, path.c_str(), options);
    std::vector<std::string> inputs = model::input_names(session);
    std::vector<std::string> outputs = model::output_names(session);
    if (inputs.empty() || outputs.empty()) {
      throw zc_core::Error("The segmentation model has no input or no output");
    }
    auto state = std::unique_ptr<Session>(new Session{std::move(env),
                                                      std::move(session),
                                                      std::move(inputs.front()),
                                                      std::move(outputs.front()),
                                                      {}});
    return std::shared_ptr<Segmenter>(new Segmenter(std::move(state)));
  } catch (const Ort::Exception& e) {
    throw zc_core::Error(e.what());
  }
}

std::vector<Range> Segmenter::clean_ranges(std::span<const float> samples) const {
  std::vector<Range> ranges;
  const std::size_t n = samples.size();
  if (n == 0) return ranges;
  std::vector<float> window(kWindow);
  const std::array<std::int64_t, 3> shape{1, 1, static_cast<std::int64_t>(kWindow)};
  const char* input_names[] = {session_->input.c_str()};
  const char* output_names[] = {session_->output.c_str()};

  for (std::size_t e = 0;; e += kHop) {
    // n - e cannot wrap, as another round happens only when n > e + kWindow. For n = 200000 the
    // windows start at 0 (m = 160000) and 80000 (m = 120000, the last).
    const std::size_t m = std::min(n - e, kWindow);
    const bool last = e + m == n;
    // The zero fill also clears what the previous window left behind a short last one.
    std::fill(std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(e), m, window.begin()),
              window.end(), 0.0f);

    // Taken anew for each window, so concurrent callers can alternate between windows.
    std::lock_guard lock(session_->mu);
    // Declared outside the try because scores points into the tensor it owns, which the frame loop
    // below still reads.
    std::vector<Ort::Value> outputs;
    std::vector<std::int64_t> dims;
    const float* scores = nullptr;
    std::size_t values = 0;
    try {
      const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
      // The tensor borrows window's memory without copying, so window must stay alive and
      // unchanged during Run.
      Ort::Value input = Ort::Value::CreateTensor<float>(memory, window.data(), window.size(),
                                                         shape.data(), shape.size());
      outputs =
          session_->session.Run(Ort::RunOptions{nullptr}, input_names, &input, 1, output_names, 1);
      const auto info = outputs.front().GetTensorTypeAndShapeInfo();
      if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        throw zc_core::Error("The segmentation output is not a float tensor");
      }
      dims = info.GetShape();
      values = info.GetElementCount();
      scores = outputs.front().GetTensorData<float>();
    } catch (const Ort::Exception& error) {
      throw zc_core::Error(error.what());
    }
    if (dims.empty() || dims.back() != static_cast<std::int64_t>(kClasses)) {
      throw zc_core::Error("Unexpected diarization output shape");
    }

    const std::size_t skip = e == 0 ? 0 : kLeadIn;
    const std::size_t stop = last ? m : kStop;
    std::optional<std::pair<std::size_t, std::size_t>> run;  // (class, start)
    for (std::size_t k = 0; k < values / kClasses; ++k) {
      const std::size_t s = kFirstFrame + kFrameStep * k;
      if (s >= stop) break;
      // Drops frames that end within the lead-in. With skip = 40000, frame 145 (39510 to 39780) is
      // dropped; frame 146 (39780 to 40050) is kept, and its position is clamped to 40000 below.
      if (std::min(s + kFrameStep, stop) <= skip) continue;
      const std::size_t cls = frame_class(scores + k * kClasses);
      const bool single = cls >= 1 && cls <= 3;
      const std::size_t p = e + std::max(s, skip);
      if (run && single && run->first == cls) continue;
      // A change of class closes the open run where the new frame begins: classes 1, 1, 2, 0 at
      // 360, 630, 900, 1170 give 360 to 900 and 900 to 1170.
      if (run) ranges.push_back({run->second, p});
      run.reset();
      if (single) run.emplace(cls, p);
    }
    // A run still open ends at the window's judged edge. Runs are not carried over, so speech
    // across that edge comes back as two touching ranges.
    if (run) ranges.push_back({run->second, e + stop});
    if (last) return ranges;
  }
}

}  // namespace zc_speaker::segment
