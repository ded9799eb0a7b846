// Finishing a recording's speakers: clustering all its turns again, matching voices one to one,
// automatic voices, the user's choices, and the fallback on the live speakers.
#include <gtest/gtest.h>

#include <cmath>

#include "speaker_harness.hpp"
#include "zc_core/ids.hpp"
#include "zc_engine/speakers.hpp"
#include "zc_test/log_capture.hpp"

namespace zc_engine::testing {
namespace {

using zc_store::voices::VoiceTurn;
using Labels = std::vector<std::optional<std::int64_t>>;

const std::vector<float> kA{1, 0, 0};
const std::vector<float> kB{0, 1, 0};
const std::vector<float> kC{0, 0, 1};

class FinishSpeakers : public SpeakerTest {
 protected:
  // A recording whose live labelling stored `turns` and whose transcript has one event per turn
  // (labelled with `old` speakers when given).
  std::string recording(const std::vector<VoiceTurn>& turns, const Labels& old = {}) {
    const auto id = new_recording();
    engine_->store()->save_voice_turns(id, 0, 1'000'000, turns);
    for (std::size_t i = 0; i < turns.size(); ++i) {
      zc_core::TranscriptEvent ev;
      ev.id = zc_core::new_id();
      ev.session_id = id;
      ev.start_ms = turns[i].start_ms;
      ev.end_ms = turns[i].end_ms;
      ev.revision = 1;
      ev.state = "final";
      ev.text = "words";
      ev.engine = "test";
      if (i < old.size()) ev.speaker = old[i];
      engine_->store()->insert_transcript(ev, "live");
    }
    engine_->store()->set_status(id, "stopped", std::nullopt);
    return id;
  }
  std::vector<std::optional<std::string>> links(const std::string& id) {
    std::vector<std::optional<std::string>> out;
    for (const auto& r : engine_->store()->session_speakers(id)) out.push_back(r.profile_id);
    return out;
  }
};

VoiceTurn turn(std::int64_t start, std::int64_t ms, const std::vector<float>& v) {
  return {start, start + ms, "scripted", v};
}

TEST_F(FinishSpeakers, ClustersNumbersAndGivesFrequentSpeakersAutomaticVoices) {
  start_scripted({}, true);
  // B speaks first; A and B three times 3 s each, C once.
  const auto id = recording({turn(0, 3000, kB), turn(5000, 3000, kA), turn(10000, 3000, kB),
                             turn(15000, 3000, kA), turn(20000, 3000, kB), turn(25000, 3000, kA),
                             turn(30000, 1500, kC)});
  engine_->finish_speakers(id);
  EXPECT_EQ(event_speakers(id), (Labels{1, 2, 1, 2, 1, 2, 3}));
  const auto rows = engine_->store()->session_speakers(id);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].sum, (std::vector<float>{0, 3, 0}));
  ASSERT_TRUE(rows[0].profile_id && rows[1].profile_id);
  EXPECT_TRUE(engine_->store()->is_automatic_voice(*rows[0].profile_id));
  EXPECT_EQ(rows[2].profile_id, std::nullopt);  // one short turn: no voice of its own
  EXPECT_EQ(engine_->store()->voice_profiles().size(), 2u);
  ASSERT_TRUE(eventually([&] { return speaker_events(id).size() == 1; }));
  EXPECT_EQ(speaker_events(id)[0].size(), 3u);

  // Finishing again reuses the stored turns and the automatic voices.
  const auto before = links(id);
  engine_->finish_speakers(id);
  EXPECT_EQ(links(id), before);
  EXPECT_EQ(engine_->store()->voice_profiles().size(), 2u);
  EXPECT_EQ(event_speakers(id), (Labels{1, 2, 1, 2, 1, 2, 3}));

  // The user deleted speaker 1's voice: a third finish does not learn it again.
  engine_->delete_voice(*before[0]);
  engine_->finish_speakers(id);
  EXPECT_EQ(links(id), (std::vector<std::optional<std::string>>{std::nullopt, before[1],
                                                                std::nullopt}));
  EXPECT_EQ(engine_->store()->voice_profiles().size(), 1u);
}

