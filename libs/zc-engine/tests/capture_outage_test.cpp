// A capture that loses its source with the sound server and gets it back, as a recording shows
// and stores it: one status at each end, one gap over the outage, and the recording goes on.
#include <cmath>
#include <numbers>

#include "zc_test/engine_fixture.hpp"

namespace zc_engine::testing {
namespace {

using zc_capture_macos::capture::CaptureEvent;

std::vector<float> outage_tone(double seconds) {
  std::vector<float> s(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * i / 16000.0));
  return s;
}

class CaptureOutage : public EngineTest {
 protected:
  void SetUp() override {
    start();
    capture_->add_app({"player.app", "player.app", "Player", std::nullopt, {}, {}, true, false});
    capture_->add_microphone({"desk-mic", "Desk microphone", false, std::nullopt});
  }
  // Plays and waits until the recording has it.
  void play(const std::string& source, std::vector<float> samples) {
    capture_->play(source, std::move(samples), 16000);
    ASSERT_TRUE(capture_->wait_played(source, 10s));
  }
};

TEST_F(CaptureOutage, OneStatusAtEachEndAndOneGapOverTheOutage) {
  EventLog log(rt_, *engine_);
  const struct {
    const char* name;
    zc_core::SourceSpec source;
    std::string key;
  } cases[] = {
      {"an application", zc_core::MacApp{"player.app"}, "player.app"},
      {"a microphone", zc_core::Mic{"desk-mic"}, "desk-mic"},
  };
  const std::string lost = "reconnecting/error: connection lost: Connection terminated (11)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartOptions options;
    options.source = c.source;
    options.summary_mode = zc_core::SummaryMode::kOff;
    options.format = {16000, 16};
    options.auto_stop = zc_core::config::AutoStop{0, 0};
    const std::string id = engine_->start_session_opts(options).row.id;

    play(c.key, outage_tone(1));
    capture_->raise(c.key,
                    {CaptureEvent::SourceLost{"connection lost: Connection terminated (11)"}});
    ASSERT_TRUE(log.wait_status(id, "reconnecting"));
    play(c.key, std::vector<float>(32000, 0.0f));  // the lost source's silence, 2 s
    capture_->raise(c.key, {CaptureEvent::SourceBack{}});
    ASSERT_TRUE(eventually([&] { return !engine_->store()->gaps(id).empty(); }));
    play(c.key, outage_tone(1));
    EXPECT_TRUE(engine_->is_active(id));  // the recording went on
    stop(id);
    ASSERT_TRUE(log.wait_status(id, "stopped"));  // its event reaches the log a moment later

    auto statuses = log.statuses(id);
    std::erase(statuses, "capturing/source_silent");
    const auto at = std::find(statuses.begin(), statuses.end(), lost);
    ASSERT_NE(at, statuses.end());
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), lost), 1);
    ASSERT_NE(at + 1, statuses.end());
    EXPECT_EQ(*(at + 1), "capturing");
    EXPECT_EQ(statuses.back(), "stopped/user");
    EXPECT_EQ(engine_->store()->gaps(id),
              (std::vector<zc_store::Gap>{{1000, 3000, "source_lost"}}));
    EXPECT_EQ(engine_->store()->session(id)->status, "stopped");
  }
}

}  // namespace
}  // namespace zc_engine::testing
