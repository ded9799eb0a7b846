// The recording content routes over a real engine, driven with curl.
#include <gtest/gtest.h>

#include <cmath>

#include "route_client.hpp"
#include "zc_engine/session/handle.hpp"

namespace zc_local_api::testing {
namespace {

using zc_engine::testing::eventually;

class ContentRoutes : public RouteTest {
 protected:
  void SetUp() override { start_api(); }
};

TEST_F(ContentRoutes, ReadsOfAnUnknownRecordingAreEmpty) {
  // Lists of an unknown recording are empty with status 200, and its report is null. Writing is
  // stricter: a marker for it gets 404, and the store is checked to hold nothing afterwards.
  for (const std::string part : {"transcript", "insights", "markers"}) {
    const auto answer = get("/v1/sessions/ghost/" + part);
    EXPECT_EQ(answer.status, 200) << part;
    EXPECT_EQ(answer.body, "[]") << part;
  }
  EXPECT_EQ(get("/v1/sessions/ghost/report").body, "null");
  const auto marker = call("POST", "/v1/sessions/ghost/markers", R"({"label":"x"})");
  EXPECT_EQ(marker.status, 404);
  EXPECT_EQ(marker.body, R"({"error":"no session ghost"})");
  EXPECT_TRUE(engine_->store()->markers("ghost").empty());
}

TEST_F(ContentRoutes, TranscriptIsSortedByKeyAndMarkersTakeAnOptionalBody) {
  const auto id = finished_recording({"first line", "second line"});
  const auto transcript = get("/v1/sessions/" + id + "/transcript");
  ASSERT_EQ(json_of(transcript).size(), 2u);
  // The object's members come in alphabetical order, with end_ms before engine, and the earliest
  // line comes first.
  EXPECT_TRUE(transcript.body.starts_with(R"([{"end_ms":1000,"engine":"test")")) << transcript.body;
  // Every optional member set or absent, texts that need escaping: the answer is the value
  // form's text.
  zc_core::TranscriptEvent full;
  full.id = id + "-full";
  full.session_id = id;
  full.start_ms = 5000;
  full.end_ms = 6000;
  full.media_start_ms = 4900;
  full.state = "final";
  full.text = "quote \" tab \t caf\u00e9 \u2603";
  full.lang = "fr";
  full.engine = "test";
  full.speaker = 2;
  engine_->store()->insert_transcript(full, "live");
  const auto all = get("/v1/sessions/" + id + "/transcript");
  EXPECT_EQ(all.body, zc_core::json::dump_compact(zc_core::json::to_value(engine_->transcript(id))));
  EXPECT_EQ(get("/v1/sessions/ghost/transcript").body, "[]");

  // An empty type sends no Content-Type. The label is the one expected in the store and is looked
  // at for status 200 alone.
  struct Case {
    std::optional<std::string> body;
    std::optional<std::string> type;
    int status;
    std::optional<std::string> label;
  };
  // Without a content type the body is not read, so even broken text makes a marker with no label.
  // With JSON declared, an object gives its label and an array its element by position; an empty
  // body is then an error, and another type is refused with 415.
  const std::vector<Case> cases{
      {std::string("not json at all"), std::nullopt, 200, std::nullopt},
      {std::string(R"({"label":"Decision"})"), "application/json", 200, "Decision"},
      {std::string(R"(["Array"])"), "application/json", 200, "Array"},
      {std::string(R"({"label":"x"})"), "text/plain", 415, std::nullopt},
      {std::string(""), "application/json", 400, std::nullopt},
  };
  std::size_t stored = 0;
  for (const auto& c : cases) {
    const auto answer = call("POST", "/v1/sessions/" + id + "/markers", c.body, c.type);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // Refused requests do not raise the count, so the size check of a later success, or the one
    // after the loop, would show a marker stored by mistake.
    if (c.status != 200) continue;
    ++stored;
    const auto markers = engine_->store()->markers(id);
    ASSERT_EQ(markers.size(), stored);
    // Looked up by the id in the answer, as the position of the new marker in the store's list is
    // not assumed.
    const auto it = std::find_if(markers.begin(), markers.end(),
                                 [&](const auto& m) { return m.id == json_of(answer)["id"]; });
    ASSERT_NE(it, markers.end());
    EXPECT_EQ(it->label, c.label);
  }
  EXPECT_EQ(json_of(get("/v1/sessions/" + id + "/markers")).size(), stored);
}

TEST_F(ContentRoutes, ExportFormatsAndTheirHeaders) {
  const auto id = finished_recording({"Exported words."});
  // The index is the number export_recording() takes for the format, so the route's body can be
  // compared with the engine's own bytes. No format and both spellings of Markdown are index 0.
  struct Case {
    std::string query;
    std::string type;
    std::string extension;
    int index;
  };
  const std::vector<Case> cases{{"", "text/markdown; charset=utf-8", "md", 0},
                                {"?format=md", "text/markdown; charset=utf-8", "md", 0},
                                {"?format=markdown", "text/markdown; charset=utf-8", "md", 0},
                                {"?format=srt", "application/x-subrip", "srt", 1},
                                {"?format=vtt", "text/vtt", "vtt", 2},
                                {"?format=json", "application/json", "json", 3}};
  for (const auto& c : cases) {
    const auto answer = get("/v1/sessions/" + id + "/export" + c.query);
    ASSERT_EQ(answer.status, 200) << c.query;
    EXPECT_EQ(answer.header("Content-Type"), c.type);
    EXPECT_EQ(answer.header("Content-Disposition"),
              "attachment; filename=\"harkwell-" + id + "." + c.extension + "\"");
    EXPECT_EQ(answer.body, engine_->export_recording(id, c.index).bytes);
  }
  // Format names are case-sensitive: capitals give an error and not the Markdown default.
  const auto capital = get("/v1/sessions/" + id + "/export?format=MD");
  EXPECT_EQ(capital.status, 400);
  EXPECT_EQ(capital.body, R"({"error":"unknown format MD"})");
  EXPECT_EQ(get("/v1/sessions/ghost/export?format=srt").status, 404);
}

TEST_F(ContentRoutes, AudioIsTheArchiveAsWav) {
  // Stopped without a sample pushed, so the recording exists but has no audio. That is a 400 with
  // a reason, while an unknown id further down is a 404.
  const auto waiting = record(spec({16000, 16}, true))->id();
  stop(waiting);
  const auto silent = get("/v1/sessions/" + waiting + "/audio");
  EXPECT_EQ(silent.status, 400);
  EXPECT_EQ(silent.body, R"({"error":"no audio detected"})");

  auto handle = record(spec({16000, 16}));
  const auto id = handle->id();
  // Two seconds at 16 kHz. Steps of 0.1 radian make a tone of about 255 Hz, at a quarter of full
  // scale.
  std::vector<float> tone(16000 * 2);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.25f * std::sin(i * 0.1f);
  handle->push_audio(tone);
  stop(id);
  const auto answer = get("/v1/sessions/" + id + "/audio");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.header("Content-Type"), "audio/wav");
  EXPECT_EQ(answer.header("Content-Disposition"), "attachment; filename=\"harkwell-" + id + ".wav\"");
  const auto wav = engine_->audio_wav(id);
  EXPECT_EQ(answer.body, std::string(wav.begin(), wav.end()));
  EXPECT_EQ(get("/v1/sessions/ghost/audio").status, 404);

