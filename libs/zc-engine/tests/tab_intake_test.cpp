// A browser tab's stream through the engine: frames, page captions and their state, media marks
// and navigations, with the gating a waiting, paused or unknown recording applies.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "zc_test/engine_fixture.hpp"
#include "zc_test/test_audio.hpp"

namespace zc_engine::testing {
namespace {

using session::SessionMsg;
namespace msg = session::msg;

const zc_core::CaptionSource kSource{"youtube", "asr", "en", {"en"}};
constexpr double kWall = 1'700'000'000'000.0;  // the page's clock at the first frame

std::vector<std::int16_t> loud_frame() {
  std::vector<std::int16_t> frame(1600);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = i % 2 ? 12000 : -12000;
  return frame;
}

// A tab recording whose queue the test reads in place of its session.
class TabIntakeTest : public EngineTest {
 protected:
  TabIntakeTest() { start(); }
  // No session task takes it out of the map.
  ~TabIntakeTest() override {
    if (handle_) engine_->forget(handle_->id());
  }

  std::string open(bool wait_for_audio) {
    auto s = spec({16000, 16}, wait_for_audio);
    s.capture_kind = session::CaptureKind::tab;
    s.id = new_recording_row(s.format, "chromium_tab");
    auto [tx, rx] = zc_runtime::bounded_queue<SessionMsg>(64);
    queue_.emplace(std::move(rx));
    handle_ = std::make_shared<session::SessionHandle>(s, std::move(tx));
    engine_->register_session(handle_);
    return s.id;
  }

  // The captions and caption states queued since the last look; audio and the rest are skipped.
  std::vector<msg::CaptionLine> captions() {
    std::vector<msg::CaptionLine> out;
    while (auto m = queue_->try_receive())
      if (auto* c = std::get_if<msg::Caption>(&*m)) out.push_back(*c->line);
    return out;
  }
  std::vector<msg::CaptionChange> states() {
    std::vector<msg::CaptionChange> out;
    while (auto m = queue_->try_receive())
      if (auto* c = std::get_if<msg::CaptionState>(&*m)) out.push_back(*c->change);
    return out;
  }

