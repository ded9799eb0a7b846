// The dispatcher over a real engine: the inline commands, a settings command end to end, async
// answers delivered on the UI thread, account error objects, and which rows have bodies.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "harkwell_desktop/main/bodies.hpp"
#include "harkwell_desktop/main/dispatch.hpp"
#include "settings/settings_fixture.hpp"
#include "zc_engine/engine.hpp"

namespace harkwell_desktop::testing {
namespace {

using main::Answer;

// Stands in for the UI thread: functions posted from the runtime run on the test's thread, and
// the answers they deliver are kept with the thread they arrived on.
class UiThread {
 public:
  // Called from runtime threads while the test's thread may be waiting in run_until. The notify
  // pairs with the wait there, whose condition is a non-empty queue. The function is not run here,
  // which is what keeps the answer it carries off the runtime's thread.
  void post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(fn));
    cv_.notify_all();
  }
  // Returns a callback that files an answer together with the id of the thread calling it, so a
  // test can tell where the answer was delivered. It captures this object by raw pointer, so the
  // UiThread has to outlive every reply handed out; tests therefore wait for the answers they
  // asked for before they end. It takes mu_, so it must not be called by a thread already holding
  // that lock.
  main::Reply reply() {
    return [this](Answer a) {
      std::lock_guard lock(mu_);
      answers_.push_back(std::move(a));
      threads_.push_back(std::this_thread::get_id());
    };
  }
  // Runs posted functions until `count` answers have arrived; false after a generous cap.
  bool run_until(std::size_t count) {
    // One deadline for the whole call, not a fresh minute for each posted function. The steady
    // clock keeps it unaffected by changes to the system time. It limits the waiting alone: a
    // posted function that is already running is not interrupted.
    const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::unique_lock lock(mu_);
    // The count covers answers since the object was made, not since this call. If enough are
    // already in, as after a command that answered during dispatch, the loop is skipped and
    // functions still queued stay there for a later call.
    while (answers_.size() < count) {
      // The wait ends on a posted function, not on an answer, since a reply does not notify.
      // Answers from the runtime are expected to come through functions that this loop takes from
      // the queue and runs.
      if (!cv_.wait_until(lock, cap, [&] { return !posted_.empty(); })) return false;
      auto fn = std::move(posted_.front());
      posted_.pop_front();
      // The lock is released while the function runs because the function usually calls the reply,
      // which locks mu_ itself; the mutex is not recursive, so holding it here would deadlock. It
      // also lets the runtime post more work meanwhile. The lock is taken again before the loop
      // reads answers_.
      lock.unlock();
      fn();
      lock.lock();
    }
    return true;
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return answers_.size();
  }
  // Returns a copy, so the caller can use it after the lock is gone and while later answers make
  // the vector grow. An index with no answer yet throws std::out_of_range, which fails the test
  // instead of reading past the end.
  Answer answer(std::size_t i) {
    std::lock_guard lock(mu_);
    return answers_.at(i);
  }
  std::thread::id thread(std::size_t i) {
    std::lock_guard lock(mu_);
    return threads_.at(i);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> posted_;
  // answers_ and threads_ grow together under one lock, so index i in both refers to the same
  // answer. Entries are in order of arrival, which for commands running at once need not be the
  // order of dispatch.
  std::vector<Answer> answers_;
  std::vector<std::thread::id> threads_;
};

// Connects the fixture's engine, state and runtime to the dispatcher and puts UiThread where the
// application would have its UI loop. Nothing runs posted functions by itself: an async answer
// stays in the queue until a test calls run_until, directly or through call.
class DispatchTest : public SettingsTest {
 protected:
  DispatchTest() {
    start_default();
    // state_ is a member of the fixture, while Shared wants a shared_ptr. The empty deleter lets
    // the pointer refer to it without owning it; the default deleter would call delete on an
    // object that was not allocated on its own.
    shared_.state = std::shared_ptr<AppState>(&state_, [](AppState*) {});
    shared_.executor = rt_.executor();
    shared_.post_ui = [this](std::function<void()> fn) { ui_.post(std::move(fn)); };
  }

