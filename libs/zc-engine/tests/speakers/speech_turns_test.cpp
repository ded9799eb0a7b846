// The embedded speech turns of a chunk and of a finished recording.
#include <gtest/gtest.h>

#include "speaker_harness.hpp"
#include "zc_core/error.hpp"
#include "zc_test/log_capture.hpp"

namespace zc_engine::testing {
namespace {

using zc_speaker::segment::Range;
using zc_store::voices::VoiceTurn;

// Also serves as an oracle: it is what the embedder returns for voice 1, so a turn holding any
// other vector cannot have been computed here.
const std::vector<float> kTurnA{1, 0, 0};

// Ranges count samples at 16 kHz while turns count recording milliseconds, so a turn time is the
// chunk's start plus sample / 16. For {8000, 40000} in a chunk starting at 60000 that gives 60500
// to 62500. The audio has 48000 samples, which is why a range ending at 60000 yields no turn.
TEST(ClassifyTurns, KeepsRangesOfASecondInRecordingTime) {
  const ScriptedEmbedder embedder({{1, kTurnA}});
  const auto samples = voice_audio(1, 3000);
  const struct {
    const char* name;
    Range range;
    std::optional<std::pair<std::int64_t, std::int64_t>> turn;
  } cases[] = {
      {"exactly one second", {0, 16000}, std::pair<std::int64_t, std::int64_t>{60000, 61000}},
      {"one sample short", {0, 15999}, std::nullopt},
      {"from sample 8000", {8000, 40000}, std::pair<std::int64_t, std::int64_t>{60500, 62500}},
      {"inverted", {40000, 8000}, std::nullopt},
      {"past the chunk's end", {40000, 60000}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto turns = Engine::classify_turns(embedder, samples, 60000, {c.range});
    ASSERT_EQ(turns.size(), c.turn ? 1u : 0u);
    if (c.turn) {
      EXPECT_EQ(turns[0], (VoiceTurn{c.turn->first, c.turn->second, "scripted", kTurnA}));
    }
  }
  // The first embedding error is the call's; no partial list.
  auto mixed = samples;
  // Sample 20000 lies in the second range only, so the first range still holds nothing but voice 1
  // when the call throws.
  mixed[20000] = ScriptedEmbedder::level(2);
  EXPECT_THROW(Engine::classify_turns(embedder, mixed, 0, {{0, 16000}, {16000, 32000}}),
               zc_core::Error);
}

class SettleTurns : public SpeakerTest {};

TEST_F(SettleTurns, ReusesStoredTurnsOfTheCurrentModelElseReadsTheArchive) {
  start_scripted({{1, kTurnA}}, true);
  // 2 s silence, 3 s of voice 1, 3 s silence.
  std::vector<float> samples = voice_audio(-1, 2000);
  const auto voice = voice_audio(1, 3000);
  samples.insert(samples.end(), voice.begin(), voice.end());
  // 48000 zeros are 3 s at 16 kHz. The voice therefore spans 2000 to 5000 ms of an 8 s recording,
  // the bounds expected below within 100 ms.
  samples.resize(samples.size() + 48000, 0.0f);
  const auto id = write_recording(samples);

  // Stored turns of the current model are the answer, archive unread.
  const VoiceTurn stored{100, 2100, "scripted", {0, 1, 0}};
  // Both the times and the vector differ from what the archive would give, so getting this turn
  // back shows that it was not recomputed.
  engine_->store()->save_voice_turns(id, 0, 10000, {stored});
  EXPECT_EQ(engine_->settle_turns(id), (std::vector<VoiceTurn>{stored}));

  // Turns of another model are replaced by turns computed from the archive.
  engine_->store()->clear_voice_turns(id);
  // The model id alone makes this turn stale, since the engine's embedder is "scripted".
  engine_->store()->save_voice_turns(id, 0, 10000, {{100, 2100, "older", {0, 1, 0}}});
  const auto turns = engine_->settle_turns(id);
  ASSERT_TRUE(turns);
  ASSERT_EQ(turns->size(), 1u);
  EXPECT_EQ((*turns)[0].vector, kTurnA);
  EXPECT_NEAR(static_cast<double>((*turns)[0].start_ms), 2000, 100);
  EXPECT_NEAR(static_cast<double>((*turns)[0].end_ms), 5000, 100);
  // The computed turns are also written to the store, in place of the "older" one.
  EXPECT_EQ(engine_->store()->voice_turns(id), *turns);
}

TEST_F(SettleTurns, NothingToClusterWithoutModelsOrSpeech) {
  zc_test::LogCapture log;
  start_scripted({{1, kTurnA}}, true);
  EXPECT_EQ(engine_->settle_turns(new_recording()), std::nullopt);  // no archive
  const auto silent = write_recording(voice_audio(-1, 5000));
  EXPECT_EQ(engine_->settle_turns(silent), std::nullopt);
  {
    // The lock covers the reset and is released with this block, before settle_turns runs.
    std::unique_lock lock(engine_->voice_state().segmenter_mu);
    engine_->voice_state().voice_segmenter.reset();
  }
  // This recording has both an archive and speech, which leaves the missing segmenter as the
  // reason for the empty result.
  const auto id = write_recording(voice_audio(1, 3000));
  EXPECT_EQ(engine_->settle_turns(id), std::nullopt);  // no segmenter
  // The capture began before the engine started, so neither the start nor the three empty results
  // may log a warning.
  EXPECT_EQ(log.count("[warning]"), 0u);
}

}  // namespace
}  // namespace zc_engine::testing