TEST_F(FinishSpeakers, EachVoiceNamesOneSpeaker) {
  const float s = std::sqrt(1 - 0.6f * 0.6f);
  const struct {
    const char* name;
    std::vector<std::vector<float>> clusters;  // one turn each
    std::vector<std::pair<std::string, std::vector<float>>> voices;
    std::vector<std::optional<std::string>> linked;  // voice names, by cluster
    std::vector<bool> suggested;
  } cases[] = {
      {"contested voice: the better speaker takes it",
       {{0.6f, 0, s}, kA},
       {{"Alice", kA}},
       {std::nullopt, "Alice"},
       {true, false}},
      {"two voices close in score that sound different: no match",
       {kA},
       {{"Alice", {0.8f, 0.6f, 0}}, {"Ann", {0.75f, -std::sqrt(1 - 0.75f * 0.75f), 0}}},
       {std::nullopt},
       {true}},
      {"two voices close in score that sound alike: the best",
       {kA},
       {{"Alice", {0.8f, 0.6f, 0}}, {"Ann", {0.75f, std::sqrt(1 - 0.75f * 0.75f), 0}}},
       {"Alice"},
       {false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = offline_config();
    config.voiceprints.same_speaker = 0.7f;  // keep the made-up voices apart
    config.voiceprints.merge = 0.9f;
    start_scripted({}, true, config);
    std::map<std::string, std::string> names;
    for (const auto& [name, sample] : c.voices) names[enrol(name, sample)] = name;
    std::vector<VoiceTurn> turns;
    for (std::size_t i = 0; i < c.clusters.size(); ++i)
      turns.push_back(turn(static_cast<std::int64_t>(i) * 5000, 2000, c.clusters[i]));
    const auto id = recording(turns);
    engine_->finish_speakers(id);
    const auto views = engine_->speakers(id);
    ASSERT_EQ(views.size(), c.clusters.size());
    for (std::size_t i = 0; i < views.size(); ++i) {
      EXPECT_EQ(views[i].name, c.linked[i]) << i;
      EXPECT_EQ(views[i].suggestion.has_value(), c.suggested[i]) << i;
    }
    discard_engine();
  }
}

TEST_F(FinishSpeakers, TheUsersChoiceFollowsItsSpeech) {
  start_scripted({}, true);
  const auto bob = enrol("Bob", kB);
  // Live labelling had B as speaker 2, and the user named that speaker Bob; a speaker that sounds
  // like Bob's sample must not take Bob as well.
  const auto id = recording({turn(0, 2000, kA), turn(3000, 2000, {0, 0.9f, 0.1f}),
                             turn(6000, 2000, kC), turn(9000, 2000, kB)},
                            {1, 2, 3, 2});
  engine_->store()->save_speaker({id, 3, "", {}, 0, 0, std::nullopt, std::nullopt, true});
  engine_->store()->save_speaker({id, 2, "scripted", kB, 1, 2000, bob, std::nullopt, true});
  engine_->finish_speakers(id);
  const auto views = engine_->speakers(id);
  std::vector<std::optional<std::string>> names;
  for (const auto& v : views) names.push_back(v.name);
  EXPECT_EQ(names, (std::vector<std::optional<std::string>>{std::nullopt, "Bob", std::nullopt}));
  EXPECT_TRUE(views[1].user_set);
  EXPECT_EQ(views[1].score, std::nullopt);
  // The user's "no voice" for speaker 3 went with its speech too: no voice, no suggestion.
  EXPECT_TRUE(views[2].user_set);
  EXPECT_FALSE(views[0].user_set);
}

TEST_F(FinishSpeakers, WithoutTurnsTheLiveSpeakersAreFinalised) {
  for (bool voiceprints : {true, false}) {
    SCOPED_TRACE(voiceprints ? "no segmenter" : "voiceprints off");
    auto config = offline_config();
    config.voiceprints.enabled = voiceprints;
    start_scripted({{1, kA}}, false, config);
    const auto id = recording({turn(0, 2000, kA), turn(3000, 2000, kA), turn(6000, 2000, kB)},
                              {2, 1, 3});
    // Live labelling split A into two speakers that merge now.
    {
      std::lock_guard lock(engine_->voice_state().sessions_mu);
      auto& live = engine_->voice_state().session_voices[id];
      auto cluster = [](std::int64_t idx, std::vector<float> sum, std::int64_t ms) {
        return zc_speaker::cluster::Cluster{idx, "scripted", std::move(sum), 1, ms,
                                            std::nullopt, std::nullopt, false};
      };
      live.clusters = {cluster(1, kA, 2000), cluster(2, {0.99f, 0.1f, 0}, 1000),
                       cluster(3, kB, 2000)};
    }
    for (const auto& c : engine_->voice_state().session_voices[id].clusters)
      engine_->store()->save_speaker(speakers::row_of(id, c));
    engine_->finish_speakers(id);
    EXPECT_EQ(event_speakers(id), (Labels{1, 1, 2}));
    EXPECT_EQ(engine_->store()->session_speakers(id).size(), 2u);
    EXPECT_FALSE(engine_->voice_state().session_voices.contains(id));
    ASSERT_TRUE(eventually([&] { return speaker_events(id).size() == 1; }));
    discard_engine();
  }
}

TEST_F(FinishSpeakers, AnEmptyRecordingStillAnnouncesItsSpeakers) {
  start_scripted({}, true);
  zc_test::LogCapture log;
  const auto id = recording({});
  engine_->finish_speakers(id);
  ASSERT_TRUE(eventually([&] { return speaker_events(id).size() == 1; }));
  EXPECT_TRUE(speaker_events(id)[0].empty());
  EXPECT_EQ(log.count("[warning]"), 0u);
}

}  // namespace
}  // namespace zc_engine::testing
