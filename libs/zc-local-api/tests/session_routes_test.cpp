// The recording control routes over a real engine, driven with curl.
#include <gtest/gtest.h>

#include <algorithm>

#include "route_client.hpp"
#include "zc_engine/session/handle.hpp"

namespace zc_local_api::testing {
namespace {

using zc_engine::testing::eventually;

// Spliced into request bodies as the "source" value. Its browser matters too: the duplicate test
// below asks for an app capture of the same application.
const std::string kTab =
    R"({"kind":"chromium_tab","tab_id":7,"url":"https://example.org/","title":"Tab","browser":"com.google.Chrome"})";

class SessionRoutes : public RouteTest {
 protected:
  void SetUp() override { start_api(); }

  // Stops every running recording the test left.
  void TearDown() override {
    // The listing also holds finished recordings, so the engine is asked about each row before it
    // is stopped.
    for (const auto& row : engine_->store()->sessions(false, 1000)) {
      if (engine_->is_active(row.id)) stop(row.id);
    }
  }
};

// Three rows are set up: one finished, one running, and one running application capture. The exact
// word "active" must give the two running ones; another case, an empty value or no query must give
// all three.
TEST_F(SessionRoutes, ListFiltersByTheExactWordActiveAndShowsLiveControlsOnlyWhileRunning) {
  const auto finished = finished_recording();
  const auto running = record(spec({16000, 16}))->id();
  // A running application capture, muted while it records: the only row with "muted".
  auto app_spec = spec({16000, 16});
  // The application capture needs its kind set before record(), and the app must be known to the
  // fake capture before it is started by the same id.
  app_spec.capture_kind = zc_engine::session::CaptureKind::app;
  auto app = record(app_spec);
  capture_->add_app({"app.one", std::nullopt, "One", std::nullopt, {}, {}, false, false});
  app->attach(capture_->start_app("app.one", true, 16000, [](auto) {}, [](const auto&) {}));
  const auto keys = [&](const HttpAnswer& a) {
    std::vector<std::string> ids;
    for (const auto& row : json_of(a)) ids.push_back(row["id"]);
    return ids;
  };
  const auto active = get("/v1/sessions?status=active");
  ASSERT_EQ(active.status, 200);
  auto active_ids = keys(active);
  // Both sides are sorted because this check is about which rows are listed, not their order.
  std::sort(active_ids.begin(), active_ids.end());
  auto expected = std::vector<std::string>{running, app->id()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(active_ids, expected);
  for (const std::string query : {"?status=Active", "?status=", ""}) {
    EXPECT_EQ(keys(get("/v1/sessions" + query)).size(), 3u) << query;
  }
  const auto all = json_of(get("/v1/sessions"));
  for (const auto& row : all) {
    // Compares presence with a condition, so it fails both when a running row lacks the key and
    // when the finished row has it.
    EXPECT_EQ(row.contains("auto_stop"), row["id"] != finished) << row;
    EXPECT_EQ(row.contains("muted"), row["id"] == app->id()) << row;
    EXPECT_TRUE(row.contains("asr"));
  }
  const auto muted = std::find_if(all.begin(), all.end(),
                                  [&](const auto& row) { return row["id"] == app->id(); });
  // Has to be an ASSERT: the next line dereferences the iterator.
  ASSERT_NE(muted, all.end());
  EXPECT_EQ((*muted)["muted"], true);
  // Keys at every depth in ascending order: the row's first key leads.
  EXPECT_TRUE(get("/v1/sessions").body.starts_with(R"([{"app_bundle_id")"));
}

// 203 rows are three more than the listing may return, so a missing limit would show as 203.
TEST_F(SessionRoutes, ListStopsAt200) {
  for (int i = 0; i < 203; ++i) new_recording_row({16000, 16}, "mic");
  EXPECT_EQ(json_of(get("/v1/sessions")).size(), 200u);
}

// The request gives only a source, so the sample format and the "live" summary mode seen in the
// answer are the server's defaults.
TEST_F(SessionRoutes, CreatesATabRecordingAtSixteenKilohertz) {
  const auto answer = call("POST", "/v1/sessions", R"({"source":)" + kTab + "}");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Checked on the raw text, since parsing would lose the order of the keys as they were sent.
  EXPECT_TRUE(answer.body.starts_with(R"({"ingest_path":"/v1/ingest/)"));
  const auto body = json_of(answer);
  const auto& row = body["session"];
  // The ingest path must name the very recording that was just created.
  EXPECT_EQ(body["ingest_path"], "/v1/ingest/" + row["id"].get<std::string>());
  EXPECT_EQ(row["sample_rate"], 16000);
  EXPECT_EQ(row["bits_per_sample"], 16);
  EXPECT_EQ(row["summary_mode"], "live");
  EXPECT_EQ(body["warnings"], nlohmann::json::array());
  EXPECT_TRUE(engine_->is_active(row["id"]));
}

// Each body or type departs from an accepted request in some way. A missing or wrong Content-Type
// gives 415, broken JSON gives 400, and well-formed JSON of the wrong shape gives 422: a wrongly
// cased word, a missing source, a null "force", a repeated key, or an array of six elements.
TEST_F(SessionRoutes, BodyReaderAnswers) {
  struct Case {
    std::string body;
    std::optional<std::string> type;
    int status;
    std::string begins;
  };
  const std::vector<Case> cases{
      {R"({"source":)" + kTab + "}", std::nullopt, 415,
       "Expected request with `Content-Type: application/json`"},
      {R"({"source":)" + kTab + "}", "text/plain", 415, "Expected request"},
      {"{", "application/json", 400, "Failed to parse the request body as JSON"},
      {R"({"source":)" + kTab + R"(,"summary_mode":"Live"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: summary_mode"},
      {R"({"summary_mode":"live"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type"},
      {R"({"source":)" + kTab + R"(,"force":null})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: force"},
      {R"({"source":)" + kTab + R"(,"title":"a","title":"b"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type"},
      {"[" + kTab + R"(,"live","t",false,false,null])", "application/json", 422,
       "Failed to deserialize the JSON body into the target type"},
  };
  // Refusals are plain text even though the route speaks JSON otherwise, so the Content-Type is
  // checked each time.
  for (const auto& c : cases) {
    const auto answer = call("POST", "/v1/sessions", c.body, c.type);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_TRUE(answer.body.starts_with(c.begins)) << answer.body;
    EXPECT_EQ(answer.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
    // The refusal never quotes what was sent.
    EXPECT_EQ(answer.body.find("Live"), std::string::npos) << answer.body;
  }
  // A refused body must not leave a recording running behind it.
  EXPECT_EQ(engine_->active_count(), 0u);
}

// The accepted side of the cases above: a null summary_mode falls back to "live", an unknown key
// is ignored, and a "+json" type with a charset counts as JSON.
TEST_F(SessionRoutes, BodyReaderTakesNullAsAbsentAndTheSevenElementArray) {
  const auto with_null = call("POST", "/v1/sessions",
                              R"({"source":)" + kTab + R"(,"summary_mode":null,"extra":1})",
                              "application/vnd.example+json; charset=utf-8");
  ASSERT_EQ(with_null.status, 200) << with_null.body;
  EXPECT_EQ(json_of(with_null)["session"]["summary_mode"], "live");
  // A different tab id, because the first recording is still running on tab 7.
  const std::string tab2 = R"({"kind":"chromium_tab","tab_id":8,"browser":"com.google.Chrome"})";
  const auto array =
      call("POST", "/v1/sessions", "[" + tab2 + R"(,"after","Named",false,false,null,null])");
  // The array fills the fields by position: the source first, then the summary mode ("after") and
  // the title ("Named"). With seven elements it is accepted; the six-element one above was not.
  ASSERT_EQ(array.status, 200) << array.body;
  EXPECT_EQ(json_of(array)["session"]["summary_mode"], "after");
  EXPECT_EQ(json_of(array)["session"]["title"], "Named");
}

TEST_F(SessionRoutes, EngineRefusalsKeepTheirStatus) {
  // This running tab of com.google.Chrome is what the application capture of the same browser
  // collides with next.
  ASSERT_EQ(call("POST", "/v1/sessions", R"({"source":)" + kTab + "}").status, 200);
  const auto duplicate = call("POST", "/v1/sessions",
                              R"({"source":{"kind":"mac_app","app_id":"com.google.Chrome"}})");
  EXPECT_EQ(duplicate.status, 409);
  EXPECT_EQ(json_of(duplicate)["code"], "duplicate_browser_tabs");
  EXPECT_TRUE(json_of(duplicate)["error"].get<std::string>().starts_with("duplicate_browser_tabs: "));
  // Fills the engine to its limit. One recording already runs, so tabs 100 to 114 add fifteen and
  // reach 16. These sources name no browser.
  for (int tab = 100; engine_->active_count() < 16; ++tab) {
    const auto source = R"({"kind":"chromium_tab","tab_id":)" + std::to_string(tab) + "}";
    ASSERT_EQ(call("POST", "/v1/sessions", R"({"source":)" + source + "}").status, 200);
  }
  const auto seventeenth =
      call("POST", "/v1/sessions", R"({"source":{"kind":"chromium_tab","tab_id":999}})");
  // Tab 999 has not been used, so the refusal comes from the limit and not from a duplicate.
  EXPECT_EQ(seventeenth.status, 400);
  EXPECT_EQ(json_of(seventeenth)["error"], "too many active sessions (limit 16)");
}

// An unknown id gets a 404 that names it, while a finished recording is still served, with
// "active" false.
TEST_F(SessionRoutes, DetailOfUnknownAndFinishedRecordings) {
  const auto unknown = get("/v1/sessions/nope");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":"no session nope"})");
  const auto id = finished_recording({"hello"});
  const auto answer = get("/v1/sessions/" + id);
  ASSERT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.body.starts_with(R"({"active":false,"asr":{)")) << answer.body;
  const auto body = json_of(answer);
  // Empty values are sent as 0, an empty array and false rather than left out, so a client can
  // read them without testing for the key.
  EXPECT_EQ(body["backlog"], 0);
  EXPECT_EQ(body["gaps"], nlohmann::json::array());
  EXPECT_EQ(body["has_report"], false);
  EXPECT_EQ(body["session"]["id"], id);
}

TEST_F(SessionRoutes, PatchRenamesOnTheEventStreamAndRefusesUnknownRecordings) {
  const auto id = finished_recording();
  // curl's -N turns off its output buffering, so events reach the pipe as they arrive.
  Streaming events({"curl", "-s", "-N", "-H", bearer_header(), url("/v1/events")});
  // A first change proves the stream is listening before the rename is looked for.
  ASSERT_TRUE(eventually([&] {
    (void)call("PATCH", "/v1/sessions/" + id, R"({"name":"warm-up"})");
    // A rename sent before curl has connected may be missed, so each round sends one again and
    // waits only 500 ms for it to show.
    return events.read_until([](const std::string& out) { return out.find("warm-up") != out.npos ||
                                                                 out.find("renamed") != out.npos; },
                             500ms);
  }));
  EXPECT_EQ(call("PATCH", "/v1/sessions/" + id, R"({"name":"  Weekly sync  "})").body,
            R"({"ok":true})");
  // The spaces around the name are trimmed before it is stored.
  EXPECT_EQ(engine_->store()->session(id)->name, "Weekly sync");
  ASSERT_TRUE(events.read_until([&](const std::string& out) {
    return out.find(R"("session_id":")" + id + R"(","status":"stopped","detail":"renamed")") !=
           out.npos;
  }));
  // A name of spaces only is not an error: it clears the stored name.
  EXPECT_EQ(call("PATCH", "/v1/sessions/" + id, R"({"name":"   "})").status, 200);
  EXPECT_EQ(engine_->store()->session(id)->name, std::nullopt);
  // A patch without fields succeeds, but pausing needs a running recording, and this one is
  // stopped.
  EXPECT_EQ(call("PATCH", "/v1/sessions/" + id, "{}").body, R"({"ok":true})");
  const auto paused = call("PATCH", "/v1/sessions/" + id, R"({"paused":true})");
  EXPECT_EQ(paused.status, 404);
  EXPECT_NE(json_of(paused)["error"].get<std::string>().find("not active"), std::string::npos);

  // An unknown id changes, stores and emits nothing: events come in order, so once a later
  // rename of another recording has arrived, one for the unknown id would have come before it.
  const auto unknown =
      call("PATCH", "/v1/sessions/ghost", R"({"name":"x","title":"t","summary_mode":"off"})");
  // Three valid fields are sent, so the 404 can only come from the unknown id.
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":"no session ghost"})");
  const auto other = finished_recording();
  (void)call("PATCH", "/v1/sessions/" + other, R"({"name":"after"})");
  // Waits for the other recording's id, which appears in no earlier event; after that the output
  // can be searched for "ghost".
  ASSERT_TRUE(events.read_until(
      [&](const std::string& out) { return out.find(R"("session_id":")" + other) != out.npos; }));
  EXPECT_EQ(events.output().find("ghost"), std::string::npos);
}

// Follows one recording through its life: refused deletion while it runs, stop, refused second
// stop and cancel, deletion refused while the recordings folder is away, then deletion and a 404
// on repeating it. Every step relies on the state the one before left.
TEST_F(SessionRoutes, DeleteStopCancelAndRetry) {
  auto handle = record(spec({16000, 16}));
  const auto id = handle->id();
  // Three seconds at 16 kHz, 48000 samples. A step of 0.2 radians per sample is about 509 Hz (0.2
  // * 16000 / 6.283), so the recording holds real sound and not silence.
  std::vector<float> tone(16000 * 3);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(i * 0.2f);
  handle->push_audio(tone);
  const auto running = call("DELETE", "/v1/sessions/" + id);
  EXPECT_EQ(running.status, 400);
  EXPECT_EQ(json_of(running)["error"], "stop the session before deleting it");
  EXPECT_EQ(call("POST", "/v1/sessions/" + id + "/stop").body, R"({"ok":true})");
  // The stop's answer is not taken as proof that the recording has ended; the requests below need
  // it to be inactive, so the test waits up to 30 s.
  ASSERT_TRUE(eventually([&] { return !engine_->is_active(id); }, 30s));
  for (const std::string action : {"stop", "cancel"}) {
    const auto again = call("POST", "/v1/sessions/" + id + "/" + action);
    EXPECT_EQ(again.status, 404) << action;
    EXPECT_NE(again.body.find("not active"), std::string::npos);
  }
  // A recording made in the store with just a transcript line has nothing to send again, which is
  // a success with a count of 0; an unknown id is a 404.
  EXPECT_EQ(call("POST", "/v1/sessions/" + finished_recording({"done"}) + "/retry-asr").body,
            R"({"queued":0})");
  EXPECT_EQ(call("POST", "/v1/sessions/ghost/retry-asr").status, 404);

  // With the whole recordings folder gone the rows stay.
  const auto folder = engine_->session_dir(id);
  // Makes sure the recording has stored segments, or the refusal below would be tried on one
  // without audio.
  ASSERT_FALSE(engine_->store()->segments(id).empty());
  // The parent of this recording's folder is moved aside as a whole, which the server must tell
  // apart from one missing recording folder.
  const auto root = folder.parent_path();
  const auto aside = root.parent_path() / "recordings-aside";
  std::filesystem::rename(root, aside);
  const auto missing = call("DELETE", "/v1/sessions/" + id);
  EXPECT_EQ(missing.status, 400);
  EXPECT_TRUE(json_of(missing)["error"].get<std::string>().starts_with(
      "Recording folder is unavailable: "));
  // The row has to survive the refusal, or the audio would have no entry once the folder is back.
  EXPECT_TRUE(engine_->store()->session(id).has_value());
  // Back in place before the next step, so that only this recording's own folder is missing there.
  std::filesystem::rename(aside, root);
  // Its own audio folder removed by hand is no obstacle.
  std::filesystem::remove_all(folder);
  EXPECT_EQ(call("DELETE", "/v1/sessions/" + id).body, R"({"ok":true})");
  // The row went with the first deletion, so a repeat finds no recording and gives 404 instead of
  // another success.
  EXPECT_EQ(call("DELETE", "/v1/sessions/" + id).status, 404);
  EXPECT_FALSE(engine_->store()->session(id).has_value());
}

}  // namespace
}  // namespace zc_local_api::testing
