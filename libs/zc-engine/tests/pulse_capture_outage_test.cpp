// Recordings through the machine's capture layer on a private sound server that is killed while a
// player plays a tone into them. Started again, the server gives the source back within seconds:
// one outage with one status at each end and one gap, and the tone in the archive after it.
// Never started again, the recording ends through its automatic stop on silence.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "../src/archive_segments.hpp"
#include "audio_checks.hpp"
#include "zc_test/engine_fixture.hpp"
#include "zc_capture_macos/pulse_audio_system.hpp"
#include "zc_engine/capture_layer.hpp"
#include "zc_recorder/archive_reader.hpp"
#include "zc_test/sound_server.hpp"

namespace zc_engine::testing {
namespace {

namespace fs = std::filesystem;
using zc_capture_test::level_db;
using zc_capture_test::tone_share;

constexpr const char* kOutagePlayer = "org.example.Player";
constexpr const char* kLostPrefix = "reconnecting/error: ";

std::string kind_name(const ::testing::TestParamInfo<zc_test::ServerKind>& info) {
  return zc_test::server_name(info.param);
}

class ServerOutage : public EngineTest, public ::testing::WithParamInterface<zc_test::ServerKind> {
 protected:
  void SetUp() override {
    server_ = zc_test::make_sound_server(GetParam());
    const fs::path apps = server_->dir() / "applications";
    fs::create_directories(apps);
    std::ofstream(apps / (std::string(kOutagePlayer) + ".desktop"))
        << "[Desktop Entry]\nType=Application\nName=Player\nExec="
        << zc_test::SoundServer::player().string() << " tone 1000\n";
    platform_ = zc_capture_macos::Platform{
        std::make_shared<zc_capture_macos::PulseAudioSystem>(), zc_capture_macos::steady_clock(),
        std::make_shared<zc_capture_macos::grouping::Sources>("/proc", std::vector<fs::path>{apps}),
        zc_capture_macos::granted_permission(), static_cast<std::int32_t>(::getpid())};
    EngineOptions options;
    options.capture = platform_capture(platform_);
    start(offline_config(), options);
  }

  // A player of a 1 kHz tone that connects again whenever the server comes back; into the
  // microphone's source with `device`.
  zc_test::Child player(const std::optional<std::string>& device) {
    std::vector<std::string> argv{zc_test::SoundServer::player().string(),
                                  "--reconnect",
                                  "1",
                                  "--latency-ms",
                                  "100",
                                  "--seconds",
                                  "600"};
    if (device) argv.insert(argv.end(), {"--device", *device});
    argv.insert(argv.end(), {"tone", "1000"});
    return zc_test::Child(argv, true);
  }

  // Starts a recording of the source once it can be recorded (the player is listed).
  std::string record(const zc_core::SourceSpec& source, zc_core::config::AutoStop auto_stop) {
    if (std::holds_alternative<zc_core::MacApp>(source)) {
      EXPECT_TRUE(eventually(
          [&] {
            for (const auto& app : zc_capture_macos::list_apps(platform_))
              if (app.app_id == kOutagePlayer && app.is_emitting) return true;
            return false;
          },
          10s));
    }
    StartOptions options;
    options.source = source;
    options.summary_mode = zc_core::SummaryMode::kOff;
    options.format = {16000, 16};
    options.auto_stop = auto_stop;
    return engine_->start_session_opts(options).row.id;
  }

