#include "zc_speaker/segmenter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>

#include "speaker_fixture.hpp"

namespace zc_speaker::segment {
namespace {

using zc_speaker::testing::model_file;
using Ranges = std::vector<Range>;

// Audio whose stretches hold constant levels. The scripted model's class of a frame is the level
// nearest to the frame's mean sample (0 to 6), the higher one when two are equally near.
std::vector<float> levels(std::initializer_list<std::pair<std::size_t, float>> stretches) {
  std::vector<float> out;
  for (const auto& [n, level] : stretches) out.insert(out.end(), n, level);
  return out;
}

std::string ranges_text(const Ranges& ranges) {
  std::string s;
  for (const auto& r : ranges)
    s += "[" + std::to_string(r.start) + "," + std::to_string(r.end) + ") ";
  return s;
}

TEST(Segmenter, WindowsAndClassesOfTheScriptedModel) {
  const auto segmenter = Segmenter::load(model_file("segmentation-scripted.onnx"));
  const struct {
    const char* what;
    std::vector<float> audio;
    Ranges expected;
  } cases[] = {
      {"nothing", {}, {}},
      {"before the first frame", levels({{360, 1.0f}}), {}},
      {"one window", levels({{160000, 1.0f}}), {{360, 160000}}},
      {"one sample more: two windows", levels({{160001, 1.0f}}), {{360, 120000}, {120000, 160001}}},
      // Here the last frame of the last window is mostly padding, so it is judged silent.
      {"two windows", levels({{200000, 1.0f}}), {{360, 120000}, {120000, 199970}}},
      {"three windows",
       levels({{300000, 2.0f}}),
       {{360, 120000}, {120000, 200000}, {200000, 299950}}},
      {"another speaker splits",
       levels({{100000, 1.0f}, {60000, 2.0f}}),
       {{360, 99990}, {99990, 160000}}},
      // 0.5 ties silence with speaker 1 (speaker wins); 3.5 ties speaker 3 with an overlap.
      {"ties go to the higher class",
       levels({{50000, 0.5f}, {50000, 3.5f}, {60000, 2.0f}}),
       {{360, 50040}, {99990, 160000}}},
      // Stretches that begin where frames begin (360 + 270k).
      {"silence and overlaps break",
       levels({{40320, 3.0f}, {19980, 0.0f}, {39960, 3.0f}, {19980, 5.0f}, {39760, 3.0f}}),
       {{360, 40320}, {60300, 100260}, {120240, 160000}}},
  };
  for (const auto& c : cases) {
    const Ranges got = segmenter->clean_ranges(c.audio);
    EXPECT_EQ(got, c.expected) << c.what << ": " << ranges_text(got);
  }
}

TEST(Segmenter, RefusesAModelWithoutSevenClasses) {
  const auto segmenter = Segmenter::load(model_file("segmentation-3-classes.onnx"));
  try {
    segmenter->clean_ranges(levels({{20000, 1.0f}}));
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Unexpected diarization output shape");
  }
  EXPECT_THROW(Segmenter::load(model_file("not-a-model.onnx")), std::exception);
}

// Three sentences with pauses through the energy model: every spoken sample lies in a range,
// the middle of each pause in none, and a range only breaks inside speech at a window border.
TEST(Segmenter, EnergyModelCoversSentences) {
  if (!testing::have_espeak()) GTEST_SKIP() << "no espeak-ng";
  const auto segmenter = Segmenter::load(model_file("segmentation-energy.onnx"));
  std::vector<float> audio(16000, 0.0f);
  std::vector<std::pair<std::size_t, std::size_t>> pauses;
  for (const char* text : {"The quarterly report is ready for review and the numbers look good.",
                           "Please send your comments to the team before Friday afternoon.",
                           "We will discuss the new schedule at the next meeting."}) {
    const auto speech = testing::speak("en+m3", text);
    audio.insert(audio.end(), speech.begin(), speech.end());
    pauses.emplace_back(audio.size(), audio.size() + 24000);
    audio.insert(audio.end(), 24000, 0.0f);
  }
  ASSERT_GT(audio.size(), 200000u);
  const Ranges ranges = segmenter->clean_ranges(audio);
  ASSERT_FALSE(ranges.empty());
  const auto spoken = [&](std::size_t i) { return std::abs(audio[i]) > 0.01f; };
  const auto covered = [&](std::size_t i) {
    for (const auto& r : ranges) {
      if (r.start <= i && i < r.end) return true;
    }
    return false;
  };
  for (std::size_t i = 0; i < audio.size(); ++i) {
    if (spoken(i)) {
      ASSERT_TRUE(covered(i)) << "sample " << i << ": " << ranges_text(ranges);
    }
  }
  for (const auto& [from, to] : pauses) {
    EXPECT_FALSE(covered((from + to) / 2)) << ranges_text(ranges);
  }
  for (std::size_t k = 0; k + 1 < ranges.size(); ++k) {
    const std::size_t end = ranges[k].end, next = ranges[k + 1].start;
    if (end == next) {
      EXPECT_TRUE(end >= 120000 && (end - 120000) % 80000 == 0) << ranges_text(ranges);
    } else {
      for (std::size_t i = end; i < next; ++i) ASSERT_FALSE(spoken(i)) << ranges_text(ranges);
    }
  }
}

}  // namespace
}  // namespace zc_speaker::segment
