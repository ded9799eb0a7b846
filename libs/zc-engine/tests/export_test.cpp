// Exports of stored recordings: each format against a golden file, the pieces (labels, links,
// languages) as tables, and the engine's export over stored speaker rows.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "zc_test/engine_fixture.hpp"
#include "zc_engine/export/export.hpp"
#include "zc_store/store.hpp"
#include "zc_test/temp_dir.hpp"

namespace zc_engine::testing {
namespace {

namespace ex = zc_engine::exports;

// The directory is joined by string literal concatenation, so ZC_ENGINE_GOLDEN_DIR has to be
// defined as a quoted literal. expect_golden both reads and rewrites the files under it.
const std::filesystem::path kGolden = ZC_ENGINE_GOLDEN_DIR "/export";

// Builds a finished first-revision event without checking its times, so tests can pass negative,
// empty or reversed spans on purpose. Leaving out `media` stores no media position; in the full
// fixture only ev-3 has one.
zc_core::TranscriptEvent export_event(const std::string& id, const std::string& session,
                                      std::int64_t start, std::int64_t end, std::string text,
                                      std::optional<std::int64_t> speaker,
                                      std::optional<std::int64_t> media = std::nullopt) {
  zc_core::TranscriptEvent e;
  e.id = id;
  e.session_id = session;
  e.start_ms = start;
  e.end_ms = end;
  e.media_start_ms = media;
  e.revision = 1;
  e.state = "final";
  e.text = std::move(text);
  e.lang = "en";
  e.engine = "test";
  e.speaker = speaker;
  return e;
}

// Without a name the exporter has to find the label itself: index 2 becomes "Speaker 2" in
// English, or gets no label at all when it is the only speaker.
zc_core::SpeakerView speaker(std::int64_t idx, std::optional<std::string> name = std::nullopt) {
  zc_core::SpeakerView v;
  v.idx = idx;
  v.name = std::move(name);
  return v;
}

// A recording row with the values that change from run to run kept aside, so outputs can be
// compared byte for byte once they are put back as placeholders.
struct Recording {
  std::string id;
  std::string source_id;
  std::string started_at;
  // Pairs of run-dependent value and fixed word, in the order stable() applies them.
  std::vector<std::pair<std::string, std::string>> placeholders() const {
    return {{id, "REC_ID"}, {source_id, "SOURCE_ID"}, {started_at, "STARTED_AT"}};
  }
};

// Each call creates a source and a session of its own, so several recordings can share one store.
// The url and video key belong to the source, not to the session.
Recording add_recording(zc_store::Store& store, const std::string& kind, const std::string& title,
                        const std::optional<std::string>& url,
                        const std::optional<std::string>& video_key) {
  const auto source = store.create_source({kind, title, {}, {}, url, video_key});
  const auto id = store.begin_context_session(
      source, "live", 16000, 16, {}, zc_core::context::ContextPhase::initial({}, std::nullopt),
      std::nullopt);
  // The start time is not passed in above, so the new row is read back to learn what was stored;
  // stable() needs that exact text to replace it.
  const auto row = store.session(id);
  return {id, source, row->started_at};
}

// The full fixture: a tab recording of a video with a report, three speakers (one named with
// markup), an hour-long timeline, a caption that would break subtitle syntax, media marks, an
// insight citing a segment, markers and a gap.
Recording full_fixture(zc_store::Store& store) {
  // The space and angle brackets in the address and the usable video key are deliberate: they make
  // the exporter deal with characters that cannot stand as they are in a link.
  auto rec = add_recording(store, "chromium_tab", "Weekly sync",
                           "https://example.com/watch page?a=<b>", "youtube:abc");
  const auto& id = rec.id;
  store.insert_transcript(export_event("ev-1", id, 0, 1500, "Welcome everyone.", 0), "live");
  // The start is 3600000 + 120000 + 5000 + 678 ms, that is 01:02:05.678, so every field of a
  // subtitle time is filled. The text has blank lines, which would end a cue early, and an arrow
  // like the one in a timing line.
  store.insert_transcript(
      export_event("ev-2", id, 3725678, 3727000, "Line one\n\n  \nLine two ---> next <b>&", 1),
      "live");
  // The last argument is the position in the video, 61500 ms, unrelated to the event's own start
  // on the recording's timeline.
  store.insert_transcript(export_event("ev-3", id, 3730000, 3731000, "About the video.", 2, 61500),
                          "live");
  store.insert_transcript(
      export_event("ev-4", id, 3740000, 3742000, "Nobody said this.", std::nullopt), "live");
  store.add_media_mark(id, {3729000, 60000, false, false, 1.0, "youtube:abc"});
  // The cited id and times repeat those of ev-3, so change them together. The id and time of the
  // insight are fixed here and need no placeholder in stable().
  zc_core::Insight insight{"ins-1", id, "topic:video", 1, "topic", "confirmed", "The video",
                           {{"ev-3", 3730000, 3731000}}, "2026-01-02T03:04:05Z"};
  store.insert_insight(insight);
  // The marker falls between the end of ev-3 (3731000) and the start of ev-4 (3740000), and the
  // gap below between ev-1 and ev-2, so neither overlaps a caption. The marker's id is generated,
  // hence MARKER_ID in the golden files.
  store.add_marker(id, 3735000, "Decision");
  store.add_gap(id, 10000, 12000, "ws_gap");
  // The report is written through the connection that locked() hands to the callback, as
  // upsert_report_locked takes a connection and not the store.
  store.locked([&](zc_store::Connection& conn) {
    zc_store::Store::upsert_report_locked(conn, id, "# Weekly sync report\n\nAll agreed.\n",
                                          zc_core::json::Value::object(), true, "test-model");
  });
  return rec;
}

// The indexes match the speakers of ev-1 to ev-3 in full_fixture. Only the first has a name, so
// the golden files show both an escaped name and labels made up in the output language.
std::vector<zc_core::SpeakerView> full_speakers() {
  return {speaker(0, "Ana <PM> & co"), speaker(1), speaker(2)};
}


// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again: "a" to "aa" turns "aba" into "aabaa". `from` must not be empty, because an empty
// string is found at every position and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Binary mode keeps line endings as stored, which a byte-for-byte comparison needs. A file that
// cannot be opened reads as an empty string, so callers that care must check for it first.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Compares with the golden file; ZC_UPDATE_GOLDEN=1 rewrites it instead.
void expect_golden(const std::string& name, const std::string& actual) {
  const auto path = kGolden / name;
  // Only the presence of the variable counts, not its value. In this mode nothing is compared, so
  // the content of the golden files is not tested by such a run.
  if (std::getenv("ZC_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  // ASSERT leaves only this function, so the caller's loop goes on to its remaining cases. Without
  // the check a missing file would look like an empty one.
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  EXPECT_EQ(read_file(path), actual) << "golden file " << name;
}

// Markers, reports and rows carry generated ids and clock times; they become placeholders. The
// report's time goes first and only as the report's key: it can be the very time the recording
// started.
std::string stable(zc_store::Store& store, const Recording& rec, std::string text) {
  // A recording need not have a report: the empty one in FormatsMatchGoldenFiles has none, and
  // this step is then skipped.
  if (const auto report = store.report(rec.id)) {
    // The match includes the key and the single space after the colon, so it depends on how the
    // JSON is laid out. Changing that spacing would leave the real time in the text and fail the
    // comparison.
    text = replace_all(text, "\"created_at\": \"" + report->created_at + "\"",
                       "\"created_at\": \"REPORT_AT\"");
  }
  for (const auto& [from, to] : rec.placeholders()) text = replace_all(text, from, to);
  // All markers get the same word, so the golden files pin their number and place but not which id
  // belongs to which.
  for (const auto& m : store.markers(rec.id)) text = replace_all(text, m.id, "MARKER_ID");
  return text;
}

class ExportTest : public ::testing::Test {
 protected:
  // Declared before store_ because the database path is built from it. Members are destroyed in
  // reverse order, so the fixture lets go of the store before the directory object goes away.
  zc_test::TempDir dir_;
  std::shared_ptr<zc_store::Store> store_ = zc_store::Store::open((dir_.path() / "zc.db").string());
};

TEST_F(ExportTest, FormatsMatchGoldenFiles) {
  const auto full = full_fixture(*store_);
  // Shares the store with the full recording, so an export that failed to select by id would show
  // foreign rows here. Its key is of a kind for which video_link gives no link.
  const auto empty = add_recording(*store_, "mic", "Empty room", std::nullopt, "vimeo:123");
  struct Case {
    const Recording* rec;
    std::vector<zc_core::SpeakerView> speakers;
    std::string lang;
    int format;
    std::string golden;
    std::string content_type;
  };
  // Formats are 0 Markdown, 1 SubRip, 2 WebVTT and 3 JSON. The language is spelled in several ways
  // on purpose: "EN" and an empty string must give the English files, and " pt_PT " must be
  // understood despite its spaces, underscore and capitals.
  const std::vector<Case> cases = {
      {&full, full_speakers(), "en", 0, "full_en.md", "text/markdown; charset=utf-8"},
      {&full, full_speakers(), "EN", 1, "full_en.srt", "application/x-subrip"},
      {&full, full_speakers(), "", 2, "full_en.vtt", "text/vtt"},
      {&full, full_speakers(), "en", 3, "full_en.json", "application/json"},
      {&full, full_speakers(), "zh", 0, "full_zh.md", "text/markdown; charset=utf-8"},
      {&full, full_speakers(), "zh", 2, "full_zh.vtt", "text/vtt"},
      {&full, full_speakers(), "pt-BR", 0, "full_pt.md", "text/markdown; charset=utf-8"},
      {&full, full_speakers(), " pt_PT ", 1, "full_pt.srt", "application/x-subrip"},
      {&empty, {}, "en", 0, "empty.md", "text/markdown; charset=utf-8"},
      {&empty, {}, "en", 1, "empty.srt", "application/x-subrip"},
      {&empty, {}, "en", 2, "empty.vtt", "text/vtt"},
      {&empty, {}, "en", 3, "empty.json", "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    const auto result = ex::export_from_store(*store_, c.rec->id, c.format, {c.speakers, c.lang});
    EXPECT_EQ(result.content_type, c.content_type);
    // The generated values are replaced before comparing and also before rewriting, so a golden
    // file never receives the ids of one run.
    expect_golden(c.golden, stable(*store_, *c.rec, result.bytes));
  }
}

TEST_F(ExportTest, OneUnnamedSpeakerIsNotDecoratedAndOneNamedSpeakerIs) {
  const auto rec = add_recording(*store_, "mic", "Solo", std::nullopt, std::nullopt);
  // Index 4 instead of 0 shows that the label depends on how many speakers there are and whether
  // they have names, not on the index.
  store_->insert_transcript(export_event("s-1", rec.id, 0, 1000, "Hello.", 4), "live");
  const auto unnamed = ex::export_from_store(*store_, rec.id, 1, {{speaker(4)}, "en"});
  EXPECT_EQ(unnamed.bytes, "1\n00:00:00,000 --> 00:00:01,000\nHello.\n\n");
  const auto named = ex::export_from_store(*store_, rec.id, 2, {{speaker(4, "Kim")}, "en"});
  EXPECT_EQ(named.bytes, "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\n<v Kim>Hello.\n\n");
  const auto json = nlohmann::json::parse(
      ex::export_from_store(*store_, rec.id, 3, {{speaker(4)}, "en"}).bytes);
  // The key has to be absent, not present with a null or empty value.
  EXPECT_FALSE(json["transcript"][0].contains("speaker_name"));
}

// Every cue lasts at least a millisecond: an event stored with no length or reversed ends 1 ms
// after its start, also when a negative start is written as zero.
TEST_F(ExportTest, CuesNeverEndBeforeTheyStart) {
  const auto rec = add_recording(*store_, "mic", "Times", std::nullopt, std::nullopt);
  struct Case {
    std::int64_t start, end;
    std::string srt, vtt;  // the timing line
  };
  // In the first case both times are raised to zero and the end is then moved to 1 ms. In the
  // fourth, 9400 lies before 9500, so the end becomes 9501. Starts ascend through the table, which
  // lets the expected text be built in the same order as the export.
  const std::vector<Case> cases = {
      {-500, -100, "00:00:00,000 --> 00:00:00,001", "00:00:00.000 --> 00:00:00.001"},
      {1000, 2000, "00:00:01,000 --> 00:00:02,000", "00:00:01.000 --> 00:00:02.000"},
      {9000, 9000, "00:00:09,000 --> 00:00:09,001", "00:00:09.000 --> 00:00:09.001"},
      {9500, 9400, "00:00:09,500 --> 00:00:09,501", "00:00:09.500 --> 00:00:09.501"},
      {3600000, 3599999, "01:00:00,000 --> 01:00:00,001", "01:00:00.000 --> 01:00:00.001"},
  };
  // Only the WebVTT text starts with a header; the SubRip text starts empty.
  std::string srt, vtt = "WEBVTT\n\n";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string text = "Cue " + std::to_string(i);
    store_->insert_transcript(
        export_event("t-" + std::to_string(i), rec.id, c.start, c.end, text, std::nullopt), "live");
    // SubRip numbers its cues from one, hence i + 1, while the WebVTT cues carry no number.
    srt += std::to_string(i + 1) + "\n" + c.srt + "\n" + text + "\n\n";
    vtt += c.vtt + "\n" + text + "\n\n";
  }
  EXPECT_EQ(ex::export_from_store(*store_, rec.id, 1, {}).bytes, srt);
  EXPECT_EQ(ex::export_from_store(*store_, rec.id, 2, {}).bytes, vtt);
}

// A cue with no words and no speaker is left out of the subtitles (SubRip's numbers stay
// consecutive); a speaker's cue stays even without words. The JSON keeps every event.
TEST_F(ExportTest, SubtitlesLeaveOutCuesThatShowNothing) {
  const auto rec = add_recording(*store_, "mic", "Quiet", std::nullopt, std::nullopt);
  store_->insert_transcript(export_event("q-1", rec.id, 0, 1000, "First.", std::nullopt), "live");
  store_->insert_transcript(export_event("q-2", rec.id, 1000, 2000, "", std::nullopt), "live");
  // Spaces, tabs and line breaks alone count as no words, the same as the empty text of q-2.
  store_->insert_transcript(export_event("q-3", rec.id, 2000, 3000, " \n\t\n", std::nullopt),
                            "live");
  store_->insert_transcript(export_event("q-4", rec.id, 3000, 4000, "", 1), "live");
  store_->insert_transcript(export_event("q-5", rec.id, 4000, 5000, "Last.", std::nullopt), "live");
  const ex::ExportOptions options{{speaker(1, "Kim")}, "en"};
  // Cues are numbered after the silent ones are dropped: q-4 becomes 2 and q-5 becomes 3. The
  // space after "Kim:" stays even though no words follow.
  EXPECT_EQ(ex::export_from_store(*store_, rec.id, 1, options).bytes,
            "1\n00:00:00,000 --> 00:00:01,000\nFirst.\n\n"
            "2\n00:00:03,000 --> 00:00:04,000\nKim: \n\n"
            "3\n00:00:04,000 --> 00:00:05,000\nLast.\n\n");
  EXPECT_EQ(ex::export_from_store(*store_, rec.id, 2, options).bytes,
            "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\nFirst.\n\n"
            "00:00:03.000 --> 00:00:04.000\n<v Kim>\n\n"
            "00:00:04.000 --> 00:00:05.000\nLast.\n\n");
  const auto json = nlohmann::json::parse(ex::export_from_store(*store_, rec.id, 3, options).bytes);
  EXPECT_EQ(json["transcript"].size(), 5u);
}

TEST_F(ExportTest, UnknownRecordingAndFormatFail) {
  const auto rec = add_recording(*store_, "mic", "Solo", std::nullopt, std::nullopt);
  // The format is valid here and the recording exists in the next check, so each call has a single
  // reason to fail. Format 4 is the first number past the four known ones.
  EXPECT_EQ(error_of([&] { ex::export_from_store(*store_, "nope", 0, {}); }), "no session nope");
  EXPECT_EQ(error_of([&] { ex::export_from_store(*store_, rec.id, 4, {}); }),
            "Unknown export format");
}

TEST(ExportPieces, VideoLinks) {
  struct Case {
    std::optional<std::string> key;
    bool has_time;
    std::int64_t ms;
    std::optional<std::string> link;
  };
  // Times are cut to whole seconds, 61500 to 61 and 5999 to 5, and a negative time gives 0. The id
  // becomes part of an address, so characters such as "&", "@" or "/" make the key unusable
  // instead of being escaped. The accepted characters differ by site: an underscore passes for
  // youtube but not for bilibili. An id of 65 characters is refused as well.
  const std::vector<Case> cases = {
      {"youtube:abc", true, 61500, "https://www.youtube.com/watch?v=abc&t=61s"},
      {"youtube:a-b_C9", true, -20, "https://www.youtube.com/watch?v=a-b_C9&t=0s"},
      {"bilibili:BV1xy", true, 5999, "https://www.bilibili.com/video/BV1xy?t=5"},
      {"youtube:abc", false, 61500, std::nullopt},
      {std::nullopt, true, 1000, std::nullopt},
      {"vimeo:123", true, 1000, std::nullopt},
      {"youtube", true, 1000, std::nullopt},
      {"youtube:", true, 1000, std::nullopt},
      {"youtube:abc&t=1", true, 1000, std::nullopt},
      {"youtube:x@evil.example/", true, 1000, std::nullopt},
      {"bilibili:BV_1", true, 1000, std::nullopt},
      {"youtube:" + std::string(65, 'a'), true, 1000, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ex::video_link(c.key, c.has_time, c.ms), c.link) << c.key.value_or("(none)");
  }
}

TEST(ExportPieces, SpeakerLabelsByLanguage) {
  const std::vector<zc_core::SpeakerView> two = {speaker(0, "Kim"), speaker(2)};
  struct Case {
    std::vector<zc_core::SpeakerView> speakers;
    std::string lang;
    std::map<std::int64_t, std::string> labels;
  };
  // The number in a made-up label is the speaker's index, not its place in the list: index 2 is
  // second but reads "Speaker 2". An unknown language falls back to English. A single unnamed
  // speaker gives an empty map, which leaves the captions without labels.
  const std::vector<Case> cases = {
      {two, "en", {{0, "Kim"}, {2, "Speaker 2"}}},
      {two, "zh-CN", {{0, "Kim"}, {2, "说话人 2"}}},
      {two, "pt-BR", {{0, "Kim"}, {2, "Locutor 2"}}},
      {two, "xx", {{0, "Kim"}, {2, "Speaker 2"}}},
      {{speaker(3)}, "en", {}},
      {{speaker(3, "Kim")}, "en", {{3, "Kim"}}},
      {{}, "en", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ex::speaker_labels(c.speakers, c.lang), c.labels) << c.lang;
}

// Adds nothing to EngineTest; the separate type gives these tests a suite name of their own.
class EngineExportTest : public EngineTest {};

TEST_F(EngineExportTest, UsesStoredSpeakersAndTheOutputLanguage) {
  auto config = offline_config();
  // Set before start() receives the config, because export_recording takes no language and has to
  // find it in the engine's settings.
  config.output_lang = "de";
  start(config);
  auto& store = *engine_->store();
  const auto rec = add_recording(store, "mic", "Call", std::nullopt, std::nullopt);
  const auto profile = store.create_voice_profile("Maria");
  for (std::int64_t idx : {0, 1}) {
    zc_store::voices::SpeakerRow row;
    row.session_id = rec.id;
    row.idx = idx;
    row.model = "m";
    // Only index 0 is linked to the voice profile, so its label is the profile's name, Maria.
    // Index 1 has neither profile nor name and gets the German label with its index, "Sprecher 1".
    if (idx == 0) row.profile_id = profile;
    store.save_speaker(row);
  }
  store.insert_transcript(export_event("a", rec.id, 0, 1000, "Hallo.", 0), "live");
  store.insert_transcript(export_event("b", rec.id, 1000, 2000, "Guten Tag.", 1), "live");
  // Unlike export_from_store, this call is given no speakers; they come from the rows saved above.
  EXPECT_EQ(engine_->export_recording(rec.id, 1).bytes,
            "1\n00:00:00,000 --> 00:00:01,000\nMaria: Hallo.\n\n"
            "2\n00:00:01,000 --> 00:00:02,000\nSprecher 1: Guten Tag.\n\n");
}

}  // namespace
}  // namespace zc_engine::testing