  // Waits for a waveform event of the recording that shows the tone, after the engine event
  // number `after` (none: any); false after `limit`.
  static bool wait_tone(const EventLog& log, const std::string& id,
                        std::optional<std::size_t> after, std::chrono::milliseconds limit = 10s) {
    return eventually(
        [&] {
          const auto events = log.events();
          for (std::size_t i = after ? *after + 1 : 0; i < events.size(); ++i) {
            const auto* w = std::get_if<zc_core::events::Waveform>(&events[i]);
            if (w && w->session_id == id &&
                std::any_of(w->peaks.begin(), w->peaks.end(), [](float p) { return p > 0.2f; }))
              return true;
          }
          return false;
        },
        limit);
  }
  // Waits for the recording's status event "capturing" without a detail that follows one
  // "reconnecting" (the source is back); its number among the engine events, or none after
  // `limit`.
  static std::optional<std::size_t> wait_back(const EventLog& log, const std::string& id,
                                              std::chrono::milliseconds limit = 10s) {
    std::optional<std::size_t> back;
    eventually(
        [&] {
          const auto events = log.events();
          bool lost = false;
          for (std::size_t i = 0; i < events.size() && !back; ++i) {
            const auto* s = std::get_if<zc_core::events::Status>(&events[i]);
            if (!s || s->session_id != id) continue;
            if (s->status == "reconnecting") lost = true;
            if (lost && s->status == "capturing" && !s->detail) back = i;
          }
          return back.has_value();
        },
        limit);
    return back;
  }
  // Waits until the recording has had `n` more waveform events (of 200 ms each) after the
  // engine event number `after`.
  static bool wait_waveforms(const EventLog& log, const std::string& id, std::size_t after,
                             std::size_t n) {
    return eventually([&] {
      std::size_t seen = 0;
      const auto events = log.events();
      for (std::size_t i = after + 1; i < events.size(); ++i) {
        const auto* w = std::get_if<zc_core::events::Waveform>(&events[i]);
        seen += w && w->session_id == id ? 1 : 0;
      }
      return seen >= n;
    });
  }

  std::vector<float> archive(const std::string& id, std::int64_t from_ms, std::int64_t to_ms) {
    return zc_recorder::read_range(segment_infos(engine_->store()->segments(id)), from_ms, to_ms);
  }