  // Dispatches and waits for the answer (sync or async).
  Answer call(std::string_view name, std::string_view body) {
    // The answer's index is fixed before dispatching, because a command may answer before
    // dispatch_command returns. With two answers already stored, before is 2, the wait is for a
    // total of 3, and the new answer is read at index 2. This holds only while no earlier request
    // is still unanswered; otherwise that older answer could take the slot.
    const std::size_t before = ui_.count();
    // EXPECT is used because the ASSERT macros return without a value and so need a void function.
    // If the dispatch is refused or the wait times out, the test goes on to answer(before), which
    // throws for the absent entry.
    EXPECT_TRUE(main::dispatch_command(shared_, name, body, ui_.reply())) << name;
    EXPECT_TRUE(ui_.run_until(before + 1)) << name;
    return ui_.answer(before);
  }

  UiThread ui_;
  main::Shared shared_;
};

// Parsing throws on text that is not JSON, so this is for JSON bodies and not for binary ones.
// Error messages travel as JSON strings: after parsing they compare equal to a plain literal,
// without the surrounding quotes and escapes.
nlohmann::json body_of(const Answer& a) {
  return nlohmann::json::parse(a.body);
}

TEST_F(DispatchTest, StatusAnswersTheEngineRecordWithTheShellsPortAndVersion) {
  const Answer a = call("status", "{}");
  EXPECT_EQ(a.status, 200);
  EXPECT_FALSE(a.binary);
  // ordered_json keeps the keys as they stand in the body, whereas nlohmann::json would sort them.
  // The comparison below therefore checks the order of the record as well as its keys, and fails
  // on an extra key too.
  const auto doc = nlohmann::ordered_json::parse(a.body);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "version", "data_dir", "asr", "asr_ready", "asr_last_request_failed",
                "asr_quota_exhausted", "asr_fallback_reason", "asr_route", "llm_ready",
                "active_sessions", "spent_today_usd", "daily_cap_usd", "recordings_folder_error",
                "llm_last_request_failed", "api_port", "app_version"}));
  EXPECT_EQ(doc["api_port"], 47100);
  EXPECT_EQ(doc["app_version"], "0.1.3");
  EXPECT_EQ(doc["data_dir"], engine_->status().data_dir);
}

TEST_F(DispatchTest, NamesOutsideTheTableAreNotHandled) {
  for (const char* name : {"Status", "status ", "nothing"}) {
    // A refused name gives false and no reply, so the caller still has to answer the request
    // itself. Case and trailing blanks are not normalised: "status " is not "status".
    EXPECT_FALSE(main::dispatch_command(shared_, name, "{}", ui_.reply())) << name;
  }
  EXPECT_EQ(ui_.count(), 0u);
}

TEST_F(DispatchTest, InlineCommandsAnswerWithoutFailing) {
  // Unusable values here are not errors. An unknown recording simply has no samples, and an event
  // name that is not acceptable still gets null, so the page needs no error handling around these
  // calls.
  EXPECT_EQ(call("recording_has_voice_samples", R"({"id":"no-such-recording"})").body, "false");
  EXPECT_EQ(call("track_event", R"({"event":"Not Valid!","properties":{"a":1}})").body, "null");
  EXPECT_EQ(call("report_ui_error", R"({"kind":"other"})").body, "null");
  const Answer apps = call("list_apps", "{}");
  EXPECT_EQ(apps.status, 200);
  EXPECT_TRUE(body_of(apps).is_array());
  const Answer bridge = call("bridge_state", "{}");
  EXPECT_EQ(bridge.status, 200);
  EXPECT_TRUE(body_of(bridge).contains("driver_bundled"));
  // The string "no" is not converted to false. The refusal names the key, the type that came and
  // the type expected, and the test pins that wording exactly.
  const Answer diagnostics = call("set_diagnostics_settings", R"({"enabled":"no"})");
  EXPECT_EQ(diagnostics.status, 400);
  EXPECT_EQ(body_of(diagnostics),
            "invalid args `enabled` for command `set_diagnostics_settings`: invalid type: string, "
            "expected a boolean");
}

