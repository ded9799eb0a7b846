// A browser tab's feed going and coming back: the warning of a tab that sends no audio, outages
// of its ingest channels and of its extension with the silence that keeps its time, one gap and
// the statuses for each, frames of the silenced time that add nothing, and the reasons a stopped
// tab recording keeps.
#include <gtest/gtest.h>

#include <algorithm>

#include "zc_test/engine_fixture.hpp"

namespace zc_engine::testing {
namespace {

using session::CaptureKind;
using session::SessionHandle;
using session::SessionMsg;
namespace msg = session::msg;
using FeedClock = std::chrono::steady_clock;

const std::vector<std::int16_t> kFeedFrame(1600, 1000);

struct FeedQueue {
  std::shared_ptr<SessionHandle> handle;
  zc_runtime::QueueReceiver<SessionMsg> queue;
};

FeedQueue feed_handle(CaptureKind kind = CaptureKind::tab) {
  session::SessionSpec spec;
  spec.id = "tab1";
  spec.format = {16000, 16};
  spec.capture_kind = kind;
  auto [tx, rx] = zc_runtime::bounded_queue<SessionMsg>(session::kSessionQueueCapacity);
  return {std::make_shared<SessionHandle>(spec, std::move(tx)), std::move(rx)};
}

// What the queue holds, in order: "audio:<n>", "gap:<cause>:<start>-<end>",
// "status:<status>/<detail>" (with " stored" when the status is to be stored), "other"; runs of
// silent blocks are added up into one "silence:<n>".
std::vector<std::string> feed_drain(zc_runtime::QueueReceiver<SessionMsg>& q) {
  std::vector<std::string> out;
  std::uint64_t silence = 0;
  auto end_silence = [&] {
    if (silence > 0) out.push_back("silence:" + std::to_string(silence));
    silence = 0;
  };
  while (auto m = q.try_receive()) {
    if (auto* a = std::get_if<msg::Audio>(&*m)) {
      if (std::all_of(a->samples.begin(), a->samples.end(), [](float s) { return s == 0; })) {
        silence += a->samples.size();
        continue;
      }
      end_silence();
      out.push_back("audio:" + std::to_string(a->samples.size()));
      continue;
    }
    end_silence();
    if (auto* g = std::get_if<msg::Gap>(&*m)) {
      out.push_back("gap:" + g->cause + ":" + std::to_string(g->start_ms) + "-" +
                    std::to_string(g->end_ms));
    } else if (auto* st = std::get_if<msg::Status>(&*m)) {
      out.push_back("status:" + st->status + "/" + st->detail.value_or("") +
                    (st->store ? " stored" : ""));
    } else {
      out.push_back("other");
    }
  }
  end_silence();
  return out;
}

// How the feed goes, step by step: "open" and "close" an ingest channel, "stop" (a channel ends
// after the page's stop), "lost" and "back" (the extension's control channel).
void feed_step(SessionHandle& h, const std::string& step) {
  if (step == "open") h.ingest_opened();
  if (step == "close") h.ingest_closed(false);
  if (step == "stop") h.ingest_closed(true);
  if (step == "lost") h.extension_lost();
  if (step == "back") h.extension_back();
}

TEST(TabFeed, EachWayTheFeedGoesGivesItsCauseAndOneGapWhenFramesComeAgain) {
  struct Case {
    std::string name;
    CaptureKind kind;
    std::vector<std::string> steps;
    std::vector<std::string> statuses;
    std::string cause;  // of the outage's gap; empty: no outage
  };
  const std::vector<Case> cases = {
      {"the only channel closes",
       CaptureKind::tab,
       {"open", "close"},
       {"status:reconnecting/ingest_closed stored"},
       "ingest_closed"},
      {"a channel ends after the page's stop", CaptureKind::tab, {"open", "stop"}, {}, ""},
      {"one of two channels closes", CaptureKind::tab, {"open", "open", "close"}, {}, ""},
      {"the extension goes while no channel is open",
       CaptureKind::tab,
       {"lost"},
       {"status:reconnecting/extension_gone stored"},
       "extension_gone"},
      {"the extension goes, then its channel closes",
       CaptureKind::tab,
       {"open", "lost", "close"},
       {"status:reconnecting/extension_gone stored"},
       "extension_gone"},
      {"the channel closes, then the extension goes",
       CaptureKind::tab,
       {"open", "close", "lost"},
       {"status:reconnecting/ingest_closed stored", "status:reconnecting/extension_gone stored"},
       "extension_gone"},
      {"the extension goes after an outage of its extension",
       CaptureKind::tab,
       {"lost", "open", "close"},
       {"status:reconnecting/extension_gone stored"},
       "extension_gone"},
      {"the extension is back before its channel closes",
       CaptureKind::tab,
       {"open", "lost", "back", "close"},
       {"status:reconnecting/ingest_closed stored"},
       "ingest_closed"},
      {"an application recording has no tab feed",
       CaptureKind::app,
       {"open", "close", "lost"},
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [h, queue] = feed_handle(c.kind);
    ASSERT_EQ(h->ingest(0, kFeedFrame, 0), 0u);
    EXPECT_EQ(feed_drain(queue), std::vector<std::string>{"audio:1600"});
    for (const auto& step : c.steps) feed_step(*h, step);
    EXPECT_EQ(feed_drain(queue), c.statuses);
    EXPECT_EQ(h->in_outage(), !c.cause.empty());

    h->fill_outage(FeedClock::now() + 1s);
    const std::uint32_t next = h->tab_next_seq();
    EXPECT_EQ(h->ingest(next, kFeedFrame, 0), next);
    const auto queued = feed_drain(queue);
    if (c.cause.empty()) {
      EXPECT_EQ(next, 1u);
      EXPECT_EQ(queued, std::vector<std::string>{"audio:1600"});
      continue;
    }
    // The silence, one gap of the outage's cause over it, the recording capturing again.
    ASSERT_EQ(queued.size(), 4u) << ::testing::PrintToString(queued);
    const std::uint64_t silence = std::stoull(queued[0].substr(queued[0].find(':') + 1));
    EXPECT_EQ(silence, (next - 1) * 1600u);
    EXPECT_EQ(queued[1], "gap:" + c.cause + ":100-" + std::to_string(100 + silence / 16));
    EXPECT_EQ(queued[2], "status:capturing/ stored");
    EXPECT_EQ(queued[3], "audio:1600");
    EXPECT_FALSE(h->in_outage());
  }
}

// The silence takes the frames' numbers as it takes their time: the frames of that time, when
// the sender has them after all, are late and add nothing, and a sender ahead of the silence adds
// no second gap.
TEST(TabFeed, TheOutagesSilenceTakesTheNumbersOfTheFramesItStandsFor) {
  auto [h, queue] = feed_handle();
  for (std::uint32_t seq = 0; seq < 3; ++seq) h->ingest(seq, kFeedFrame, 0);
  h->ingest_opened();
  h->ingest_closed(false);
  EXPECT_EQ(feed_drain(queue),
            (std::vector<std::string>{"audio:1600", "audio:1600", "audio:1600",
                                      "status:reconnecting/ingest_closed stored"}));

  const auto later = FeedClock::now() + 1s;
  h->fill_outage(later);
  h->fill_outage(later);  // nothing more is due
  const auto first = feed_drain(queue);
  ASSERT_EQ(first.size(), 1u) << ::testing::PrintToString(first);
  const std::uint64_t frames = std::stoull(first[0].substr(8)) / 1600;
  EXPECT_EQ(first[0], "silence:" + std::to_string(frames * 1600));
  EXPECT_GE(frames, 10u);
  EXPECT_EQ(h->tab_next_seq(), 3 + frames);

  // While paused the time goes by without audio, and its numbers with it.
  h->set_paused(true);
  h->fill_outage(later + 300ms);
  EXPECT_EQ(feed_drain(queue), std::vector<std::string>{"other"});  // the pause itself
  EXPECT_EQ(h->tab_next_seq(), 3 + frames + 3);
  h->set_paused(false);
  (void)feed_drain(queue);

  // A channel opens again: the silence goes on, the numbers stay for the sender told of them.
  const std::uint32_t next = h->tab_next_seq();
  h->ingest_opened();
  h->fill_outage(later + 600ms);
  EXPECT_EQ(feed_drain(queue), std::vector<std::string>{"silence:4800"});
  EXPECT_EQ(h->tab_next_seq(), next);

  // Frames of the silenced time come after all: late, they add nothing, and the outage goes on.
  for (std::uint32_t seq = 3; seq < next; ++seq) EXPECT_EQ(h->ingest(seq, kFeedFrame, 0), next - 1);
  EXPECT_TRUE(feed_drain(queue).empty());
  EXPECT_TRUE(h->in_outage());

  // A sender that counted three frames more than the silence took: still one gap, the outage's.
  EXPECT_EQ(h->ingest(next + 3, kFeedFrame, 0), next + 3);
  const std::int64_t end_ms = 300 + static_cast<std::int64_t>(frames + 3) * 100;
  EXPECT_EQ(feed_drain(queue),
            (std::vector<std::string>{"gap:ingest_closed:300-" + std::to_string(end_ms),
                                      "status:capturing/ stored", "audio:1600"}));
  EXPECT_EQ(h->queued_samples(), (3 + frames + 3 + 1) * 1600);
  EXPECT_EQ(h->tab_next_seq(), next + 4);
}

TEST(TabFeed, ATabWithoutFramesWarnsOnceUntilTheNextFrame) {
  constexpr auto kLimit = 10s;
  const auto made = FeedClock::now();
  auto [h, queue] = feed_handle();
  const auto ready = FeedClock::now();
  EXPECT_FALSE(h->tab_audio_overdue(made + kLimit - 1ms, kLimit));
  EXPECT_TRUE(h->tab_audio_overdue(ready + kLimit, kLimit));
  EXPECT_FALSE(h->tab_audio_overdue(ready + 2 * kLimit, kLimit));  // once

  // The next frame clears the warning, and the wait starts again from it.
  const auto before_frame = FeedClock::now();
  h->ingest(0, kFeedFrame, 0);
  const auto after_frame = FeedClock::now();
  EXPECT_EQ(feed_drain(queue), (std::vector<std::string>{"status:capturing/", "audio:1600"}));
  EXPECT_FALSE(h->tab_audio_overdue(before_frame + kLimit - 1ms, kLimit));
  EXPECT_TRUE(h->tab_audio_overdue(after_frame + kLimit, kLimit));
  h->ingest(1, kFeedFrame, 0);
  EXPECT_EQ(feed_drain(queue), (std::vector<std::string>{"status:capturing/", "audio:1600"}));
  // A frame while no warning is up announces nothing.
  h->ingest(2, kFeedFrame, 0);
  EXPECT_EQ(feed_drain(queue), std::vector<std::string>{"audio:1600"});

  // Not while paused; a resumed tab has the whole wait again.
  h->set_paused(true);
  EXPECT_FALSE(h->tab_audio_overdue(FeedClock::now() + 10 * kLimit, kLimit));
  const auto resumed = FeedClock::now();
  h->set_paused(false);
  EXPECT_FALSE(h->tab_audio_overdue(resumed + kLimit - 1ms, kLimit));

  // Not during an outage (its own status says it), nor once finishing, nor for other sources.
  h->ingest_closed(false);
  EXPECT_FALSE(h->tab_audio_overdue(FeedClock::now() + 10 * kLimit, kLimit));
  auto [finishing, q2] = feed_handle();
  finishing->close_capture();
  EXPECT_FALSE(finishing->tab_audio_overdue(FeedClock::now() + 10 * kLimit, kLimit));
  auto [app, q3] = feed_handle(CaptureKind::app);
  EXPECT_FALSE(app->tab_audio_overdue(FeedClock::now() + 10 * kLimit, kLimit));
}

// ---- through a real engine and session ----

class TabFeedTest : public EngineTest {
 protected:
  std::string start_tab(std::chrono::milliseconds no_audio_after = 10s) {
    EngineOptions options;
    options.tab_audio_timeout = no_audio_after;
    start(offline_config(), options);
    events_.emplace(rt_, *engine_);
    StartOptions start;
    start.source = zc_core::ChromiumTab{7, "https://meet.example/x", "Call", "com.browser"};
    start.summary_mode = zc_core::SummaryMode::kOff;
    start.format = {16000, 16};
    start.auto_stop = zc_core::config::AutoStop{0, 0};
    return engine_->start_session_opts(start).row.id;
  }
  bool saw(const std::string& id, const std::string& status, std::size_t times = 1) {
    return eventually(
        [&] {
          const auto all = events_->statuses(id);
          return static_cast<std::size_t>(std::count(all.begin(), all.end(), status)) >= times;
        },
        20s);
  }
  nlohmann::json live_row(const std::string& id) {
    for (auto& row : engine_->sessions_json(true))
      if (row["id"] == id) return row;
    return nullptr;
  }
  template <class E>
  std::vector<E> events_of(const std::string& id) {
    std::vector<E> out;
    for (const auto& e : events_->events())
      if (const auto* x = std::get_if<E>(&e); x && x->session_id == id) out.push_back(*x);
    return out;
  }
  std::optional<EventLog> events_;
};

TEST_F(TabFeedTest, ATabThatSendsNoAudioWarnsAndItsLiveRowSaysSoUntilAFrameComes) {
  const auto id = start_tab(300ms);
  ASSERT_TRUE(saw(id, "capturing/no_tab_audio")) << ::testing::PrintToString(events_->statuses(id));
  EXPECT_EQ(live_row(id)["status_detail"], "no_tab_audio");
  EXPECT_EQ(live_row(id)["status"], "capturing");

  engine_->ingest_tab_frame(id, 0, kFeedFrame, 0);
  ASSERT_TRUE(saw(id, "capturing", 2));  // the first at the start
  EXPECT_EQ(live_row(id)["status_detail"], nullptr);
  // Silent again: warned again.
  ASSERT_TRUE(saw(id, "capturing/no_tab_audio", 2));
  stop(id);
  EXPECT_FALSE(engine_->store()->session(id)->failure);
}

// A stopped tab recording keeps why it ended as its row's failure where the reason says more
// than the user's stop.
TEST_F(TabFeedTest, AStoppedTabKeepsNoAudioOrTabClosed) {
  struct Case {
    std::string name;
    bool frames;
    std::string reason;
    std::optional<std::string> failure;
  };
  const std::vector<Case> cases = {
      {"stopped without a frame", false, "user", "no_audio"},
      {"stopped after frames", true, "user", std::nullopt},
      {"its tab closed after frames", true, "tab_closed", "tab_closed"},
      {"its tab closed before a frame", false, "tab_closed", "tab_closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = start_tab();
    if (c.frames)
      for (std::uint32_t seq = 0; seq < 5; ++seq) engine_->ingest_tab_frame(id, seq, kFeedFrame, 0);
    stop(id, c.reason);
    const auto row = engine_->store()->session(id);
    EXPECT_EQ(row->status, "stopped");
    EXPECT_EQ(row->failure, c.failure);
    // The row is stopped before the engine's last event has reached the log: wait for it.
    const std::string last = "stopped/" + c.failure.value_or("user");
    EXPECT_TRUE(saw(id, last)) << ::testing::PrintToString(events_->statuses(id));
    EXPECT_EQ(events_->statuses(id).back(), last);
    events_.reset();
    end_engine();
  }
}

TEST_F(TabFeedTest, AnOutageKeepsTheClockRunningWithSilenceAndEndsAsOneGap) {
  const auto id = start_tab();
  for (std::uint32_t seq = 0; seq < 10; ++seq) engine_->ingest_tab_frame(id, seq, kFeedFrame, 0);

  engine_->tab_ingest_opened(id);
  const auto outer_from = FeedClock::now();
  engine_->tab_ingest_closed(id, false);
  const auto inner_from = FeedClock::now();
  ASSERT_TRUE(saw(id, "reconnecting/ingest_closed"))
      << ::testing::PrintToString(events_->statuses(id));
  EXPECT_EQ(engine_->store()->session(id)->status, "reconnecting");
  EXPECT_EQ(live_row(id)["status_detail"], "ingest_closed");
  // The recording's time runs on: silent levels and a waveform past the last frame.
  ASSERT_TRUE(eventually(
      [&] {
        const auto levels = events_of<zc_core::events::Level>(id);
        const auto waves = events_of<zc_core::events::Waveform>(id);
        return std::any_of(levels.begin(), levels.end(), [](const auto& l) { return l.silent; }) &&
               !waves.empty() && waves.back().audio_ms >= 2500;
      },
      20s));

  // A channel opens and the sender resumes where the recording tells it; what it still had of
  // the outage's time is late.
  engine_->tab_ingest_opened(id);
  const std::uint32_t next = engine_->tab_next_seq(id);
  EXPECT_GE(next, 25u);
  EXPECT_EQ(engine_->ingest_tab_frame(id, 10, kFeedFrame, 0), next - 1);
  const auto inner_to = FeedClock::now();
  for (std::uint32_t k = 0; k < 5; ++k) engine_->ingest_tab_frame(id, next + k, kFeedFrame, 0);
  const auto outer_to = FeedClock::now();
  ASSERT_TRUE(saw(id, "capturing", 2));  // the first at the start
  EXPECT_EQ(engine_->store()->session(id)->status, "capturing");
  stop(id);

  const auto gaps = engine_->store()->gaps(id);
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].cause, "ingest_closed");
  EXPECT_EQ(gaps[0].start_ms, 1000);
  // As long as the outage was, to the frame.
  const auto ms = [](auto d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  const std::int64_t length = gaps[0].end_ms - gaps[0].start_ms;
  EXPECT_LE(length, ms(outer_to - outer_from));
  EXPECT_GE(length, ms(inner_to - inner_from) - 100);
  EXPECT_EQ(engine_->store()->session(id)->audio_ms, gaps[0].end_ms + 500);
  EXPECT_EQ(events_of<zc_core::events::Gap>(id).size(), 1u);
}

// A recording stopped while its feed is away ends its outage there: one gap up to its end.
TEST_F(TabFeedTest, AnOutageTheRecordingEndsInIsItsLastGap) {
  const auto id = start_tab();
  for (std::uint32_t seq = 0; seq < 10; ++seq) engine_->ingest_tab_frame(id, seq, kFeedFrame, 0);
  engine_->tab_extension_lost(id);
  ASSERT_TRUE(saw(id, "reconnecting/extension_gone"));
  ASSERT_TRUE(eventually([&] {
    const auto waves = events_of<zc_core::events::Waveform>(id);
    return !waves.empty() && waves.back().audio_ms >= 2000;
  }));
  stop(id);
  const auto row = engine_->store()->session(id);
  const auto gaps = engine_->store()->gaps(id);
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].cause, "extension_gone");
  EXPECT_EQ(gaps[0].start_ms, 1000);
  EXPECT_EQ(gaps[0].end_ms, row->audio_ms);
  EXPECT_EQ(events_of<zc_core::events::Gap>(id).size(), 1u);
  EXPECT_EQ(row->failure, std::nullopt);
}

}  // namespace
}  // namespace zc_engine::testing