  std::unique_ptr<zc_test::SoundServer> server_;
  zc_capture_macos::Platform platform_;
};

INSTANTIATE_TEST_SUITE_P(Servers, ServerOutage, ::testing::ValuesIn(zc_test::kServerKinds),
                         kind_name);

TEST_P(ServerOutage, ARestartedServerGivesTheSourceBackWithinSeconds) {
  EventLog log(rt_, *engine_);
  const struct {
    const char* name;
    zc_core::SourceSpec source;
    std::optional<std::string> player_device;
  } cases[] = {
      {"an application", zc_core::MacApp{kOutagePlayer}, std::nullopt},
      {"a microphone", zc_core::Mic{"realmic"}, "micsrc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto playing = player(c.player_device);
    const std::string id = record(c.source, {0, 0});
    ASSERT_TRUE(wait_tone(log, id, std::nullopt));

    server_->kill();
    ASSERT_TRUE(log.wait_status(id, "reconnecting", 10s));
    server_->start();
    const auto returned = std::chrono::steady_clock::now();
    const auto back = wait_back(log, id);
    ASSERT_TRUE(back);
    ASSERT_TRUE(wait_tone(log, id, *back));
    const auto took = std::chrono::steady_clock::now() - returned;
    const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    EXPECT_LT(took, 3s) << took_ms << " ms";
    RecordProperty(
        std::string(c.name) == "a microphone" ? "microphone_back_ms" : "application_back_ms",
        std::to_string(took_ms));
    ASSERT_TRUE(wait_waveforms(log, id, log.events().size() - 1, 5));  // a second more of it
    stop(id);
    ASSERT_TRUE(log.wait_status(id, "stopped"));  // its event reaches the log a moment later

    // One status when the source was lost and one when it was back, nothing in between.
    auto statuses = log.statuses(id);
    std::erase(statuses, "capturing/source_silent");
    const auto lost = std::find_if(statuses.begin(), statuses.end(), [](const std::string& s) {
      return s.rfind(kLostPrefix, 0) == 0;
    });
    ASSERT_NE(lost, statuses.end());
    EXPECT_EQ(
        std::count_if(statuses.begin(), statuses.end(),
                      [](const std::string& s) { return s.find("error: ") != std::string::npos; }),
        1)
        << ::testing::PrintToString(statuses);
    ASSERT_NE(lost + 1, statuses.end());
    EXPECT_EQ(*(lost + 1), "capturing");
    EXPECT_EQ(statuses.back(), "stopped/user");

    // One gap over the outage: the tone before it, silence in it, the tone again after it.
    const auto gaps = engine_->store()->gaps(id);
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_EQ(gaps[0].cause, "source_lost");
    ASSERT_LT(gaps[0].start_ms, gaps[0].end_ms);
    // The outage is a stretch of silence in the archive, and the gap marks it: the gap's ends
    // stand where the capture's lost and back events met the recording, which on a busy machine
    // can be a capture block away from the tap's last and first sound, so the gap's middle must
    // lie in the silence.
    const std::int64_t from_ms = std::max<std::int64_t>(0, gaps[0].start_ms - 1000);
    const auto around = archive(id, from_ms, gaps[0].end_ms + 1000);
    constexpr std::size_t kFrame = 160;  // 10 ms at 16 kHz
    std::size_t run = 0, best = 0, best_end = 0;
    for (std::size_t at = 0; at + kFrame <= around.size(); at += kFrame) {
      const bool quiet = level_db(std::span(around).subspan(at, kFrame)) < -50.0;
      run = quiet ? run + 1 : 0;
      if (run > best) best = run, best_end = at + kFrame;
    }
    const std::int64_t quiet_to = from_ms + static_cast<std::int64_t>(best_end / 16);
    const std::int64_t quiet_from = quiet_to - static_cast<std::int64_t>(best * 10);
    const std::int64_t middle = (gaps[0].start_ms + gaps[0].end_ms) / 2;
    EXPECT_GE(best * 10, 100u) << "no silence over the outage";
    EXPECT_TRUE(quiet_from <= middle && middle <= quiet_to)
        << "gap " << gaps[0].start_ms << "-" << gaps[0].end_ms << " ms, silence " << quiet_from
        << "-" << quiet_to << " ms";
    const auto after = archive(id, gaps[0].end_ms, engine_->store()->segments(id).back().end_ms);
    const auto first_loud =
        std::find_if(after.begin(), after.end(), [](float v) { return std::fabs(v) > 0.2f; });
    ASSERT_GE(after.end() - first_loud, 8000) << "no tone after the gap";
    // A stream that starts on a busy server may click in its first moments; the tone must stand
    // clean in some quarter second after the gap.
    const std::span<const float> since(first_loud, after.end());
    EXPECT_GT(zc_capture_test::clean_tone_share(since, 1000, 16000, 4000), 0.8);
  }
}

TEST_P(ServerOutage, AServerThatStaysAwayEndsTheRecordingThroughItsSilenceAutoStop) {
  EventLog log(rt_, *engine_);
  auto playing = player(std::nullopt);
  const std::string id = record(zc_core::MacApp{kOutagePlayer}, {1, 0});
  ASSERT_TRUE(wait_tone(log, id, std::nullopt));
  server_->kill();
  ASSERT_TRUE(eventually([&] { return !engine_->is_active(id); }, 150s));
  ASSERT_TRUE(log.wait_status(id, "stopped"));

  auto statuses = log.statuses(id);
  std::erase(statuses, "capturing/source_silent");
  EXPECT_EQ(
      std::count_if(statuses.begin(), statuses.end(),
                    [](const std::string& s) { return s.find("error: ") != std::string::npos; }),
      1)
      << ::testing::PrintToString(statuses);
  EXPECT_EQ(statuses.back(), "stopped/auto_stop_silence:1");
  EXPECT_TRUE(engine_->store()->gaps(id).empty());  // the source never came back
  // The lost source's silence ran the full minute: the recording did not end before.
  const std::int64_t end = engine_->store()->segments(id).back().end_ms;
  ASSERT_GE(end, 60000);
  EXPECT_LT(level_db(archive(id, end - 60000, end)), -50.0);
}

}  // namespace
}  // namespace zc_engine::testing
