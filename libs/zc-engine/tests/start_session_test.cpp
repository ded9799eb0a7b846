// Starting a recording: the refusals in the order a user meets them, what a start stores and
// announces, the browser rules, and a start that fails after its row exists.
#include <sys/stat.h>

#include <set>

#include <fmt/format.h>

#include "road_fixture.hpp"
#include "zc_core/ids.hpp"
#include "zc_engine/capture_layer.hpp"

namespace zc_engine::testing {
namespace {

namespace fs = std::filesystem;

StartOptions start_of(zc_core::SourceSpec source, zc_core::RecordingFormat format = {16000, 16}) {
  StartOptions o;
  o.source = std::move(source);
  o.summary_mode = zc_core::SummaryMode::kOff;
  o.format = format;
  o.auto_stop = zc_core::config::AutoStop{0, 0};
  return o;
}

StartOptions tab(std::optional<std::int64_t> tab_id, std::string browser = "com.browser",
                 zc_core::RecordingFormat format = {16000, 16}) {
  return start_of(zc_core::ChromiumTab{tab_id, "https://example.org/talk", "A talk", browser},
                  format);
}

StartOptions app(const std::string& app_id) { return start_of(zc_core::MacApp{app_id}); }

// Fixture with an engine, two listed applications and a single microphone. A start that names no
// microphone therefore ends up on "desk-mic", which several cases rely on.
class StartTest : public RoadTest {
 protected:
  void SetUp() override {
    start();
    for (const char* id : {"player.app", "com.browser"})
      capture_->add_app({id, id, std::string("Name of ") + id, std::nullopt, {}, {}, true, false});
    capture_->add_microphone({"desk-mic", "Desk microphone", false, std::nullopt});
  }
  // Stops every running recording and waits until the map is empty.
  void stop_all() {
    // A recording can end on its own after the listing was taken, so each row is checked to be
    // active before its handle is dereferenced. The stop is only offered here; the wait below sees
    // it through.
    for (const auto& row : engine_->sessions(true))
      if (engine_->is_active(row.id)) (void)engine_->handle(row.id)->try_offer(session::msg::Stop{"user"});
    ASSERT_TRUE(eventually([&] { return engine_->active_count() == 0; }, 30s));
  }
};

TEST_F(StartTest, RefusalsNameWhatStandsInTheWay) {
  struct Case {
    std::string name;
    // Prepares the engine and returns the message the start must fail with.
    std::function<std::string()> prepare;
    StartOptions options;
  };
  // Lives outside the table so that the reservation outlasts `prepare`: it has to hold until the
  // start has been refused.
  std::optional<Engine::UpdateGuard> update;
  const std::vector<Case> cases = {
      {"an update installs",
       [&] {
         update = engine_->reserve_idle_recordings();
         return std::string("Harkwell is installing an update");
       },
       app("player.app")},
      {"the browser's tabs are recorded",
       [&] {
         const auto first = engine_->start_session_opts(tab(1)).row.id;
         const auto second = engine_->start_session_opts(tab(2)).row.id;
         // The message lists the ids in ascending order. Start order does not settle which id is
         // smaller, so they are sorted here.
         return fmt::format(
             "duplicate_browser_tabs: com.browser has tabs being recorded by the extension ({}, "
             "{}); recording the whole browser would record them twice",
             std::min(first, second), std::max(first, second));
       },
       app("com.browser")},
      {"sixteen recordings run",
       [&] {
         // Tabs without an id do not clash with each other, so sixteen of one browser can run, and
         // the seventeenth start meets the limit rather than a duplicate.
         for (int i = 0; i < 16; ++i) engine_->start_session_opts(tab(std::nullopt));
         return std::string("too many active sessions (limit 16)");
       },
       app("player.app")},
      {"the application is recorded",
       [&] {
         // The running recording goes by the application's own name; "Second take" is the title of
         // the refused start, so the message names the new request.
         engine_->start_session_opts(app("player.app"));
         return std::string("Second take is already being recorded");
       },
       [] {
         auto o = app("player.app");
         o.title = "Second take";
         return o;
       }()},
      {"the microphone is recorded",
       [&] {
         // Starts on the default microphone without naming it, after which "desk-mic" is refused
         // by name: duplicates are found by the resolved device, not by how the request was
         // worded.
         engine_->start_session_opts(start_of(zc_core::Mic{std::nullopt}));
         return std::string("Desk microphone is already being recorded");
       },
       start_of(zc_core::Mic{"desk-mic"})},
      {"a tab at 48 kHz", [] { return std::string("Chrome capture uses 16 kHz, 16-bit PCM"); },
       tab(3, "com.browser", {48000, 16})},
      {"an unknown format", [] { return std::string("Unsupported recording sample rate"); },
       start_of(zc_core::MacApp{"player.app"}, {12345, 16})},
      {"a missing microphone",
       [] { return std::string("The selected microphone is unavailable"); },
       start_of(zc_core::Mic{"gone-mic"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = c.prepare();
    // Counted after `prepare`, which may add rows itself: sixteen in the limit case, two in the
    // tab case. The refused start must add none on top.
    const std::size_t rows_prepared = engine_->sessions(false).size();
    EXPECT_EQ(error_of([&] { engine_->start_session_opts(c.options); }), expected);
    // A refused start leaves no row behind.
    EXPECT_EQ(engine_->sessions(false).size(), rows_prepared);
    // Releases the reservation and then ends the recordings, so the next row meets only the
    // obstacle its own `prepare` sets up.
    update.reset();
    stop_all();
  }
}

TEST_F(StartTest, AStartStoresAnnouncesAndMarksItsSource) {
  // Subscribes before the first start, so that the first status of each recording is caught; the
  // check of front() needs it.
  EventLog log(rt_, *engine_);
  struct Case {
    std::string name;
    StartOptions options;
    std::string kind, title, status;
    std::optional<std::string> bundle, key;
  };
  // A process reference brings no bundle id, so the row's bundle stays empty, while the title and
  // the capture key are both "pid:4242".
  auto pid_app = app("pid:4242");
  const std::vector<Case> cases = {
      {"a listed application", app("player.app"), "mac_app", "Name of player.app", "capturing",
       "player.app", "player.app"},
      {"an application by process", pid_app, "mac_app", "pid:4242", "capturing", std::nullopt,
       "pid:4242"},
      {"a microphone always waits", start_of(zc_core::Mic{std::nullopt}), "mic",
       "Desk microphone", "waiting", std::nullopt, "desk-mic"},
      {"a tab", tab(7), "chromium_tab", "A talk", "capturing", "com.browser",
       zc_core::chromium_source_id("com.browser", 7, std::nullopt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> before;
    for (const auto& row : engine_->sessions(false)) before.insert(row.id);
    std::string id;
    try {
      id = engine_->start_session_opts(c.options).row.id;
    } catch (const std::exception& e) {
      // "pid:4242" is no running application: the start is made, the capture is not. Its row is
      // the new one (two starts within one clock tick list in either order).
      EXPECT_EQ(std::string(e.what()), "could not start capture: app pid:4242 is not running");
      for (const auto& row : engine_->sessions(false))
        if (!before.contains(row.id)) id = row.id;
    }
    const auto row = engine_->store()->session(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->kind, c.kind);
    EXPECT_EQ(row->title, c.title);
    EXPECT_EQ(row->app_bundle_id, c.bundle);
    EXPECT_EQ(row->capture_source_id, c.key);
    ASSERT_TRUE(log.wait_status(id, c.status));
    // The expected status must be the first one announced, not merely one that came at some time.
    // For the process that is not running, "capturing" still comes before the failure.
    EXPECT_EQ(log.statuses(id).front(), c.status);
  }
  // A tab playing a video stores which one; other pages store none.
  const auto video = engine_->start_session_opts(start_of(zc_core::ChromiumTab{
      8, "https://www.youtube.com/watch?v=abc&t=5", "A video", "com.browser"}));
  // The key uses the v parameter alone: "watch?v=abc&t=5" gives "youtube:abc", and t=5 is dropped.
  EXPECT_EQ(engine_->store()->session(video.row.id)->video_key, "youtube:abc");
  for (const auto& row : engine_->sessions(false)) {
    if (row.kind == "chromium_tab" && row.id != video.row.id) {
      EXPECT_EQ(row.video_key, std::nullopt);
    }
  }
  // The four starts of the table and this one make five. Without the cancelled video tab and the
  // failed process, three stay active: player.app, the microphone and tab 7.
  engine_->cancel_session(video.row.id);

  // The pickers show what is recorded; the application recording that failed to capture is gone.
  ASSERT_TRUE(eventually([&] { return engine_->active_count() == 3; }));
  for (const auto& entry : engine_->list_apps()) {
    SCOPED_TRACE(entry.dump());
    // Tab recordings do not count as capturing the application: com.browser has "tab_recording"
    // true and "capturing" false, player.app the reverse.
    EXPECT_EQ(entry["capturing"], entry["app_id"] == "player.app");
    EXPECT_EQ(entry["tab_recording"], entry["app_id"] == "com.browser");
    EXPECT_EQ(entry["waiting_for_audio"], false);
  }
  const auto mics = engine_->list_microphones();
  ASSERT_EQ(mics.size(), 1u);
  // A microphone that waits for audio counts as recorded too, so both flags are true at once.
  EXPECT_EQ(mics[0].dump(),
            R"({"capturing":true,"channel":null,"id":"desk-mic","is_default":true,"name":"Desk microphone","waiting_for_audio":true})");
}

TEST_F(StartTest, BrowserRulesWarnOrYieldToForce) {
  const auto whole = [&] {
    auto o = app("com.browser");
    return o;
  };
  const auto tab_id = engine_->start_session_opts(tab(1)).row.id;
  // rfind from position 0 can match only at the start, so a result of 0 means the message begins
  // with this text. What follows the closing bracket is left open.
  EXPECT_EQ(error_of([&] { engine_->start_session_opts(whole()); }).rfind(
                "duplicate_browser_tabs: com.browser has tabs being recorded by the extension (" +
                    tab_id + ")",
                0),
            0u);
  auto forced = whole();
  forced.force = true;
  const auto browser_id = engine_->start_session_opts(forced).row.id;
  // A new tab of a browser recorded as a whole starts, with a warning per such recording.
  const auto second_tab = engine_->start_session_opts(tab(2));
  EXPECT_EQ(second_tab.warnings, (std::vector<Warning>{{"browser_recorded_by_app", browser_id}}));
  // Tabs 1 and 2 count; the forced whole-browser recording of the same application does not.
  EXPECT_EQ(engine_->tab_sessions_in_browser("com.browser").size(), 2u);
  // A tab without an id has no capture key and is never a duplicate.
  engine_->start_session_opts(tab(std::nullopt));
  engine_->start_session_opts(tab(std::nullopt));
}

TEST_F(StartTest, AStartThatFailsAfterItsRowLeavesItFailedNotStarting) {
  EventLog log(rt_, *engine_);
  // The capture cannot start: the recording is announced, then ends "failed".
  capture_->fail_next_start("player.app", "the tap was refused");
  EXPECT_EQ(error_of([&] { engine_->start_session_opts(app("player.app")); }),
            "could not start capture: the tap was refused");
  const auto captured = engine_->sessions(false).front().id;
  // The start has already thrown, but the recording still goes through its stop, so its end is
  // awaited before the statuses are compared.
  ASSERT_TRUE(eventually([&] { return !engine_->is_active(captured); }));
  ASSERT_TRUE(log.wait_status(captured, "failed"));
  EXPECT_EQ(log.statuses(captured),
            (std::vector<std::string>{"capturing", "stopping/capture_failed: the tap was refused",
                                      "failed/capture_failed: the tap was refused"}));
  EXPECT_EQ(engine_->store()->session(captured)->failure, "capture_failed: the tap was refused");

  // The archive folder cannot be made: the row says so instead of staying "starting".
  const fs::path root = dir_ / "recordings";
  fs::create_directories(root);
  // Set while the folder is still writable. Mode 0500 then lets the owner read and enter the
  // folder but not create anything in it, which is what the next start trips over.
  engine_->set_recordings_dir(root.string());
  ::chmod(root.c_str(), 0500);
  const std::string error = error_of([&] { engine_->start_session_opts(app("player.app")); });
  ::chmod(root.c_str(), 0700);
  EXPECT_EQ(error, "Cannot write to the recording folder: " + root.string());
  const auto row = engine_->sessions(false).front();
  EXPECT_EQ(row.status, "failed");
  // The row keeps the very text the caller got. Unlike the capture failure above, nothing is
  // awaited: this start fails before a recording is active.
  EXPECT_EQ(row.failure, error);
  EXPECT_FALSE(engine_->is_active(row.id));
}

}  // namespace
}  // namespace zc_engine::testing
