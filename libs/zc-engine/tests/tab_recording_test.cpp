// A browser tab recorded end to end through the ingest calls: espeak-ng speech in 100 ms 16-bit
// frames with a stretch lost, page captions shown over its second half in captions mode, media
// marks with a video key and a navigation, transcribed by the loopback peer.
#include <gtest/gtest.h>

#include <thread>

#include "road_fixture.hpp"
#include "zc_engine/start_options.hpp"

namespace zc_engine::testing {
namespace {

const zc_core::CaptionSource kTabCaptions{"youtube", "asr", "en", {"en"}};
constexpr double kRecordingWall = 1'700'000'000'000.0;

std::vector<std::int16_t> to_pcm16(const std::vector<float>& samples) {
  std::vector<std::int16_t> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i)
    out[i] = static_cast<std::int16_t>(std::clamp(samples[i], -1.0f, 1.0f) * 32767.0f);
  return out;
}

std::string pass_of(zc_store::Store& store, const std::string& event_id) {
  return store.locked([&](zc_store::Connection& c) {
    auto st = c.prepare("SELECT pass FROM transcript_events WHERE id = ?1");
    st.bind(1, event_id);
    return st.step() ? st.text(0) : std::string();
  });
}

TEST_F(RoadTest, ATabWithLostFramesAndPageCaptions) {
  start_with_peer();
  EventLog events(rt_, *engine_);
  StartOptions options;
  options.source =
      zc_core::ChromiumTab{4, "https://www.youtube.com/watch?v=abc", "A talk", "com.browser"};
  options.summary_mode = zc_core::SummaryMode::kLive;
  options.format = {16000, 16};
  options.auto_stop = zc_core::config::AutoStop{0, 0};
  const std::string id = engine_->start_session_opts(options).row.id;

  std::vector<std::int64_t> onsets;
  const auto pcm = to_pcm16(script_audio(16000, 2.0, &onsets));
  const std::uint32_t frames = static_cast<std::uint32_t>(pcm.size() / 1600);
  auto send = [&](std::uint32_t seq) {
    const std::span<const std::int16_t> frame(pcm.data() + std::size_t{seq} * 1600, 1600);
    engine_->ingest_tab_frame(id, seq, frame, kRecordingWall + seq * 100.0);
  };
  // Lost: one second in the pause before the second sentence (its time passes meanwhile).
  const auto lost_from = static_cast<std::uint32_t>((onsets[1] - 1500) / 100);
  // Captions from the pause before the third sentence on.
  const auto captions_from = static_cast<std::uint32_t>((onsets[2] - 1000) / 100);

  send(0);
  engine_->media_mark(id, 120'000, false, false, "youtube:abc", kRecordingWall, 1.0);
  for (std::uint32_t seq = 1; seq < lost_from; ++seq) send(seq);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (std::uint32_t seq = lost_from + 10; seq < captions_from; ++seq) send(seq);
  ASSERT_TRUE(eventually([&] { return transcript_texts(id).size() == 2; }, 30s));
  const auto requests_before_captions = peer_.requests();

  for (std::uint32_t seq = captions_from; seq < frames; ++seq) {
    if ((seq - captions_from) % 10 == 0) {
      engine_->caption_state(id, true, kTabCaptions, "captions");
      engine_->caption(id, "Caption line number " + std::to_string(seq), kTabCaptions,
                       kRecordingWall + seq * 100.0, 900);
    }
    send(seq);
  }
  engine_->navigation(id, "https://www.youtube.com/watch?v=def", "Another talk");
  stop(id);

  // Lost frames: silence in the archive and a gap of their length.
  const auto gaps = engine_->store()->gaps(id);
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].cause, "ws_gap");
  EXPECT_EQ(gaps[0].start_ms, lost_from * 100);
  EXPECT_EQ(gaps[0].end_ms - gaps[0].start_ms, 1000);
  EXPECT_EQ(engine_->store()->session(id)->audio_ms, std::int64_t{frames} * 100);

  // The page transcribed the third sentence: the peer never heard it.
  EXPECT_EQ(peer_.requests(), requests_before_captions);
  const auto texts = transcript_texts(id);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), kSentences[2]), 0);
  std::size_t captions = 0;
  for (const auto& e : engine_->transcript(id)) {
    if (e.start_ms >= 100) {  // marked at 100 ms: 120 s into the video, playing on
      ASSERT_TRUE(e.media_start_ms) << e.text;
      EXPECT_EQ(*e.media_start_ms, 120'000 + e.start_ms - 100) << e.text;
    }
    if (e.engine != kTabCaptions.engine_id()) continue;
    ++captions;
    EXPECT_EQ(e.state, "final");
    EXPECT_EQ(pass_of(*engine_->store(), e.id), "captions");
    EXPECT_GE(e.start_ms, onsets[2] - 1100);
  }
  EXPECT_EQ(captions, (frames - captions_from + 9) / 10);
  std::size_t text_sources = 0;
  for (const auto& e : events.events())
    if (const auto* t = std::get_if<zc_core::events::TextSource>(&e); t && t->session_id == id) {
      ++text_sources;
      EXPECT_EQ(t->source, kTabCaptions);
      EXPECT_TRUE(t->active);
    }
  EXPECT_EQ(text_sources, 1u);

  // The navigation replaced title and address; spoken and caption text are both searchable.
  const auto row = engine_->store()->session(id);
  EXPECT_EQ(row->title, "Another talk");
  EXPECT_EQ(row->url, "https://www.youtube.com/watch?v=def");
  EXPECT_EQ(row->video_key, "youtube:def");
  EXPECT_FALSE(engine_->store()->search("quarterly", id, 10).empty());
  EXPECT_FALSE(engine_->store()->search("Caption line", id, 10).empty());
}

// Caption lines are stored in live and after mode, never in off mode.
TEST_F(EngineTest, CaptionLinesFollowTheSummaryMode) {
  start();
  const std::vector<std::int16_t> frame(1600, 3000);
  for (const auto mode :
       {zc_core::SummaryMode::kOff, zc_core::SummaryMode::kLive, zc_core::SummaryMode::kAfter}) {
    auto s = spec({16000, 16});
    s.capture_kind = session::CaptureKind::tab;
    s.mode = mode;
    s.id = new_recording_row(s.format, "chromium_tab", std::nullopt,
                             std::string(zc_core::to_string(mode)));
    record(s);
    engine_->ingest_tab_frame(s.id, 0, frame, kRecordingWall);
    engine_->caption(s.id, "A line the page shows", kTabCaptions, kRecordingWall + 20'000, 800);
    stop(s.id);
    const auto events = engine_->transcript(s.id);
    SCOPED_TRACE(std::string(zc_core::to_string(mode)));
    if (mode == zc_core::SummaryMode::kOff) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].start_ms, 2100);  // 10 s ahead of the 100 ms received: 2 s ahead
    EXPECT_EQ(events[0].end_ms, 2900);
  }
}

}  // namespace
}  // namespace zc_engine::testing