TEST_F(DispatchTest, SettingsCommandsChangeTheSettingsOnlyWhenTheyDecode) {
  EXPECT_EQ(call("set_output_lang", R"({"lang":"fr"})").body, "null");
  EXPECT_EQ(engine_->config().output_lang, "fr");
  // "xx" is a well-formed text argument, so it passes decoding and is turned down by the command
  // itself. The engine's config is read again to show that the refusal left "fr" in place.
  const Answer bad_lang = call("set_output_lang", R"({"lang":"xx"})");
  EXPECT_EQ(bad_lang.status, 400);
  EXPECT_EQ(body_of(bad_lang), "Unsupported language");
  EXPECT_EQ(engine_->config().output_lang, "fr");

  const std::string before = call("auto_stop_settings", "{}").body;
  // maxMinutes is an unsigned 32-bit argument, so -3 cannot be decoded. silenceMinutes is valid on
  // its own, but the request is refused as a whole: the next read has to equal the text taken
  // before, with no half-saved pair.
  const Answer refused = call("save_auto_stop", R"({"silenceMinutes":5,"maxMinutes":-3})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(call("auto_stop_settings", "{}").body, before);
  const Answer saved = call("save_auto_stop", R"({"silenceMinutes":5,"maxMinutes":90})");
  EXPECT_EQ(saved.status, 200);
  // Arguments arrive in camel case and the answer uses snake case. The raw text is compared, so
  // key order counts. The optional id is left out, and the read that follows shows that the saved
  // values are the ones now in force.
  EXPECT_EQ(saved.body, R"({"silence_minutes":5,"max_minutes":90})");
  EXPECT_EQ(call("auto_stop_settings", "{}").body, saved.body);
}

TEST_F(DispatchTest, AsyncCommandsAnswerOnTheUiThread) {
  // Sent together: both run at once on the runtime, each answers once.
  ASSERT_TRUE(main::dispatch_command(shared_, "recording_storage", "{}", ui_.reply()));
  ASSERT_TRUE(main::dispatch_command(shared_, "recording_storage", "{}", ui_.reply()));
  // Both answers must be in before either is read, because answer(i) throws for a missing one.
  // They may arrive in either order, so the loop asks the same of both and does not match them to
  // their requests.
  ASSERT_TRUE(ui_.run_until(2));
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(ui_.answer(i).status, 200);
    EXPECT_TRUE(body_of(ui_.answer(i)).is_object());
    // run_until executes posted functions on the thread that calls it, so an answer that went
    // through post_ui carries the test's own thread id. A reply called straight from the runtime
    // would have recorded a different one.
    EXPECT_EQ(ui_.thread(i), std::this_thread::get_id());
  }
  // An async command's decoding failure is answered by its task too.
  const Answer missing = call("account_verify_code", R"({"email":"a@b.c"})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(body_of(missing), "command account_verify_code missing required key code");
  EXPECT_EQ(ui_.thread(2), std::this_thread::get_id());
  const Answer provider =
      call("test_llm_settings", R"({"llm":{"provider":"openai","base_url":"","model":"m",)"
                                R"("api_key":"k"}})");
  EXPECT_EQ(provider.status, 400);
  EXPECT_EQ(body_of(provider), "Enter the provider's API address");
  // Work on the blocking pool fails with its own message, not as bytes.
  const Answer icon = call("app_icon", R"({"bundlePath":"/opt/not-an-app"})");
  EXPECT_EQ(icon.status, 400);
  EXPECT_FALSE(icon.binary);
  EXPECT_EQ(body_of(icon), "not an app bundle");
}

TEST_F(DispatchTest, AccountErrorsArriveAsObjectsOtherErrorsAsText) {
  // No account client: the account commands answer their own error object.
  const Answer sign_in = call("account_send_code", R"({"email":"a@b.c"})");
  EXPECT_EQ(sign_in.status, 400);
  EXPECT_EQ(sign_in.body, R"({"code":"account_unconfigured","requestId":null})");
  const Answer sync = call("account_configuration", "{}");
  EXPECT_EQ(sync.status, 400);
  EXPECT_EQ(sync.body, R"({"code":"account_unconfigured","requestId":null})");
  const Answer other = call("bridge_open_app", R"({"appId":"no.such.app"})");
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(body_of(other), "Could not open no.such.app");
}

TEST_F(DispatchTest, EveryRowWithABodyIsHandledAndNoOtherIs) {
  // Written out by hand and not derived from the table, so a body that is lost or added shows up
  // as a difference. Being a set, it would silently merge a name entered twice, and linked.size()
  // counts distinct names.
  const std::set<std::string> linked = {"status",
                                        "list_apps",
                                        "app_icon",
                                        "set_mode",
                                        "start_app_session",
                                        "start_mic_session",
                                        "stop_session",
                                        "cancel_session",
                                        "pause_session",
                                        "set_session_muted",
                                        "rename_session",
                                        "delete_session",
                                        "add_marker",
                                        "recording_markers",
                                        "list_sessions",
                                        "list_microphones",
                                        "load_evidence_audio",
                                        "recording_preview",
                                        "copy_recording_text",
                                        "export",
                                        "export_audio",
                                        "export_recording_selection",
                                        "export_recording_text",
                                        "transcript", "insights", "report", "missed",
                                        "generate_recording_summary",
                                        "generate_recording_transcript",
                                        "load_recording_audio", "load_paused_audio",
                                        "list_browser_sources", "list_browser_profiles",
                                        "open_browser_source",
                                        "local_asr_status", "set_local_asr", "retry_asr",
                                        "transcribe_with_asr", "start_realtime", "ask_realtime",
                                        "stop_realtime",
                                        "session_speakers", "name_speaker",
                                        "edit_live_speaker", "set_speaker_override",
                                        "context_projects", "save_context_project",
                                        "delete_context_project", "choose_context_sources",
                                        "preview_context_document", "recording_context",
                                        "set_recording_context", "context_summary_provider",
                                        "preview_recording_document",
                                        "set_voiceprints",
                                        "voiceprint_options",
                                        "set_voiceprint_options",
                                        "voice_model_status", "prepare_voice_model",
                                        "pending_voice_model_update",
                                        "check_voice_model_update", "apply_voice_model_update",
                                        "recording_has_voice_samples",
                                        "voices", "rename_voice", "delete_voice", "merge_voices",
                                        "enroll_voice_file", "enroll_voice_wav",
                                        "enroll_voice_speaker", "voice_sample_audio",
                                        "capture_voice_sample", "voice_capture_status",
                                        "cancel_voice_capture",
                                        "diagnostics_settings",
                                        "set_diagnostics_settings",
                                        "open_logs_folder",
                                        "auto_stop_settings",
                                        "save_auto_stop",
                                        "live_summary_settings",
                                        "save_live_summary_settings",
                                        "realtime_settings",
                                        "save_realtime_settings",
                                        "ai_settings",
                                        "save_ai_settings",
                                        "test_llm_settings",
                                        "save_service_settings",
                                        "set_output_lang",
                                        "browser_settings",
                                        "save_browser_settings",
                                        "mcp_settings",
                                        "save_mcp_settings",
                                        "mcp_install_client",
                                        "mcp_uninstall_client",
                                        "recording_storage",
                                        "open_recording_folder",
                                        "reset_recording_folder",
                                        "choose_recording_folder",
                                        "bridge_state",
                                        "bridge_install_driver",
                                        "bridge_uninstall_driver",
                                        "bridge_open_app",
                                        "bridge_pick_app",
                                        "bridge_save_routes",
                                        "track_event",
                                        "report_ui_error",
                                        "check_app_update",
                                        "install_app_update",
                                        "app_update_status",
                                        "account_configuration",
                                        "account_status",
                                        "account_sign_out",
                                        "account_cancel_sign_in",
                                        "account_sign_in_with_browser",
                                        "account_sign_in_with_apple",
                                        "account_send_code",
                                        "account_verify_code"};
  // A body that is not an object fails every row's decoding, so no body runs here.
  std::size_t handled = 0;
  // Decoding comes before the body even for rows without arguments, so "[]" is refused by "status"
  // as well. That is what lets the loop go through commands that delete, install or sign out
  // without any of them taking effect.
  for (const main::CommandSpec& spec : main::command_table()) {
    const std::string name(spec.name);
    SCOPED_TRACE(name);
    const bool is_linked = linked.count(name) == 1;
    EXPECT_EQ(main::linked_bodies().linked(spec), is_linked);
    // ASSERT stops the test at the first mismatch. Going on would put handled out of step with the
    // answers, and run_until would then wait for one that does not come.
    ASSERT_EQ(main::dispatch_command(shared_, name, "[]", ui_.reply()), is_linked);
    if (!is_linked) continue;
    ++handled;
    // handled doubles as the number of answers expected so far: for the first linked row it is 1,
    // so the loop waits for one answer and reads index 0. Waiting inside the loop keeps each
    // answer paired with its row.
    ASSERT_TRUE(ui_.run_until(handled));
    const Answer a = ui_.answer(handled - 1);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(body_of(a),
              "invalid args for command `" + name + "`: invalid type: array, expected a map");
  }
  // The loop walks the table, so a name that is in linked but not in the table would go unnoticed
  // there; this count catches it.
  EXPECT_EQ(handled, linked.size());
  // The table is complete: every one of its rows has a body.
  EXPECT_EQ(handled, main::command_table().size());
  // The literal catches a row removed from the table and from the list above together, which the
  // two comparisons before it would accept. Adding a command means raising it as well.
  EXPECT_EQ(handled, 117u);
}

}  // namespace
}  // namespace harkwell_desktop::testing
