/*
 * Builds synthetic 16 kHz audio with known speech and silence positions and checks which chunks
 * the voice detector cuts from it, in many cases down to the sample. Signal makes the input, run
 * feeds it to a Chunker block by block and collects what push returns followed by what finish
 * returns, and summary reduces the chunks to times and sizes that can be compared with an Expected
 * list. Tests that look at the detector's state between calls drive a Chunker by hand instead. The
 * expected numbers follow from 16 samples per millisecond, 30 ms frames and a default padding of
 * 200 ms on either side of the speech.
 */
#include "zc_vad/chunker.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <string>

#include "zc_audio/wav.hpp"

namespace {

using zc_core::config::VadConfig;
using zc_vad::chunk_all_with_config;
using zc_vad::Chunker;
using zc_vad::SpeechChunk;
using Audio = std::vector<float>;

// Audio built piece by piece: silence, steady levels, tones and a noise floor.
struct Signal {
  // The builder calls return a reference to the same object, so a trailing .s is an lvalue and
  // gets copied before the temporary Signal goes away.
  Audio s;
  Signal& zeros(std::size_t n) {
    s.insert(s.end(), n, 0.0f);
    return *this;
  }
  Signal& level(std::size_t n, float v) {
    s.insert(s.end(), n, v);
    return *this;
  }
  Signal& tone(std::size_t n, float amp, float hz = 300.0f) {
    for (std::size_t i = 0; i < n; ++i) {
      // The phase starts at 0 on each call, so a tone begins with a zero sample. Its RMS is about
      // amp / sqrt(2): 0.071 for an amplitude of 0.1.
      s.push_back(amp * std::sin(2.0f * 3.14159265f * hz * static_cast<float>(i) / 16000.0f));
    }
    return *this;
  }
  Signal& noise(std::size_t n, float amp, unsigned seed = 5) {
    // The fixed seed gives the same samples on each run. Uniform values within ±amp have an RMS of
    // amp / sqrt(3), so 0.0035 comes to about 0.002.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-amp, amp);
    for (std::size_t i = 0; i < n; ++i) s.push_back(d(rng));
    return *this;
  }
  // Adds low-level noise over everything so far.
  Signal& floor(float amp, unsigned seed = 11) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-amp, amp);
    // Noise on top makes silent stretches and repeated tone periods differ from one another, so a
    // comparison with the source audio also catches a chunk taken from the wrong offset.
    for (float& x : s) x += d(rng);
    return *this;
  }
};

// For chunks on whole milliseconds, samples equals (end_ms - start_ms) * 16: 700 to 2900 goes with
// 35200. The comparison and the stream operator below let EXPECT_EQ compare whole lists and print
// them on a mismatch.
struct Expected {
  std::uint64_t start_ms, end_ms;
  std::size_t samples;
  bool operator==(const Expected&) const = default;
};

std::vector<Expected> summary(const std::vector<SpeechChunk>& chunks) {
  std::vector<Expected> out;
  for (const auto& c : chunks) out.push_back({c.start_ms, c.end_ms, c.samples.size()});
  return out;
}

std::ostream& operator<<(std::ostream& os, const Expected& e) {
  return os << "{" << e.start_ms << ", " << e.end_ms << ", " << e.samples << "}";
}

// Frames of 480 samples; 14,400 = 30 frames.
constexpr std::size_t kF = 480;

// Pushes the audio in blocks of the given size, with 0 meaning one single push, and returns the
// chunks in stream order. live has to be set before the first push so that the whole stream
// follows one set of rules.
std::vector<SpeechChunk> run(const VadConfig& cfg, bool live, const Audio& audio,
                             std::size_t block = 0, std::uint64_t start = 0) {
  Chunker c(cfg, start);
  c.live = live;
  std::vector<SpeechChunk> out;
  // One more than the size takes all the audio in the first step and keeps the step above zero
  // even for empty audio.
  if (block == 0) block = audio.size() + 1;
  for (std::size_t at = 0; at < audio.size(); at += block) {
    auto got = c.push(std::span(audio).subspan(at, std::min(block, audio.size() - at)));
    for (auto& g : got) out.push_back(std::move(g));
  }
  // Speech still open when the audio ends comes out here; it is later than anything push returned,
  // so it goes last.
  if (auto last = c.finish()) out.push_back(std::move(*last));
  return out;
}

