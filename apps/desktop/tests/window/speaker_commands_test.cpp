// The speaker commands through the page: listing a recording's speakers, naming and unnaming
// them (also while the recording runs), and assigning stretches of it to a voice by hand.
#include <optional>
#include <string>

#include "stored_recording.hpp"
#include "zc_store/voices.hpp"

namespace harkwell_desktop::window_testing {
namespace {

using nlohmann::json;

class SpeakerCommandsTest : public WindowTest {
 protected:
  // A stopped recording with two stored speakers (a low and a high voiceprint): speaker 1 talks
  // at 0 s and 10 s, speaker 2 at 5 s.
  std::string two_voice_recording() {
    const auto id = stored_recording(*engine_, "Two voices", 0, {16000, 16}, {});
    add_speaker_row(*engine_, id, 1, {2, 0, 0}, "pitch-model");
    add_speaker_row(*engine_, id, 2, {0, 2, 0}, "pitch-model");
    add_spoken_line(*engine_, id, 0, 3000, 1);
    add_spoken_line(*engine_, id, 5000, 8000, 2);
    add_spoken_line(*engine_, id, 10000, 12000, 1);
    return id;
  }

  // Opens the recording named `name` in the Recordings view.
  void open_in_page(const std::string& name) {
    show_recordings();
    ASSERT_TRUE(page_until(
        "const b = [...document.querySelectorAll('#view-recordings .recording-list button')]"
        ".find((x) => x.querySelector('.name')?.textContent === " + json(name).dump() + ");"
        "if (!b) return 'false'; b.click(); return 'true';"));
  }

  // The speaker table's first column and the transcript's labels, each joined with '|'.
  const std::string table_ =
      "[...document.querySelectorAll('#view-recordings table.speakers tbody tr td:first-child')]"
      ".map((s) => s.textContent).join('|')";
  const std::string labels_ =
      "[...document.querySelectorAll('#view-recordings .panel-transcript .segment .speaker')]"
      ".map((s) => s.textContent).join('|')";

  // The answer's speaker `idx`, or null.
  static json speaker_of(const json& answer, std::int64_t idx) {
    for (const auto& s : answer.at("ok"))
      if (s.at("idx") == idx) return s;
    return nullptr;
  }