  // Nine hours of 48 kHz 24-bit audio indexed (4.67 GB as WAV), files that do not exist: the
  // engine's refusal comes before anything is read, and answers 400.
  const auto long_one = new_recording_row({48000, 24}, "mic");
  // 540 segments of one minute. At 3 bytes a sample, 9 x 3600 x 48000 x 3 = 4,665,600,000 bytes,
  // above the 4,294,967,296 of 4 GiB; eight hours would come to 4,147,200,000 and still fit.
  for (int i = 0; i < 9 * 60; ++i) {
    engine_->store()->add_segment(long_one, i, i * 60000LL, (i + 1) * 60000LL,
                                  "/nonexistent/" + std::to_string(i) + ".flac", 1, "00");
  }
  engine_->store()->set_status(long_one, "stopped", std::nullopt);
  const auto too_long = get("/v1/sessions/" + long_one + "/audio");
  EXPECT_EQ(too_long.status, 400);
  // The raw string needs the delimiter x because the message itself contains a parenthesis
  // followed by a quote, which would end a plain one.
  EXPECT_EQ(too_long.body,
            R"x({"error":"This selection is too long for a WAV file (over 4 GiB)"})x");
}

TEST_F(ContentRoutes, MissedClampsItsMinutes) {
  const auto id = finished_recording({"one"});
  // Numbers are clamped to 1 to 120, negative ones included, and a missing parameter means 5. Text
  // that is no number is not replaced by the default but refused with 400.
  const std::vector<std::pair<std::string, int>> cases{
      {"?minutes=0", 1}, {"?minutes=-3", 1}, {"?minutes=500", 120}, {"", 5}, {"?minutes=7", 7}};
  for (const auto& [query, minutes] : cases) {
    const auto answer = get("/v1/sessions/" + id + "/missed" + query);
    ASSERT_EQ(answer.status, 200) << query << answer.body;
    EXPECT_EQ(json_of(answer)["minutes"], minutes) << query;
    EXPECT_EQ(json_of(answer)["source"], "insights");
  }
  const auto text = get("/v1/sessions/" + id + "/missed?minutes=x");
  EXPECT_EQ(text.status, 400);
  EXPECT_TRUE(text.body.starts_with("Failed to deserialize query string"));
}

TEST_F(ContentRoutes, SearchReadsItsQueryAndTakesPercentLiterally) {
  const auto a = finished_recording({"we are 100% sure", "nothing here"});
  const auto b = finished_recording({"100 percent maybe"});
  EXPECT_EQ(get("/v1/search").status, 400);
  EXPECT_TRUE(get("/v1/search").body.starts_with("Failed to deserialize query string"));
  // Each plus sign decodes to a space, and a blank query finds nothing with status 200, whereas a
  // missing q is a 400.
  EXPECT_EQ(get("/v1/search?q=+++").body, "[]");
  // %25 decodes to a percent sign, so the search is for "0%" as written and finds "100% sure".
  // Taken as an SQL wildcard it would also match "100 percent maybe" and return two rows.
  const auto percent = json_of(get("/v1/search?q=0%25"));
  ASSERT_EQ(percent.size(), 1u);
  EXPECT_EQ(percent[0]["session_id"], a);
  const auto phrase = json_of(get("/v1/search?q=100"));
  EXPECT_EQ(phrase.size(), 2u);
  // Both recordings contain "100", so the single result shows that the session parameter narrows
  // the search.
  const auto narrowed = json_of(get("/v1/search?q=100&session=" + b));
  ASSERT_EQ(narrowed.size(), 1u);
  EXPECT_EQ(narrowed[0]["text"], "100 percent maybe");
  EXPECT_EQ(get("/v1/search?q=a&q=b").status, 400);
}

}  // namespace
}  // namespace zc_local_api::testing