TEST(Chunker, SilenceSinksTheNoiseFloorToItsLimit) {
  Chunker c(VadConfig{});
  EXPECT_FLOAT_EQ(c.noise_floor(), 0.003f);
  EXPECT_TRUE(c.push(Audio(16000 * 10, 0.0f)).empty());
  EXPECT_FLOAT_EQ(c.noise_floor(), 0.0015f);
  EXPECT_FALSE(c.finish());
  // The lowest threshold is max(0.0015 x 2.5, 0.003) = 0.00375: a level of 0.004 is speech,
  // 0.0037 is not.
  Chunker d(VadConfig{});
  // 400 frames are 12 s of silence, enough to bring the floor to the limit checked above before
  // the two levels are tried.
  d.push(Audio(kF * 400, 0.0f));
  EXPECT_TRUE(d.push(Audio(kF * 10, 0.0037f)).empty());
  EXPECT_FALSE(d.chunk_open());
  d.push(Audio(kF * 40, 0.0f));  // brings the floor back down
  // One frame above the threshold opens a chunk, even though a chunk this short would later be
  // dropped as too little speech.
  d.push(Audio(kF, 0.004f));
  EXPECT_TRUE(d.chunk_open());
}

// The rules on silence, lead-in, length and live limits, each against its expected chunks.
TEST(Chunker, RulesTable) {
  // 30 frames of silence put the start of speech at 900 ms, and 60 frames of speech end at 2700
  // ms. With 200 ms of padding that gives 700 to 2900. The closing 20000 zeros last 1250 ms, long
  // enough to close a chunk even with silence_ms at 1000.
  const Audio spoken = Signal().zeros(30 * kF).level(60 * kF, 0.1f).zeros(20000).s;
  // Words of 480 ms at 900 to 1380 and 1980 to 2460, with 600 ms between them. Each is just under
  // the 500 ms minimum that one case sets, so that case expects nothing.
  const Audio two_words =
      Signal().zeros(30 * kF).tone(16 * kF, 0.1f).zeros(20 * kF).tone(16 * kF, 0.1f).zeros(20000).s;
  // Speech from 900 to 3900 ms. With a 1 s limit the first cut comes at 3200 + 27 * 480 = 16160
  // samples, the first whole frame at or past 16000. The next chunk starts 200 ms before that cut,
  // at 1510. In live mode it starts at the cut itself and needs 34 frames, 16320 samples; the 5
  // frames left after 3750 ms are too few to be kept.
  const Audio long_tone = Signal().zeros(30 * kF).tone(100 * kF, 0.1f).zeros(20000).s;
  // Returns a default configuration with just the given change, so each case names the one setting
  // it is about.
  const auto with = [](std::function<void(VadConfig&)> f) {
    VadConfig c;
    f(c);
    return c;
  };
  // The burst cases mark the edge of the default minimum: 6 frames are 180 ms and vanish, 7 are
  // 210 ms and give 900 - 200 to 1110 + 200. In the live pause case the words end at 1140 and
  // start again at 1530, so their paddings overlap by 10 ms: 1340 against 1330.
  const struct {
    const char* name;
    VadConfig cfg;
    bool live;
    Audio audio;
    std::vector<Expected> expected;
  } cases[] = {
      {"defaults: lead-in 200 ms, tail trimmed to 200 ms", {}, false, spoken, {{700, 2900, 35200}}},
      {"burst of 6 frames is too short",
       {},
       false,
       Signal().zeros(30 * kF).level(6 * kF, 0.1f).zeros(20000).s,
       {}},
      {"burst of 7 frames is enough",
       {},
       false,
       Signal().zeros(30 * kF).level(7 * kF, 0.1f).zeros(20000).s,
       {{700, 1310, 9760}}},
      {"a 600 ms pause splits", {}, false, two_words, {{700, 1580, 14080}, {1780, 2660, 14080}}},
      {"silence_ms 1000 bridges the pause",
       with([](auto& c) { c.silence_ms = 1000; }),
       false,
       two_words,
       {{700, 2660, 31360}}},
      {"padding 0: no lead-in, no tail",
       with([](auto& c) { c.padding_ms = 0; }),
       false,
       spoken,
       {{900, 2700, 28800}}},
      {"padding 500 ms",
       with([](auto& c) { c.padding_ms = 500; }),
       false,
       spoken,
       {{400, 3200, 44800}}},
      {"min_speech 500 ms drops short words",
       with([](auto& c) { c.min_speech_ms = 500; }),
       false,
       two_words,
       {}},
      {"max_chunk 1 s cuts with overlapping lead-in",
       with([](auto& c) { c.max_chunk_ms = 1000; }),
       false,
       long_tone,
       {{700, 1710, 16160}, {1510, 2520, 16160}, {2320, 3330, 16160}, {3130, 4100, 15520}}},
      {"live: 1 s chunks abut, a short tail is dropped",
       {},
       true,
       long_tone,
       {{700, 1710, 16160}, {1710, 2730, 16320}, {2730, 3750, 16320}}},
      {"live: 360 ms of silence closes",
       {},
       true,
       Signal().zeros(30 * kF).tone(8 * kF, 0.1f).zeros(13 * kF).tone(8 * kF, 0.1f).zeros(20000).s,
       {{700, 1340, 10240}, {1330, 1970, 10240}}},
      {"not live: the same 390 ms pause does not close",
       {},
       false,
       Signal().zeros(30 * kF).tone(8 * kF, 0.1f).zeros(13 * kF).tone(8 * kF, 0.1f).zeros(20000).s,
       {{700, 1970, 20320}}},
      {"window 0 behaves as 1 ms frames",
       with([](auto& c) { c.window_ms = 0; }),
       false,
       spoken,
       {{700, 2900, 35200}}},
      {"negative window as well",
       with([](auto& c) { c.window_ms = -30; }),
       false,
       spoken,
       {{700, 2900, 35200}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summary(run(c.cfg, c.live, c.audio)), c.expected) << c.name;
    // Feeding 100 samples at a time changes nothing.
    EXPECT_EQ(summary(run(c.cfg, c.live, c.audio, 100)), c.expected) << c.name << " (blocks)";
  }
}

// A NaN or infinite sample must not leave the noise floor non-finite: the chunker would then never
// hear speech again for the rest of the stream.
TEST(Chunker, NonFiniteSamplesDoNotDeafenIt) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Audio spoken = Signal().zeros(30 * kF).level(60 * kF, 0.1f).zeros(20000).s;
  for (const float bad : {nan, inf, -inf}) {
    Audio audio = spoken;
    // Sample 100 lies in the first frame, so the bad value reaches the floor estimate long before
    // speech starts at frame 30. The expected chunk is the same as for clean audio.
    audio[100] = bad;  // in the silence before the speech
    Chunker c(VadConfig{});
    auto chunks = c.push(audio);
    EXPECT_TRUE(std::isfinite(c.noise_floor())) << bad;
    if (auto last = c.finish()) chunks.push_back(std::move(*last));
    EXPECT_EQ(summary(chunks), (std::vector<Expected>{{700, 2900, 35200}})) << bad;
  }
  // A NaN in the pause inside an open chunk counts as silence and the next word is still heard.
  Audio two_words =
      Signal().zeros(30 * kF).tone(16 * kF, 0.1f).zeros(20 * kF).tone(16 * kF, 0.1f).zeros(20000).s;
  // Frame 51 is the sixth frame of the pause. Blocks of 100 samples also make the bad frame arrive
  // over several pushes.
  two_words[(30 + 16 + 5) * kF + 7] = nan;
  EXPECT_EQ(summary(run(VadConfig{}, false, two_words, 100)),
            (std::vector<Expected>{{700, 1580, 14080}, {1780, 2660, 14080}}));
}