  std::optional<zc_runtime::QueueReceiver<SessionMsg>> queue_;
  std::shared_ptr<session::SessionHandle> handle_;
};

TEST_F(TabIntakeTest, PageEventsBeforeTheFirstAudioOfAWaitingRecordingAreDropped) {
  const auto id = open(true);
  engine_->caption(id, "early words", kSource, kWall, 1000);
  engine_->caption_state(id, true, kSource, "captions");
  engine_->media_mark(id, 5000, false, false, "youtube:abc", kWall, 1.0);
  EXPECT_FALSE(queue_->try_receive());
  EXPECT_FALSE(engine_->store()->media_time_at(id, 1'000'000));
  EXPECT_FALSE(engine_->store()->session(id)->video_key);
  EXPECT_EQ(engine_->tab_next_seq(id), 0u);

  const auto frame = loud_frame();
  EXPECT_EQ(engine_->ingest_tab_frame(id, 7, frame, kWall), 7u);
  EXPECT_EQ(engine_->tab_next_seq(id), 8u);
  engine_->caption(id, "first words", kSource, kWall, 1000);
  ASSERT_EQ(captions().size(), 1u);
}

TEST_F(TabIntakeTest, CaptionTextDurationAndPlacement) {
  const auto id = open(false);
  const auto frame = loud_frame();
  engine_->ingest_tab_frame(id, 0, frame, kWall);  // anchor: the page's kWall is 100 ms
  captions();

  std::string long_text;
  for (int i = 0; i < 3000; ++i) long_text += "é";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::string text;
    double wall;
    double duration;
    std::optional<std::string> stored_text;  // none: dropped
    std::int64_t at_ms;
    std::int64_t duration_ms;
  };
  const Case cases[] = {
      {"plain", "Hello", kWall + 250, 1200, "Hello", 350, 1200},
      {"trimmed", " \u3000Hello\u00a0\n", kWall, 1000, "Hello", 100, 1000},
      {"blank", " \u2003\t ", kWall, 1000, std::nullopt, 0, 0},
      {"cut to 2000 characters", long_text, kWall, 1000, long_text.substr(0, 4000), 100, 1000},
      {"short duration", "a", kWall, 0.4, "a", 100, 1},
      {"duration not a number", "a", kWall, nan, "a", 100, 1},
      {"fractional duration", "a", kWall, 1500.9, "a", 100, 1500},
      {"far before the anchor", "a", kWall - 60'000, 1000, "a", 0, 1000},
      {"wall time not a number", "a", nan, 1000, "a", 100, 1000},
  };
  for (const auto& c : cases) {
    engine_->caption(id, c.text, kSource, c.wall, c.duration);
    const auto got = captions();
    if (!c.stored_text) {
      EXPECT_TRUE(got.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].text, *c.stored_text) << c.name;
    EXPECT_EQ(got[0].at_ms, c.at_ms) << c.name;
    EXPECT_EQ(got[0].duration_ms, c.duration_ms) << c.name;
    EXPECT_EQ(got[0].source, kSource) << c.name;
  }
}

// A wall time that is no time (not finite, or 2^53 ms and beyond, where a double no longer holds
// every millisecond) never becomes an integer: its frame's audio is taken but the clock stays on
// the last real anchor, and a caption or mark with it goes where the audio is.
TEST_F(TabIntakeTest, WallTimesThatAreNoTimesNeitherAnchorNorPlace) {
  const auto id = open(false);
  const auto frame = loud_frame();
  engine_->ingest_tab_frame(id, 0, frame, kWall);  // anchor: the page's kWall is 100 ms
  captions();
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double two_53 = 9007199254740992.0;
  const double bad[] = {1e300, -1e300, inf,     -inf,
                        nan,   two_53, -two_53, std::nextafter(two_53, inf)};
  std::uint32_t seq = 1;
  std::int64_t received_ms = 100;
  for (const double wall : bad) {
    SCOPED_TRACE(wall);
    EXPECT_EQ(engine_->ingest_tab_frame(id, seq, frame, wall), seq);
    ++seq;
    received_ms += 100;
    // Placed from the first frame's anchor, not from the frame just taken.
    engine_->caption(id, "anchored", kSource, kWall + 250, 1000);
    // No time of its own: where the audio is.
    engine_->caption(id, "unplaced", kSource, wall, 1000);
    const auto got = captions();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].at_ms, 350);
    EXPECT_EQ(got[1].at_ms, received_ms);
  }
  // A mark without a time of its own: at the current audio position, not far beyond it.
  engine_->media_mark(id, 42'000, false, false, std::nullopt, 1e300, 1.0);
  EXPECT_EQ(engine_->store()->media_time_at(id, received_ms - 1), std::nullopt);
  EXPECT_EQ(engine_->store()->media_time_at(id, received_ms), 42'000);
  // The largest time below the bound is still a time.
  const double last = std::nextafter(two_53, 0.0);
  engine_->ingest_tab_frame(id, seq, frame, last);
  engine_->caption(id, "at the new anchor", kSource, last, 1000);
  const auto got = captions();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at_ms, received_ms + 100);
}

TEST_F(TabIntakeTest, CaptionStateMarksAndPauses) {
  const auto id = open(false);
  const auto frame = loud_frame();
  engine_->ingest_tab_frame(id, 0, frame, kWall);
  engine_->ingest_tab_frame(id, 1, frame, kWall + 100);  // 200 ms received

  engine_->caption_state(id, true, kSource, "captions");
  engine_->caption_state(id, true, std::nullopt, "audio");
  auto got = states();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].at_ms, 200);
  EXPECT_TRUE(got[0].active);
  EXPECT_TRUE(got[0].captions_mode);
  EXPECT_EQ(got[0].source, kSource);
  EXPECT_FALSE(got[1].captions_mode);
  EXPECT_FALSE(got[1].source);

  engine_->media_mark(id, 61'000, false, false, "youtube:abc", kWall + 150, 1.0);
  EXPECT_EQ(engine_->store()->media_time_at(id, 250), 61'000);
  EXPECT_EQ(engine_->store()->session(id)->video_key, "youtube:abc");

  handle_->set_paused(true);
  engine_->caption(id, "while paused", kSource, kWall + 100, 1000);
  engine_->media_mark(id, 90'000, false, false, "youtube:zzz", kWall + 10'000, 1.0);
  engine_->caption_state(id, true, kSource, "captions");
  got = states();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].active);  // nothing shows while paused
  // Only the first mark counts: 61 s at 250 ms, played on at rate 1.
  EXPECT_EQ(engine_->store()->media_time_at(id, 100'000), 61'000 + 100'000 - 250);
  EXPECT_EQ(engine_->store()->session(id)->video_key, "youtube:abc");
}

TEST_F(TabIntakeTest, NavigationsReplaceTitleAndAddressWithoutARunningRecording) {
  const auto id = new_recording_row({16000, 16}, "chromium_tab");
  struct Step {
    std::optional<std::string> url;
    std::optional<std::string> title;
    std::string title_after;
    std::optional<std::string> url_after;
    std::optional<std::string> key_after;
  };
  const Step steps[] = {
      {"https://www.youtube.com/watch?v=abc", "First", "First",
       "https://www.youtube.com/watch?v=abc", "youtube:abc"},
      {"https://example.com/news", "", "First", "https://example.com/news", "youtube:abc"},
      {std::nullopt, "Second", "Second", "https://example.com/news", "youtube:abc"},
      {"https://www.bilibili.com/video/BV9/", std::nullopt, "Second",
       "https://www.bilibili.com/video/BV9/", "bilibili:BV9"},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    engine_->navigation(id, steps[i].url, steps[i].title);
    const auto row = engine_->store()->session(id);
    EXPECT_EQ(row->title, steps[i].title_after) << "step " << i;
    EXPECT_EQ(row->url, steps[i].url_after) << "step " << i;
    EXPECT_EQ(row->video_key, steps[i].key_after) << "step " << i;
  }
}

TEST_F(TabIntakeTest, OperationsOnARecordingThatDoesNotRunFail) {
  const auto frame = loud_frame();
  const std::function<void()> calls[] = {
      [&] { engine_->ingest_tab_frame("nope", 0, frame, kWall); },
      [&] { engine_->tab_next_seq("nope"); },
      [&] { engine_->caption("nope", "x", kSource, kWall, 1); },
      [&] { engine_->caption_state("nope", true, kSource, std::nullopt); },
      [&] { engine_->media_mark("nope", 1, false, false, std::nullopt, kWall, 1); },
  };
  for (const auto& call : calls) EXPECT_EQ(error_of(call), "session nope is not active");
}

TEST_F(TabIntakeTest, AFullQueueRefusesCaptionsButAFinishingRecordingDropsThem) {
  const auto id = open(false);
  const auto frame = loud_frame();
  engine_->ingest_tab_frame(id, 0, frame, kWall);
  for (int i = 0; i < 63; ++i) engine_->caption(id, "fill", kSource, kWall, 1);
  EXPECT_EQ(error_of([&] { engine_->caption(id, "more", kSource, kWall, 1); }),
            "session busy: no available capacity");
  captions();
  handle_->close_capture();
  engine_->caption(id, "late", kSource, kWall, 1);
  engine_->caption_state(id, true, kSource, std::nullopt);
  EXPECT_FALSE(queue_->try_receive());
  EXPECT_EQ(error_of([&] { engine_->ingest_tab_frame(id, 1, frame, kWall); }),
            "Recording has ended");
}

// Speech streamed as the extension sends it, with a stretch of frames lost while its time
// passes: the archive gets silence for it and the store a "ws_gap" of its length.
TEST_F(TabIntakeTest, LostFramesBecomeSilenceAndAGap) {
  auto s = spec({16000, 16});
  s.capture_kind = session::CaptureKind::tab;
  s.id = new_recording_row(s.format, "chromium_tab");
  record(s);
  const auto speech = zc_test::speech("The tab plays a short sentence for the archive.", 16000);
  std::vector<std::int16_t> pcm(speech.size());
  for (std::size_t i = 0; i < speech.size(); ++i)
    pcm[i] = static_cast<std::int16_t>(std::clamp(speech[i], -1.0f, 1.0f) * 32767.0f);
  const std::size_t frames = pcm.size() / 1600;
  ASSERT_GT(frames, 25u);
  auto send = [&](std::uint32_t seq) {
    const std::span<const std::int16_t> frame(pcm.data() + seq * 1600, 1600);
    return engine_->ingest_tab_frame(s.id, seq, frame, kWall + seq * 100.0);
  };
  for (std::uint32_t seq = 0; seq < 10; ++seq) send(seq);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // frames 10 to 19 never come
  EXPECT_EQ(send(20), 20u);
  EXPECT_EQ(send(15), 20u);  // an old frame is only acknowledged
  for (std::uint32_t seq = 21; seq < frames; ++seq) send(seq);
  stop(s.id);

  const auto gaps = engine_->store()->gaps(s.id);
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].cause, "ws_gap");
  EXPECT_EQ(gaps[0].start_ms, 1000);
  EXPECT_EQ(gaps[0].end_ms, 2000);
  EXPECT_EQ(engine_->store()->session(s.id)->audio_ms,
            static_cast<std::int64_t>(frames) * 100);  // the lost second is in the archive
}

}  // namespace
}  // namespace zc_engine::testing
