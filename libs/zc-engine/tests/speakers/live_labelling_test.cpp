// Live labelling of transcribed chunks: who speaks each segment, what is stored and announced,
// and what the recording's speakers teach the voices.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "speaker_harness.hpp"
#include "zc_core/ids.hpp"
#include "zc_engine/speakers.hpp"

namespace zc_engine::testing {
namespace {

using Labels = std::vector<std::optional<std::int64_t>>;
using zc_asr::AsrSegment;

// The two vectors are orthogonal, so their cosine is 0 and turns of voice 1 and voice 2 cannot
// pass for one speaker.
const std::vector<float> kLiveA{1, 0, 0};
const std::vector<float> kLiveB{0, 1, 0};

// Audio of consecutive stretches: (voice, ms); voice -1 is silence.
std::vector<float> audio(const std::vector<std::pair<int, std::int64_t>>& parts) {
  std::vector<float> out;
  for (const auto& [k, ms] : parts) {
    const auto a = voice_audio(k, ms);
    out.insert(out.end(), a.begin(), a.end());
  }
  return out;
}

// Times count from the start of the chunk, not of the recording; where the chunk lies in the
// recording goes into the offset of label().
AsrSegment seg(std::int64_t start, std::int64_t end) { return {"words", start, end, std::nullopt}; }

class LiveLabelling : public SpeakerTest {
 protected:
  Labels label(const std::string& id, std::vector<float> samples, std::vector<AsrSegment> segments,
               std::int64_t offset = 0, bool live = true) {
    // Blocks until labelling has finished, so the store can be read straight after the call.
    // Announcements arrive on their own time, which is why the tests wait for them with
    // eventually().
    return rt_.block_on(
        speakers::label(std::move(samples), engine_, id, std::move(segments), offset, live));
  }
};

TEST_F(LiveLabelling, ShortSegmentsKeepThePreviousSpeakerAcrossShortGaps) {
  start_scripted({{1, kLiveA}}, false);
  // The second segment of the first two cases lasts 999 ms, one short of the second a segment
  // needs for a voiceprint of its own. 3500 - 2000 is a gap of 1500 ms and keeps the speaker, 3501
  // - 2000 does not. In the run each gap is again 1500 ms, counted from the previous segment and
  // not from the last long one, so the label travels on to 9000 ms.
  const struct {
    const char* name;
    std::vector<AsrSegment> segments;
    Labels speakers;
  } cases[] = {
      {"gap of continue_ms", {seg(0, 2000), seg(3500, 4499)}, {1, 1}},
      {"one more", {seg(0, 2000), seg(3501, 4500)}, {1, std::nullopt}},
      {"a run of short segments", {seg(0, 2000), seg(3500, 4499), seg(5999, 6998), seg(8498, 9000)},
       {1, 1, 1, 1}},
      {"overlapping the previous one", {seg(0, 2000), seg(1500, 2400)}, {1, 1}},
      {"nothing before", {seg(0, 999), seg(1000, 1500)}, {std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Speakers are numbered per recording, so a new one lets each case start again at 1 on the
    // same engine.
    const auto id = new_recording();
    // From 2000 ms on the audio is silent, so a label found there has been carried over and not
    // recognised.
    EXPECT_EQ(label(id, audio({{1, 2000}, {-1, 8000}}), c.segments), c.speakers);
  }
}

TEST_F(LiveLabelling, NothingIsLabelledOrStoredWhenSwitchedOff) {
  // Each case takes away one condition of labelling and leaves the others met; the same 3 s of one
  // voice would otherwise be speaker 1.
  const struct {
    const char* name;
    std::function<void(zc_core::config::Config&)> settings;
    bool model;
    bool cancelled;
  } cases[] = {
      {"after_only", [](auto& c) { c.voiceprints.after_only = true; }, true, false},
      {"voiceprints off", [](auto& c) { c.voiceprints.enabled = false; }, true, false},
      {"no model", [](auto&) {}, false, false},
      {"cancelled recording", [](auto&) {}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool segmenter : {false, true}) {
      SCOPED_TRACE(segmenter ? "with segmenter" : "without segmenter");
      auto config = offline_config();
      c.settings(config);
      start_scripted({{1, kLiveA}}, segmenter, config);
      // start_scripted always fills the slot, so the case without a model has to empty it
      // afterwards.
      if (!c.model) engine_->set_embedder(nullptr);
      const auto id = new_recording();
      // The recording is already cancelled when its chunk reaches the labelling.
      if (c.cancelled) engine_->store()->set_status(id, "failed", "cancelled");
      // The result keeps one entry per segment even when nothing is labelled, so callers can still
      // pair the two lists by index.
      EXPECT_EQ(label(id, audio({{1, 3000}}), {seg(0, 3000)}), (Labels{std::nullopt}));
      EXPECT_TRUE(engine_->store()->session_speakers(id).empty());
      EXPECT_TRUE(engine_->store()->voice_turns(id).empty());
      EXPECT_TRUE(speaker_events(id).empty());
      discard_engine();
    }
  }
  // With labelling switched on, a chunk without audio and segments gives an empty list and no
  // error.
  start_scripted({{1, kLiveA}}, false);
  EXPECT_EQ(label(new_recording(), {}, {}), Labels{});
}

TEST_F(LiveLabelling, SpeakersAreStoredAndAnnouncedAsTheyAppear) {
  start_scripted({{1, kLiveA}, {2, kLiveB}}, false);
  const auto id = new_recording();
  EXPECT_EQ(label(id, audio({{1, 2000}, {2, 2000}, {1, 2000}}),
                  {seg(0, 2000), seg(2000, 4000), seg(4000, 6000)}, 10000),
            (Labels{1, 2, 1}));
  const auto rows = engine_->store()->session_speakers(id);
  ASSERT_EQ(rows.size(), 2u);
  // n counts turns: speaker 1 has two of 2000 ms each, hence 4000 ms of speech.
  EXPECT_EQ(rows[0].n, 2);
  EXPECT_EQ(rows[0].speech_ms, 4000);
  EXPECT_EQ(rows[1].n, 1);
  // One call makes one announcement that lists both speakers, not one per segment.
  ASSERT_TRUE(eventually([&] { return speaker_events(id).size() == 1; }));
  EXPECT_EQ(speaker_events(id)[0].size(), 2u);
  // A later chunk continues the same speakers.
  EXPECT_EQ(label(id, audio({{2, 1500}}), {seg(0, 1500)}, 20000), (Labels{2}));
  EXPECT_EQ(engine_->store()->session_speakers(id)[1].n, 2);
}

TEST_F(LiveLabelling, FrequentUnknownSpeakersGetAnAutomaticVoice) {
  // Unit vectors at exact cosines: (0.6, 0.8) scores 0.6 against kLiveA.
  const std::vector<float> near{0.6f, 0.8f, 0};
  const std::vector<float> far{0, 0, 1};
  // The three turns add up to 4000 + last_turn_ms, so 3999 gives 7999 ms, one short of the speech
  // an automatic voice needs. The other cases have the full 8000 ms and vary one further
  // condition.
  const struct {
    const char* name;
    std::int64_t last_turn_ms;  // after two turns of 2000 ms
    bool live;
    bool auto_create;
    std::optional<std::vector<float>> enrolled;
    // An enrolled voice prevents a new one from this score upwards: its 0.6 against a limit of 0.6
    // does, against 0.61 it does not.
    float suggest;
    bool created;
  } cases[] = {
      {"7999 ms of speech", 3999, true, true, std::nullopt, 0.45f, false},
      {"8000 ms", 4000, true, true, std::nullopt, 0.45f, true},
      {"not a live chunk", 4000, false, true, std::nullopt, 0.45f, false},
      {"auto_create off", 4000, true, false, std::nullopt, 0.45f, false},
      {"a voice scores exactly suggest", 4000, true, true, near, 0.6f, false},
      {"a voice scores below suggest", 4000, true, true, near, 0.61f, true},
      {"an unrelated voice", 4000, true, true, far, 0.45f, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = offline_config();
    config.voiceprints.auto_create = c.auto_create;
    config.voiceprints.suggest = c.suggest;
    config.voiceprints.named = 0.65f;  // above `near`: no link, only a suggestion
    start_scripted({{1, kLiveA}}, false, config);
    if (c.enrolled) enrol("Known", *c.enrolled);
    const auto id = new_recording();
    const auto total = 4000 + c.last_turn_ms;
    label(id, audio({{1, total}}), {seg(0, 2000), seg(2000, 4000), seg(4000, total)}, 0, c.live);
    const auto rows = engine_->store()->session_speakers(id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].profile_id.has_value(), c.created);
    if (c.created) {
      EXPECT_TRUE(engine_->store()->is_automatic_voice(*rows[0].profile_id));
      // The new voice is the speaker's name in the announcement.
      ASSERT_TRUE(eventually([&] { return !speaker_events(id).empty(); }));
      EXPECT_EQ(speaker_events(id).back()[0].profile_id, rows[0].profile_id);
      EXPECT_EQ(speaker_events(id).back()[0].name, "Voice 1");
    }
    discard_engine();
  }
}

TEST_F(LiveLabelling, RecognisedVoicesLearnOnlyUnambiguousSamples) {
  // Completes a vector of length 1: 0.81 + s * s = 1. Alice therefore scores 0.9 against kLiveA.
  const float s = std::sqrt(1 - 0.9f * 0.9f);
  const std::vector<float> own{0.9f, s, 0};
  // The lead over the second voice decides: 0.9 - 0.85 = 0.05 is too close to learn from, 0.9 -
  // 0.5 = 0.4 is clear. One sample is the enrolment alone, two are the enrolment and one learned
  // from the recording.
  const struct {
    const char* name;
    std::vector<float> other;  // a second enrolled voice
    std::size_t samples_after;
  } cases[] = {
      {"another voice within match_margin", {0.85f, 0, std::sqrt(1 - 0.85f * 0.85f)}, 1},
      {"another voice far below", {0.5f, 0, std::sqrt(1 - 0.25f)}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_scripted({{1, kLiveA}}, false);
    const auto alice = enrol("Alice", own);
    enrol("Other", c.other);
    const auto id = new_recording();
    for (int chunk = 0; chunk < 2; ++chunk)  // the second chunk finds the sample already there
      label(id, audio({{1, 9000}}), {seg(0, 3000), seg(3000, 6000), seg(6000, 9000)},
            chunk * 10000);
    const auto rows = engine_->store()->session_speakers(id);
    ASSERT_EQ(rows.size(), 1u);
    // The speaker is linked to Alice in both cases; a close second voice stops the learning, not
    // the recognition.
    EXPECT_EQ(rows[0].profile_id, alice);
    EXPECT_EQ(engine_->store()->voice_profile(alice)->samples,
              static_cast<std::int64_t>(c.samples_after));
    discard_engine();
  }
}

TEST_F(LiveLabelling, SegmentedChunksClusterTheirTurns) {
  start_scripted({{1, kLiveA}, {2, kLiveB}}, true);
  const auto id = new_recording();
  // Two speakers, each within one 5 s stretch of the segmenter; the segments vote by overlap.
  const auto samples = audio({{1, 3000}, {-1, 1500}, {2, 3000}, {-1, 1500}});
  // Voice 1 speaks from 0 to 3000 ms and voice 2 from 4500 to 7500. The segment 1500 to 6000
  // overlaps each by 1500 ms, a tie, and gets no speaker; 7600 to 8900 lies in silence and
  // overlaps neither.
  EXPECT_EQ(label(id, samples, {seg(0, 3000), seg(1500, 6000), seg(4500, 7500), seg(7600, 8900)},
                  60000),
            (Labels{1, std::nullopt, 2, std::nullopt}));
  const auto turns = engine_->store()->voice_turns(id);
  ASSERT_EQ(turns.size(), 2u);
  // Turns are stored in recording time, 60000 + 0 and 60000 + 7500. The 60 ms leave room for
  // borders that fall on the segmenter's frames.
  EXPECT_NEAR(static_cast<double>(turns[0].start_ms), 60000, 60);
  EXPECT_NEAR(static_cast<double>(turns[1].end_ms), 67500, 60);
  EXPECT_EQ(engine_->store()->session_speakers(id).size(), 2u);
  ASSERT_TRUE(eventually([&] { return speaker_events(id).size() == 1; }));

  // A chunk with no second of clean speech clears its stored turns and still announces.
  EXPECT_EQ(label(id, audio({{1, 900}, {-1, 9000}}), {seg(0, 900)}, 60000),
            (Labels{std::nullopt}));
  // The offset is that of the first chunk, so this labelling replaces its turns, here with none.
  // The speakers found before stay.
  EXPECT_TRUE(engine_->store()->voice_turns(id).empty());
  EXPECT_EQ(engine_->store()->session_speakers(id).size(), 2u);
  EXPECT_TRUE(eventually([&] { return speaker_events(id).size() == 2; }));
}

TEST_F(LiveLabelling, RecordingsLabelSideBySideWithVoiceChanges) {
  start_scripted({{1, kLiveA}, {2, kLiveB}}, false);
  const auto first = new_recording();
  const auto second = new_recording();
  std::atomic<bool> done{false};
  // Wrong labels are counted on the labelling threads and checked once after the joins.
  std::atomic<int> wrong{0};
  auto labelling = [&](const std::string& id, int voice) {
    for (int chunk = 0; chunk < 20; ++chunk) {
      const auto labels = label(id, audio({{voice, 2000}, {voice, 2000}}),
                                {seg(0, 2000), seg(2000, 4000)}, chunk * 5000);
      // Both segments hold the same voice, and it is speaker 1 in either recording, voice 2
      // included, because each recording numbers its own speakers.
      if (labels != Labels{1, 1}) ++wrong;
    }
  };
  // Voice edits take voice_lock on their own threads, as naming and enrolment do.
  std::thread edits([&] {
    while (!done) {
      {
        // The inner block gives the lock back before speakers() and the pause, so labelling can
        // get in between two rounds of edits.
        std::lock_guard lock(engine_->voice_state().voice_lock);
        engine_->rematch_all();
      }
      engine_->speakers(first);
      std::this_thread::sleep_for(1ms);
    }
  });
  std::thread a([&] { labelling(first, 1); });
  std::thread b([&] { labelling(second, 2); });
  a.join();
  b.join();
  // Set only after both labelling threads have ended, so the edits go on beside all of their
  // chunks. The edit thread uses locals of this test and has to be joined before they go.
  done = true;
  edits.join();
  EXPECT_EQ(wrong, 0);
  // 20 chunks of two turns make 40, so no update was lost to the other threads.
  EXPECT_EQ(engine_->store()->session_speakers(first).at(0).n, 40);
  // The sum of 40 vectors (0, 1, 0) is exactly 40 in the second place, as a float holds small
  // whole numbers without rounding.
  EXPECT_EQ(engine_->store()->session_speakers(second).at(0).sum[1], 40.0f);
}

}  // namespace
}  // namespace zc_engine::testing