TEST(Chunker, ChunksHoldTheAudioOfTheirTimeSpan) {
  // The noise peaks at 0.002, below the lowest threshold of 0.003, so it cannot count as speech.
  // The second tone lasts 6 s, well short of the default length limit, which leaves exactly two
  // chunks.
  const Audio audio = Signal()
                          .zeros(30 * kF)
                          .tone(60 * kF, 0.1f)
                          .zeros(40 * kF)
                          .tone(200 * kF, 0.2f, 150.0f)
                          .zeros(30 * kF)
                          .floor(0.002f)
                          .s;
  // 1600 samples are three and a third frames, so frames straddle the pushes and the leftover has
  // to be carried over.
  const auto chunks = run(VadConfig{}, false, audio, 1600);
  ASSERT_EQ(chunks.size(), 2u);
  for (const auto& c : chunks) {
    // Frames and padding are multiples of 16 samples, so turning milliseconds back into a sample
    // index loses nothing here.
    const std::size_t from = c.start_ms * 16;
    EXPECT_EQ(c.samples.size(), (c.end_ms - c.start_ms) * 16);
    EXPECT_TRUE(std::equal(c.samples.begin(), c.samples.end(), audio.begin() + from));
  }
}

TEST(Chunker, EmittedAtTheSeventeenthSilentFrame) {
  const Audio audio = Signal().zeros(30 * kF).level(60 * kF, 0.1f).zeros(20 * kF).s;
  Chunker c(VadConfig{});
  std::size_t frames = 0;
  // The audio is exactly 110 frames, so each push completes one frame. Speech fills indices 30 to
  // 89, and index 90 + 16 is the seventeenth silent one, 510 ms into the pause.
  for (std::size_t at = 0; at < audio.size(); at += kF, ++frames) {
    const auto got = c.push(std::span(audio).subspan(at, kF));
    if (frames < 90 + 16) {
      EXPECT_TRUE(got.empty()) << frames;
    } else if (frames == 90 + 16) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].samples.size(), 35200u);
    }
  }
}

