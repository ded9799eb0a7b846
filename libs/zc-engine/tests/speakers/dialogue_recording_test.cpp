// The dialogue of two espeak-ng voices through a real recording: an application plays it, the
// loopback peer transcribes it, live labelling and the finish give each line its speaker.
#include <gtest/gtest.h>

#include <algorithm>

#include "road_fixture.hpp"
#include "speaker_harness.hpp"
#include "zc_speaker/onnx_embedder.hpp"
#include "zc_speaker/segmenter.hpp"
#include "zc_test/test_audio.hpp"

namespace zc_engine::testing {
namespace {

class DialogueRecording : public RoadTest {
 protected:
  void SetUp() override {
    if (zc_test::run_program({"espeak-ng", "--version"}) != 0) GTEST_SKIP() << "no espeak-ng";
  }
};

TEST_F(DialogueRecording, EndsWithTwoNumberedSpeakersAndLabelledLines) {
  const auto d = make_dialogue(two_voice_lines());
  auto player = zc_test::InProcessCapture::create(0);
  EngineOptions options;
  options.capture = player;
  start(peer_config(), options);
  engine_->set_embedder(
      zc_speaker::model::OnnxEmbedder::load(voice_spec(), model_file("voice.onnx")));
  {
    std::unique_lock lock(engine_->voice_state().segmenter_mu);
    engine_->voice_state().voice_segmenter =
        zc_speaker::segment::Segmenter::load(model_file("segmentation-energy.onnx"));
  }
  player->add_app({"player.app", std::nullopt, "Player", std::nullopt, {}, {}, true, false});

  StartOptions start_options;
  start_options.source = zc_core::MacApp{"player.app"};
  start_options.summary_mode = zc_core::SummaryMode::kLive;
  start_options.format = {16000, 16};
  start_options.auto_stop = zc_core::config::AutoStop{0, 0};
  const std::string id = engine_->start_session_opts(start_options).row.id;
  player->play("player.app", d.samples, 16000);
  ASSERT_TRUE(player->wait_played("player.app", 60s));
  // The lines before the last transcribed (a line may come in more than one chunk); the last one
  // closes with the recording.
  ASSERT_TRUE(eventually(
      [&] {
        const auto t = engine_->store()->transcript(id);
        return !t.empty() && t.back().end_ms >= d.lines[d.lines.size() - 2].start_ms;
      },
      30s));
  stop(id);

  const auto speakers = engine_->store()->session_speakers(id);
  ASSERT_EQ(speakers.size(), 2u);
  EXPECT_EQ(speakers[0].idx, 1);
  EXPECT_EQ(speakers[1].idx, 2);
  // m3 speaks first: speaker 1; every event is labelled with the voice of the line it lies in.
  const auto transcript = engine_->store()->transcript(id);
  ASSERT_GE(transcript.size(), d.lines.size());
  for (const auto& ev : transcript) {
    const auto middle = (ev.start_ms + ev.end_ms) / 2;
    const auto line = std::find_if(d.lines.begin(), d.lines.end(), [&](const auto& l) {
      return l.start_ms - 1000 <= middle && middle <= l.end_ms + 1000;
    });
    ASSERT_NE(line, d.lines.end()) << ev.start_ms;
    EXPECT_EQ(ev.speaker, line->voice == "en+m3" ? 1 : 2) << ev.start_ms;
  }
  for (const auto& s : speakers) {
    ASSERT_TRUE(s.profile_id);
    EXPECT_TRUE(engine_->store()->is_automatic_voice(*s.profile_id));
  }
}

}  // namespace
}  // namespace zc_engine::testing