  // The speaker the store gives the transcript event starting at `start_ms`.
  std::optional<std::int64_t> label_at(const std::string& id, std::int64_t start_ms) {
    for (const auto& e : engine_->store()->transcript(id))
      if (e.start_ms == start_ms) return e.speaker;
    return std::nullopt;
  }
};

TEST_F(SpeakerCommandsTest, ListsAndNamesSpeakers) {
  start_desktop();
  const auto id = two_voice_recording();

  EXPECT_EQ(invoke("session_speakers", {{"id", "no-such-recording"}}), json({{"ok", json::array()}}));
  const auto listed = invoke("session_speakers", {{"id", id}});
  ASSERT_EQ(listed["ok"].size(), 2u) << listed.dump();
  EXPECT_EQ(listed["ok"][0]["name"], nullptr);

  // Blanks are folded and trimmed; the speaker gets a voice of that name.
  const auto named = invoke("name_speaker", {{"id", id}, {"idx", 1}, {"name", "  Alice  "}});
  const auto alice = speaker_of(named, 1);
  ASSERT_TRUE(alice.is_object()) << named.dump();
  EXPECT_EQ(alice["name"], "Alice");
  ASSERT_TRUE(alice["profile_id"].is_string());
  EXPECT_EQ(alice["user_set"], true);
  EXPECT_EQ(speaker_of(named, 2)["name"], nullptr);
  // The list read afterwards agrees with the edit's answer.
  EXPECT_EQ(invoke("session_speakers", {{"id", id}}), named);

  // The same name in other case and with blanks links the existing voice, no second one.
  const auto same = invoke("name_speaker", {{"id", id}, {"idx", 2}, {"name", " ALICE "}});
  EXPECT_EQ(speaker_of(same, 2)["profile_id"], alice["profile_id"]) << same.dump();
  EXPECT_EQ(speaker_of(same, 2)["name"], "Alice");

  // Without a name (absent or null) the speaker is user-set with no voice.
  for (const json& args : {json{{"id", id}, {"idx", 2}}, json{{"id", id}, {"idx", 2}, {"name", nullptr}}}) {
    const auto unnamed = invoke("name_speaker", args);
    const auto s = speaker_of(unnamed, 2);
    ASSERT_TRUE(s.is_object()) << unnamed.dump();
    EXPECT_EQ(s["name"], nullptr) << args.dump();
    EXPECT_EQ(s["profile_id"], nullptr) << args.dump();
    EXPECT_EQ(s["user_set"], true);
  }

  // The name's length counts characters, not bytes: 80 two-byte letters pass.
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "é";
  const auto long_name = invoke("name_speaker", {{"id", id}, {"idx", 2}, {"name", eighty}});
  EXPECT_EQ(speaker_of(long_name, 2)["name"], eighty) << long_name.dump();

  struct Refusal {
    std::string command;
    json args;
    std::string error;
  };
  const std::vector<Refusal> refusals = {
      {"name_speaker", {{"id", id}, {"idx", 2}, {"name", eighty + "e"}},
       "Names are limited to 80 characters"},
      {"name_speaker", {{"id", id}, {"idx", 2}, {"name", " \t "}}, "Enter a name"},
      {"name_speaker", {{"id", id}, {"idx", 7}, {"name", "Bob"}}, "No speaker 7 in this recording"},
      {"edit_live_speaker", {{"id", id}, {"idx", 1}, {"name", "Bob"}},
       "This recording is no longer active"},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(invoke(r.command, r.args), json({{"error", r.error}})) << r.command << r.args.dump();
  // An argument of the wrong type never reaches the engine.
  EXPECT_TRUE(invoke("name_speaker", {{"id", id}, {"idx", "1"}}).contains("error"));
}

TEST_F(SpeakerCommandsTest, RenamesWhileTheRecordingRuns) {
  start_desktop();
  const auto id = two_voice_recording();
  engine_->store()->set_status(id, "capturing", std::nullopt);

  // A speaker without a named voice is named as name_speaker would.
  const auto first = invoke("edit_live_speaker", {{"id", id}, {"idx", 1}, {"name", " Carol  Ann "}});
  ASSERT_EQ(speaker_of(first, 1)["name"], "Carol Ann") << first.dump();
  const auto voice = speaker_of(first, 1)["profile_id"];
  ASSERT_TRUE(voice.is_string());

  // Once named by the user, a rename renames that voice.
  const auto second = invoke("edit_live_speaker", {{"id", id}, {"idx", 1}, {"name", "Caroline"}});
  EXPECT_EQ(speaker_of(second, 1)["name"], "Caroline") << second.dump();
  EXPECT_EQ(speaker_of(second, 1)["profile_id"], voice);

  // Another speaker may not take a name a user-named voice already has.
  invoke("edit_live_speaker", {{"id", id}, {"idx", 2}, {"name", "Dan"}});
  EXPECT_EQ(invoke("edit_live_speaker", {{"id", id}, {"idx", 2}, {"name", "caroline"}}),
            json({{"error", "Another voice is already called “caroline”"}}));

  engine_->store()->set_status(id, "paused", std::nullopt);
  const auto paused = invoke("edit_live_speaker", {{"id", id}, {"idx", 2}, {"name", "Daniel"}});
  EXPECT_EQ(speaker_of(paused, 2)["name"], "Daniel") << paused.dump();
}

TEST_F(SpeakerCommandsTest, AssignsStretchesToVoices) {
  start_desktop();
  const auto id = two_voice_recording();
  // Two 5 ms segments of speaker 2.
  add_spoken_line(*engine_, id, 20000, 20005, 2);
  add_spoken_line(*engine_, id, 30000, 30005, 2);
  const auto named = invoke("name_speaker", {{"id", id}, {"idx", 1}, {"name", "Alice"}});
  const auto alice = speaker_of(named, 1)["profile_id"];
  ASSERT_TRUE(alice.is_string()) << named.dump();

  struct Refusal {
    json args;
    std::string error;
  };
  const std::vector<Refusal> refusals = {
      {{{"id", id}, {"startMs", 20000}, {"endMs", 20000}}, "Invalid speaker range"},
      {{{"id", id}, {"startMs", 20005}, {"endMs", 20000}}, "Invalid speaker range"},
      {{{"id", id}, {"startMs", -5}, {"endMs", 20000}}, "Invalid speaker range"},
      {{{"id", "no-such-recording"}, {"startMs", 0}, {"endMs", 1000}}, "No such recording"},
      {{{"id", id}, {"startMs", 0}, {"endMs", 1000}, {"voiceId", "no-such-voice"}},
       "No such voice"},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(invoke("set_speaker_override", r.args), json({{"error", r.error}})) << r.args.dump();

  // 3 of 5 ms covered: the segment changes speaker to Alice's; 2 of 5 ms: it does not.
  const auto moved = invoke("set_speaker_override",
                            {{"id", id}, {"startMs", 20002}, {"endMs", 20005}, {"voiceId", alice}});
  ASSERT_TRUE(moved.contains("ok")) << moved.dump();
  const auto label = label_at(id, 20000);
  ASSERT_TRUE(label);
  EXPECT_EQ(speaker_of(moved, *label)["profile_id"], alice) << moved.dump();

  const auto kept = invoke("set_speaker_override",
                           {{"id", id}, {"startMs", 30000}, {"endMs", 30002}, {"voiceId", alice}});
  ASSERT_TRUE(kept.contains("ok")) << kept.dump();
  EXPECT_EQ(label_at(id, 30000), 2);
  // The earlier assignment still stands after the later one was applied.
  EXPECT_EQ(label_at(id, 20000), label);

  // Without a voice the stretch goes to a user-set speaker with no voice.
  const auto unvoiced =
      invoke("set_speaker_override", {{"id", id}, {"startMs", 5000}, {"endMs", 8000}});
  ASSERT_TRUE(unvoiced.contains("ok")) << unvoiced.dump();
  const auto to = label_at(id, 5000);
  ASSERT_TRUE(to);
  const auto s = speaker_of(unvoiced, *to);
  EXPECT_EQ(s["profile_id"], nullptr) << unvoiced.dump();
  EXPECT_EQ(s["user_set"], true);
  EXPECT_EQ(label_at(id, 20000), label);
}

// The speakers panel of an opened recording: a name given in the panel, and one given elsewhere
// that reaches the page only as a "speakers" event, both relabel the table and the transcript.
TEST_F(SpeakerCommandsTest, PanelNamesSpeakersAndFollowsEvents) {
  start_desktop();
  const auto id = two_voice_recording();
  open_in_page("Two voices");
  const std::string& labels = labels_;
  ASSERT_TRUE(page_until("return String(" + labels + " === 'Speaker 1|Speaker 2|Speaker 1');"))
      << page("return " + labels + ";");

  page(R"(
    const form = document.querySelector('#view-recordings .speaker-name[data-idx="1"]');
    form.querySelector('input').value = '  Alice  ';
    form.requestSubmit();
    return 'ok';
  )");
  EXPECT_TRUE(page_until("return String(" + labels + " === 'Alice|Speaker 2|Alice');"))
      << page("return " + labels + ";");

  // Named outside the page: only the engine's event tells it.
  engine_->name_speaker(id, 2, std::string("Bob"));
  const std::string& table = table_;
  EXPECT_TRUE(page_until("return String(" + table + " === 'Alice|Bob' && " + labels +
                         " === 'Alice|Bob|Alice');"))
      << page("return " + table + " + ' / ' + " + labels + ";");
  // The stretch picker offers both voices.
  EXPECT_EQ(page("return [...document.querySelectorAll('#view-recordings .speaker-override option')]"
                 ".map((o) => o.textContent).join('|');"),
            "No voice|Alice|Bob");
}

// While the recording runs the panel renames live; a name being typed survives the "speakers"
// events that rebuild the panel meanwhile.
TEST_F(SpeakerCommandsTest, PanelRenamesWhileLiveKeepingATypedName) {
  start_desktop();
  const auto id = two_voice_recording();
  engine_->store()->set_status(id, "capturing", std::nullopt);
  open_in_page("Two voices");
  ASSERT_TRUE(page_until("return String(" + table_ + " === 'Speaker 1|Speaker 2');"))
      << page("return " + table_ + ";");
  page(R"(
    const input = document.querySelector('#view-recordings .speaker-name[data-idx="2"] input');
    input.value = 'Zoe';
    input.dispatchEvent(new Event('input'));
    return 'ok';
  )");
  engine_->name_speaker(id, 1, std::string("Alice"));
  ASSERT_TRUE(page_until("return String(" + table_ + " === 'Alice|Speaker 2');"))
      << page("return " + table_ + ";");
  EXPECT_EQ(page(R"(
    const form = document.querySelector('#view-recordings .speaker-name[data-idx="2"]');
    const typed = form.querySelector('input').value;
    const button = form.querySelector('button[type="submit"]').textContent;
    form.requestSubmit();
    return typed + '|' + button;
  )"),
            "Zoe|Rename now");
  EXPECT_TRUE(page_until("return String(" + table_ + " === 'Alice|Zoe' && " + labels_ +
                         " === 'Alice|Zoe|Alice');"))
      << page("return " + table_ + " + ' / ' + " + labels_ + ";");
  // A user-named voice renamed live keeps its id: the engine renamed the voice itself.
  const auto before = engine_->speakers(id);
  page(R"(
    const form = document.querySelector('#view-recordings .speaker-name[data-idx="2"]');
    form.querySelector('input').value = 'Zoey';
    form.requestSubmit();
    return 'ok';
  )");
  EXPECT_TRUE(page_until("return String(" + table_ + " === 'Alice|Zoey');"))
      << page("return " + table_ + ";");
  EXPECT_EQ(engine_->speakers(id)[1].profile_id, before[1].profile_id);
}

}  // namespace
}  // namespace harkwell_desktop::window_testing