TEST(Chunker, ContinuousSpeechIsCutByLength) {
  // Speech starts at sample 0, so the first chunk has no lead-in and reaches 15 s at exactly 500
  // frames. Later ones start with 3200 samples of lead-in and need 494 frames: 3200 + 237120 =
  // 240320.
  const Audio audio = Signal().tone(16000 * 50, 0.1f).s;
  const auto chunks = chunk_all_with_config(audio, 0, VadConfig{});
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].samples.size(), 240000u);
  EXPECT_EQ(chunks[0].start_ms, 0u);
  // The last chunk is left out because it holds whatever audio remains, not a full length.
  for (std::size_t i = 1; i + 1 < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].samples.size(), 240320u) << i;
    // The lead-in repeats the last 200 ms of the chunk before.
    const auto& prev = chunks[i - 1].samples;
    EXPECT_TRUE(std::equal(prev.end() - 3200, prev.end(), chunks[i].samples.begin())) << i;
    EXPECT_EQ(chunks[i].start_ms, chunks[i - 1].end_ms - 200);
  }

  Chunker live(VadConfig{});
  live.live = true;
  // Four chunks of 34 frames use 65280 of the 80000 samples. The other 14720 are under 1 s and
  // stay open, so push returns four.
  const auto live_chunks = live.push(std::span(audio).first(16000 * 5));
  ASSERT_EQ(live_chunks.size(), 4u);
  for (std::size_t i = 0; i < live_chunks.size(); ++i) {
    EXPECT_EQ(live_chunks[i].samples.size(), 16320u);
    EXPECT_EQ(live_chunks[i].start_ms, i * 1020);  // abutting, no overlap
  }
}

