// Starting the engine: settings that fail validation create nothing; a folder left by a killed
// run starts, with its recordings stopped and its unfinished archive files removed; a recordings
// folder that cannot be made is told, not fatal.
#include <fstream>

#include "zc_test/engine_fixture.hpp"
#include "zc_core/json/codec.hpp"
#include "zc_engine/capture_layer.hpp"
#include "zc_test/log_capture.hpp"

namespace zc_engine::testing {
namespace {

namespace fs = std::filesystem;

TEST_F(EngineTest, InvalidSettingsFailWithTheirMessageAndCreateNothing) {
  struct Case {
    std::string name;
    std::function<void(zc_core::config::Config&)> spoil;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"auto-stop limit", [](auto& c) { c.auto_stop.max_minutes = 1441; },
       "Auto-stop times must be at most 1440 minutes"},
      {"daily cap", [](auto& c) { c.daily_usd_cap = std::nan(""); },
       "daily_usd_cap must be a finite number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = offline_config();
    c.spoil(config);
    EXPECT_EQ(error_of([&] { start(config); }), c.message);
    EXPECT_FALSE(fs::exists(data_dir()));
  }
}

TEST_F(EngineTest, AKilledRunsFolderStartsWithItsRecordingsStoppedAndPartialFilesRemoved) {
  const zc_core::RecordingFormat format{16000, 16};
  std::string with_part, with_archive, relative;
  {
    start();
    with_part = new_recording_row(format, "mic");
    with_archive = new_recording_row(format, "mic");
    relative = new_recording_row(format, "mic", "relative/folder");
    end_engine();
  }
  // What the killed run left: a finished segment and an unfinished one.
  const fs::path audio = data_dir() / "audio";
  for (const auto& id : {with_part, with_archive}) fs::create_directories(audio / id);
  std::ofstream(audio / with_part / "000000.flac.part") << "cut short";
  std::ofstream(audio / with_archive / "000000.flac") << "complete";

  zc_test::LogCapture log;
  start();
  for (const auto& id : {with_part, with_archive, relative}) {
    const auto row = engine_->store()->session(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, "stopped");
    EXPECT_EQ(row->failure, "app_restart");
  }
  EXPECT_FALSE(fs::exists(audio / with_part / "000000.flac.part"));
  EXPECT_TRUE(fs::exists(audio / with_archive / "000000.flac"));
  // The recording whose folder cannot be found is passed over, and the start goes on.
  EXPECT_EQ(log.count("interrupted recording not cleaned session=" + relative +
                      " error=The recording folder must be an absolute path"),
            1u);
  EXPECT_EQ(log.count("engine started recovered=3 dir=" + data_dir().string()), 1u);
}

// A recordings folder that cannot be made keeps nothing from starting: the engine starts, its
// status says why in words, and so does a recording that would go there, until the folder can be
// made; a recordings folder of the user's choice is not held up by it.
TEST_F(EngineTest, ARecordingsFolderThatCannotBeMadeIsToldNotFatal) {
  const fs::path audio = data_dir() / "audio";
  fs::create_directories(data_dir());
  std::ofstream(audio) << "a file where the folder belongs";
  const std::string problem =
      "The recording folder " + audio.string() + " cannot be created: Not a directory";
  StartOptions tab;
  tab.source = zc_core::ChromiumTab{std::nullopt, "https://example.org/talk", "A talk", "com.browser"};
  tab.summary_mode = zc_core::SummaryMode::kOff;
  tab.auto_stop = zc_core::config::AutoStop{0, 0};

  {
    zc_test::LogCapture log;
    ASSERT_NO_THROW(start());
    EXPECT_EQ(log.count("recordings folder unavailable error=" + problem), 1u);
  }
  EXPECT_EQ(engine_->status().recordings_folder_error, problem);
  const auto doc = nlohmann::json::parse(zc_core::json::to_compact(engine_->status()));
  EXPECT_EQ(doc["recordings_folder_error"], problem);
  EXPECT_EQ(error_of([&] { engine_->start_session_opts(tab); }), problem);
  EXPECT_TRUE(engine_->sessions(false).empty());

  // Another folder in force records; the default one's problem is not the user's then.
  const fs::path chosen = dir_.path() / "chosen";
  fs::create_directories(chosen);
  engine_->set_recordings_dir(chosen.string());
  EXPECT_EQ(engine_->status().recordings_folder_error, std::nullopt);
  const std::string elsewhere = engine_->start_session_opts(tab).row.id;
  stop(elsewhere);
  EXPECT_EQ(error_of([&] { engine_->set_recordings_dir(std::nullopt); }),
            "Recording folder is unavailable: " + audio.string());
  EXPECT_EQ(engine_->status().recordings_folder_error, std::nullopt);
  engine_->update_config([](auto& c) { c.storage.recordings_dir.reset(); });
  EXPECT_EQ(engine_->status().recordings_folder_error, problem);

  // Once the way is clear, the next start makes the folder and records.
  fs::remove(audio);
  const std::string id = engine_->start_session_opts(tab).row.id;
  EXPECT_TRUE(fs::is_directory(audio / id));
  EXPECT_EQ(engine_->status().recordings_folder_error, std::nullopt);
  stop(id);
}

EngineOptions only_capture(std::shared_ptr<CaptureLayer> capture) {
  EngineOptions o;
  o.capture = std::move(capture);
  return o;
}

TEST_F(EngineTest, TheOnlineOverrideIsDroppedWhileOnlineTranscriptionIsOff) {
  auto config = offline_config();
  engine_ = Engine::start_configured(rt_.executor(), data_dir(), config,
                                     std::make_shared<zc_asr::FakeAsr>(), nullptr, std::nullopt,
                                     only_capture(capture_));
  EXPECT_EQ(engine_->status().asr, "unconfigured");
  end_engine();

  config.local_asr.online = true;
  engine_ = Engine::start_configured(rt_.executor(), data_dir(), config,
                                     std::make_shared<zc_asr::FakeAsr>(), nullptr, std::nullopt,
                                     only_capture(capture_));
  EXPECT_EQ(engine_->status().asr, "fake");
}

TEST_F(EngineTest, OverBudgetComparesTodaysSpendingWithAPositiveCap) {
  auto config = offline_config();
  config.daily_usd_cap = 2.0;
  start(config);
  EXPECT_FALSE(engine_->over_budget());
  engine_->store()->add_usage(std::nullopt, "model", "tokens", 100, 2.0);
  EXPECT_TRUE(engine_->over_budget());
  engine_->update_config([](auto& c) { c.daily_usd_cap = 0; });
  EXPECT_FALSE(engine_->over_budget());
}

TEST_F(EngineTest, ALedgerThatCannotBeReadCountsAsNothingSpent) {
  auto config = offline_config();
  config.daily_usd_cap = 1.0;
  start(config);
  engine_->store()->locked([](zc_store::Connection& c) { c.exec("DROP TABLE usage_ledger"); });
  EXPECT_FALSE(engine_->over_budget());
  EXPECT_EQ(engine_->status().spent_today_usd, 0.0);
}

}  // namespace
}  // namespace zc_engine::testing