TEST(Chunker, StartPositionShiftsTimes) {
  const Audio audio = Signal().zeros(30 * kF).level(60 * kF, 0.1f).zeros(20000).s;
  // The start position is in samples: 160000 is 10 s, which moves 700 to 10700.
  EXPECT_EQ(summary(chunk_all_with_config(audio, 160000, VadConfig{})),
            (std::vector<Expected>{{10700, 12900, 35200}}));
}

TEST(Chunker, FinishTrimsToPaddingPlusTheRemainder) {
  // 10 speech frames, then 8 silent frames and 300 samples short of a frame.
  const Audio audio = Signal().zeros(30 * kF).level(10 * kF, 0.1f).zeros(8 * kF + 300).s;
  Chunker c(VadConfig{});
  EXPECT_TRUE(c.push(audio).empty());
  const auto last = c.finish();
  ASSERT_TRUE(last);
  // Of the 4140 silent samples after the speech, 3200 stay as padding and the 300 that fill no
  // frame are added, giving 3500.
  EXPECT_EQ(last->samples.size(), 3200u + 10 * kF + 3500u);
  EXPECT_EQ(last->start_ms, 700u);
  // 22700 / 16 is 1418.75, and the integer division rounds the end down to 1418.
  EXPECT_EQ(last->end_ms, (11200u + 3200u + 4800u + 3500u) / 16);
  EXPECT_FALSE(c.finish());
  // A chunk with too little speech is not returned.
  Chunker d(VadConfig{});
  d.push(Signal().zeros(30 * kF).level(6 * kF, 0.1f).s);
  EXPECT_FALSE(d.finish());
}

// finish() counts the samples it took, so what is pushed after a pause keeps its true time and
// its lead-in is the audio that really preceded it.
TEST(Chunker, FinishKeepsTheStreamPosition) {
  const Audio audio =
      Signal().zeros(10000).zeros(4400).tone(60 * kF, 0.1f).zeros(20000).floor(0.001f).s;
  Chunker c(VadConfig{});
  EXPECT_TRUE(c.push(std::span(audio).first(10000)).empty());  // 20 frames + 400 left over
  EXPECT_FALSE(c.finish());
  // The finish took the 400 leftover samples, so the next frame starts at 10000 and not at 9600.
  // That is why the frame limits below are 10000 + 9 * 480 = 14320 and so on.
  EXPECT_EQ(c.position(), 10000u);
  auto chunks = c.push(std::span(audio).subspan(10000));
  if (auto last = c.finish()) chunks.push_back(std::move(*last));
  ASSERT_EQ(chunks.size(), 1u);
  // The first frame with the tone is [14,320, 14,800); 200 ms of lead-in before it.
  EXPECT_EQ(chunks[0].start_ms, (14320u - 3200u) / 16);
  EXPECT_TRUE(
      std::equal(chunks[0].samples.begin(), chunks[0].samples.end(), audio.begin() + 11120));
  EXPECT_EQ(c.position(), audio.size());

  // Same with a chunk open at the finish: the remainder joins it and counts.
  Chunker d(VadConfig{});
  // The 256 extra samples are a multiple of 16, so the position after finish, 24256, is a whole
  // 1516 ms and the start time converts back exactly.
  const Audio talk = Signal().zeros(30 * kF).tone(20 * kF, 0.1f).zeros(256).floor(0.001f).s;
  d.push(talk);
  const auto first = d.finish();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->samples.size(), 3200u + 20 * kF + 256);
  EXPECT_EQ(d.position(), talk.size());
  // Ten silent frames are 4800 samples, more than the 3200 of lead-in, so the lead-in lies wholly
  // in this part. The other seed keeps its noise from matching that of the first part.
  const Audio more = Signal().zeros(10 * kF).tone(20 * kF, 0.1f).zeros(20000).floor(0.001f, 3).s;
  Audio all = talk;
  all.insert(all.end(), more.begin(), more.end());
  auto later = d.push(more);
  ASSERT_EQ(later.size(), 1u);
  const std::size_t start = later[0].start_ms * 16;
  EXPECT_EQ(start, talk.size() + 10 * kF - 3200);
  EXPECT_TRUE(std::equal(later[0].samples.begin(), later[0].samples.end(), all.begin() + start));
}

TEST(Chunker, TonesOverANoiseFloor) {
  // Background noise of about 0.002 RMS stays below the threshold; tone bursts stand out.
  Signal sig;
  sig.noise(16000, 0.0035f);
  // Each round lasts 2.5 s, so the tones start at 1000, 3500 and 6000 ms. A whole second is not a
  // whole number of frames, hence the tolerance of one frame, 30 ms, below.
  for (int i = 0; i < 3; ++i) sig.tone(16000, 0.1f, 200.0f + 100.0f * i).noise(24000, 0.0035f, i);
  const auto chunks = chunk_all_with_config(sig.s, 0, VadConfig{});
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> tones = {
      {1000, 2000}, {3500, 4500}, {6000, 7000}};
  ASSERT_EQ(chunks.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(static_cast<double>(chunks[i].start_ms), tones[i].first - 200.0, 30.0) << i;
    EXPECT_NEAR(static_cast<double>(chunks[i].end_ms), tones[i].second + 200.0, 30.0) << i;
  }
}

// Real synthetic speech: two utterances with a pause between them give separate chunks that
// cover the words and nothing of the pause but the padding.
TEST(Chunker, SpeechFromEspeak) {
  if (std::system("command -v espeak-ng >/dev/null 2>&1") != 0) GTEST_SKIP() << "no espeak-ng";
  std::string dir = (std::filesystem::temp_directory_path() / "zc-vad-XXXXXX").string();
  // mkdtemp writes the final name over the X characters in place, so dir holds the real path from
  // here on.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const auto speak = [&](const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    // Path and text stand between single quotes for the shell, so neither may contain an
    // apostrophe.
    const std::string cmd = "espeak-ng -w '" + path + "' '" + text + "'";
    // An ASSERT would not compile here: it returns without a value, and this lambda returns audio.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream f(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)),
                                          std::istreambuf_iterator<char>());
    return zc_audio::decode_wav_to_16k(bytes);
  };
  const Audio one = speak("one.wav", "The quarterly report is ready for review.");
  const Audio two = speak("two.wav", "Please send your comments by Friday.");
  std::filesystem::remove_all(dir);
  Audio audio(16000, 0.0f);
  audio.insert(audio.end(), one.begin(), one.end());
  const std::size_t pause_start = audio.size();
  audio.insert(audio.end(), 32000, 0.0f);
  const std::size_t pause_end = audio.size();
  audio.insert(audio.end(), two.begin(), two.end());
  audio.insert(audio.end(), 16000, 0.0f);
  Signal noisy{audio};
  // Peaks of 0.0015 stay below the lowest threshold of 0.003, so the pause still counts as
  // silence.
  noisy.floor(0.0015f);

  const auto chunks = chunk_all_with_config(noisy.s, 0, VadConfig{});
  ASSERT_GE(chunks.size(), 2u);
  bool before = false, after = false;
  for (const auto& c : chunks) {
    const std::size_t from = c.start_ms * 16, to = c.end_ms * 16;
    EXPECT_LE(c.samples.size(), 240000u);
    // No chunk spans the pause.
    EXPECT_TRUE(to <= pause_start + 3200 + kF || from + 3200 + kF >= pause_end)
        << from << ".." << to;
    // The slack is the padding plus one frame, 3680 samples. Twice that is far less than the 32000
    // of the pause, so no chunk can count for both sides.
    before |= to <= pause_start + 3200 + kF;
    after |= from + 3200 + kF >= pause_end;
    EXPECT_TRUE(std::equal(c.samples.begin(), c.samples.end(), noisy.s.begin() + from));
  }
  EXPECT_TRUE(before && after);
  // Together the chunks cover nearly all of the speech.
  std::size_t covered = 0;
  for (const auto& c : chunks) covered += c.samples.size();
  // Multiplying before dividing keeps the integer arithmetic from losing more than a fraction of a
  // sample.
  EXPECT_GT(covered, (one.size() + two.size()) * 7 / 10);
}

}  // namespace
