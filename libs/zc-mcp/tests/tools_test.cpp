// The six tools over the fixture store, as an assistant calls them through "tools/call".
#include <algorithm>

#include "mcp_test_support.hpp"

namespace zc_mcp::testing {
namespace {

// Calls the tools by name over the fixture's recordings and compares the JSON they answer with.
// ok() is for calls that must succeed; call_tool() is used directly where the reply itself
// matters. Failures come in two forms: bad arguments or an unknown tool give a protocol error with
// code -32602, while a missing or hidden recording gives an ordinary reply marked as an error,
// with the reason as its text. Recordings are expected newest first, in the order late, browser,
// weekly, secret, quiet, and an excluded project takes its recordings out of lists, searches and
// direct reads.
class ToolsTest : public FixtureTest {
 protected:
  // Keeps the order of the answer, so the comparisons check sorting as well as filtering.
  static std::vector<std::string> recording_ids(const Json& answer) {
    std::vector<std::string> out;
    for (const auto& r : answer["recordings"]) out.push_back(r["id"].get<std::string>());
    return out;
  }
  // Uses EXPECT and not ASSERT, because a fatal GoogleTest assertion can stand only in a function
  // that returns void. The raw reply is printed to show why a call failed.
  static Json ok(const std::string& name, const Json& args = Json::object()) {
    const auto reply = call_tool(dir(), name, args);
    EXPECT_FALSE(reply.is_rpc_error()) << reply.raw.dump();
    EXPECT_FALSE(reply.is_error()) << reply.raw.dump();
    return reply.value();
  }
};

TEST_F(ToolsTest, ListRecordingsDefaultPageAndEntries) {
  const auto& id = ids();
  const Json answer = ok("list_recordings");
  EXPECT_EQ(recording_ids(answer),
            (std::vector<std::string>{id.late, id.browser, id.weekly, id.secret, id.quiet}));
  // total counts the recordings that pass the filters, whatever the page holds. The three values
  // after it are the defaults for a call without arguments.
  EXPECT_EQ(answer["total"], 5);
  EXPECT_EQ(answer["limit"], 20);
  EXPECT_EQ(answer["offset"], 0);
  EXPECT_EQ(answer["has_more"], false);
  const Json& weekly = answer["recordings"][2];
  // The dump pins every key, including the null url. The display name and the original title are
  // separate fields. The recording has three speaker rows, two of them named Anna, and the list
  // gives each name once.
  EXPECT_EQ(weekly.dump(), Json({{"duration_ms", 3'600'000},
                                 {"ended_at", "2025-03-07T01:00:00.000Z"},
                                 {"has_report", true},
                                 {"id", id.weekly},
                                 {"kind", "mic"},
                                 {"name", "Team sync"},
                                 {"project_ids", {kProjectAlpha}},
                                 {"speakers", {"Anna", "Speaker 2"}},
                                 {"started_at", "2025-03-07T00:00:00.000Z"},
                                 {"status", "stopped"},
                                 {"title", "Weekly zoom call"},
                                 {"url", nullptr}})
                               .dump());
  EXPECT_EQ(answer["recordings"][1]["url"], "https://example.com/roadmap-review");
  EXPECT_EQ(answer["recordings"][1]["status"], "capturing");
  EXPECT_EQ(answer["recordings"][1]["has_report"], false);
  EXPECT_EQ(answer["recordings"][3]["project_ids"], Json({kProjectAlpha, kProjectSecret}));
  EXPECT_EQ(answer["recordings"][4]["name"], "Quiet room")
      << "a blank name falls back to the title";
  // The tool's text is the pretty form: two-space indentation, keys in order.
  EXPECT_EQ(call_tool(dir(), "list_recordings")
                .text()
                .rfind("{\n  \"has_more\": false,\n  \"limit\": 20,", 0),
            0u);
}

TEST_F(ToolsTest, ListRecordingsPaging) {
  const auto& id = ids();
  struct Case {
    Json args;
    std::vector<std::string> ids;
    bool has_more;
    std::uint64_t limit;
  };
  // A limit of 0 becomes 1 and 1000 becomes 100. The text "2" and the negative offset are ignored,
  // so the defaults of 20 and 0 apply. Offset 4 with limit 2 returns the single last recording and
  // has no more. An offset at or past the end gives an empty page, not an error; the largest
  // unsigned value checks that adding the limit to it does not wrap round to the start.
  const Case cases[] = {
      {{{"limit", 1}, {"offset", 1}}, {id.browser}, true, 1},
      {{{"limit", 0}}, {id.late}, true, 1},
      {{{"limit", 1000}}, {id.late, id.browser, id.weekly, id.secret, id.quiet}, false, 100},
      {{{"limit", "2"}, {"offset", -1}},
       {id.late, id.browser, id.weekly, id.secret, id.quiet},
       false,
       20},
      {{{"limit", 2}, {"offset", 4}}, {id.quiet}, false, 2},
      {{{"offset", 5}}, {}, false, 20},
      {{{"offset", 18446744073709551615ull}}, {}, false, 20},
  };
  for (const auto& c : cases) {
    const Json answer = ok("list_recordings", c.args);
    EXPECT_EQ(recording_ids(answer), c.ids) << c.args.dump();
    EXPECT_EQ(answer["has_more"], c.has_more) << c.args.dump();
    // The answer reports the limit that was applied, not the one that was asked for.
    EXPECT_EQ(answer["limit"], c.limit) << c.args.dump();
    // Paging does not touch the total, even when the page is empty.
    EXPECT_EQ(answer["total"], 5) << c.args.dump();
  }
}

TEST_F(ToolsTest, ListRecordingsFilters) {
  const auto& id = ids();
  // Kind and project id are compared exactly, so "MIC" and "PROJ-ALPHA" find nothing, though
  // spaces around a kind are trimmed. Query and speaker ignore case. The query looks at the title
  // ("zoom"), the display name ("team") and the url ("roadmap-review"), and a blank one does not
  // filter. A voice without a name is found by its label, "speaker 2".
  const std::pair<Json, std::vector<std::string>> cases[] = {
      {{{"kind", "MIC"}}, {}},
      {{{"kind", " mic "}}, {id.weekly, id.secret, id.quiet}},
      {{{"query", "ZOOM"}}, {id.weekly}},
      {{{"query", "team"}}, {id.weekly}},
      {{{"query", "roadmap-review"}}, {id.browser}},
      {{{"query", "   "}}, {id.late, id.browser, id.weekly, id.secret, id.quiet}},
      {{{"speaker", "ANNA"}}, {id.weekly, id.secret}},
      {{{"speaker", "speaker 2"}}, {id.weekly}},
      {{{"project_id", kProjectAlpha}}, {id.weekly, id.secret}},
      {{{"project_id", "PROJ-ALPHA"}}, {}},
      {{{"from", "2025-03-07"}, {"to", "2025-03-07"}}, {id.browser, id.weekly}},
      {{{"from", "2025-03-07T10:00:00+02:00"}}, {id.late, id.browser}},
      {{{"to", "2025-03-06T10:00:00Z"}}, {id.secret, id.quiet}},
      {{{"from", "yesterday"}}, {id.late, id.browser, id.weekly, id.secret, id.quiet}},
      {{{"kind", "mic"}, {"speaker", "anna"}, {"from", "2025-03-07"}}, {id.weekly}},
  };
  // In the date cases, March 7 holds both the recording that starts at 00:00:00.000 and the one at
  // 23:59:59.999. From 10:00 at +02:00, which is 08:00 UTC, the weekly one falls out. The bound
  // "yesterday" cannot be read and is ignored. Several filters together must all match.
  for (const auto& [args, expected] : cases) {
    const Json answer = ok("list_recordings", args);
    EXPECT_EQ(recording_ids(answer), expected) << args.dump();
    EXPECT_EQ(answer["total"], expected.size()) << args.dump();
  }
}

TEST_F(ToolsTest, ExcludedProjectsHideRecordingsEverywhere) {
  const auto& id = ids();
  // The secret recording uses two projects; either one hides it. Exact comparison only.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {R"(["proj-secret"])", {id.late, id.browser, id.weekly, id.quiet}},
      {R"(["proj-alpha"])", {id.late, id.browser, id.quiet}},
      {R"(["PROJ-SECRET", " proj-secret"])", {id.late, id.browser, id.weekly, id.secret, id.quiet}},
  };
  // Excluding alpha hides two recordings, since weekly uses it as well as secret. In the third
  // list one id has the wrong case and the other a leading space, so nothing is hidden: ids in the
  // config are not trimmed, unlike tool arguments.
  for (const auto& [list, expected] : cases) {
    set_config(std::string(R"({"mcp": {"excluded_project_ids": )") + list + "}}");
    const Json answer = ok("list_recordings");
    EXPECT_EQ(recording_ids(answer), expected) << list;
    // The total leaves out hidden recordings too; otherwise it would give away that they exist.
    EXPECT_EQ(answer["total"], expected.size()) << list;
  }

  set_config(R"({"mcp": {"excluded_project_ids": ["proj-secret"]}})");
  for (const char* tool : {"get_recording_summary", "get_transcript"}) {
    // The id is trimmed before the lookup, and the message shows the trimmed form.
    const auto reply = call_tool(dir(), tool, {{"session_id", " " + id.secret + " "}});
    EXPECT_TRUE(reply.is_error());
    EXPECT_EQ(reply.text(), "Recording not accessible: " + id.secret);
  }
  // Naming a hidden recording is refused openly, whereas a search over all recordings leaves its
  // hits out without a word.
  const auto scoped =
      call_tool(dir(), "search_transcripts", {{"query", "budget"}, {"session_id", id.secret}});
  EXPECT_EQ(scoped.text(), "Recording not accessible: " + id.secret);

  const Json search = ok("search_transcripts", {{"query", "budget"}});
  for (const char* list : {"transcript_hits", "report_hits", "insight_hits"}) {
    // Without this check the loop below would pass on an empty list and prove nothing.
    EXPECT_FALSE(search[list].empty()) << list;
    for (const auto& hit : search[list]) EXPECT_NE(hit["session_id"], id.secret) << list;
  }
  const Json projects = ok("list_context_projects");
  // The excluded project is missing from the project list as well, which leaves two of three.
  ASSERT_EQ(projects["projects"].size(), 2u);
  EXPECT_EQ(projects["projects"][0]["id"], kProjectAlpha);
  EXPECT_EQ(projects["projects"][1]["id"], kProjectBeta);
  // Voice counts are not filtered: Anna still speaks in two recordings.
  EXPECT_EQ(ok("list_speakers")["speakers"][0]["recordings"], 2);
}

TEST_F(ToolsTest, RecordingSummary) {
  const auto& id = ids();
  const Json answer = ok("get_recording_summary", {{"session_id", "  " + id.weekly + "\t"}});
  EXPECT_EQ(answer["recording"]["id"], id.weekly);
  EXPECT_EQ(answer["recording"]["name"], "Team sync");
  // List entries carry has_report; here the report field holds the report itself or null.
  EXPECT_FALSE(answer["recording"].contains("has_report"));
  EXPECT_EQ(answer["recording"]["project_ids"], Json({kProjectAlpha}));
  ASSERT_EQ(answer["insights"].size(), 1u) << "the alert and the retracted question are left out";
  // The timestamp is worked out from start_ms: 15,000 gives 00:15. Evidence has an end time here,
  // which the insight hits of a search leave out.
  EXPECT_EQ(answer["insights"][0].dump(), Json({{"evidence",
                                                 {{{"end_ms", 19'000},
                                                   {"event_id", id.weekly_events[3]},
                                                   {"start_ms", 15'000},
                                                   {"timestamp", "00:15"}}}},
                                                {"key", "decision:1"},
                                                {"kind", "decision"},
                                                {"state", "confirmed"},
                                                {"text", "Approve the Q2 budget"}})
                                              .dump());
  ASSERT_EQ(answer["markers"].size(), 2u);
  EXPECT_EQ(answer["markers"][0]["label"], "Budget");
  EXPECT_EQ(answer["markers"][0]["timestamp"], "00:05");
  // A marker without a label keeps the key with a null value, so clients can rely on its presence.
  EXPECT_EQ(answer["markers"][1]["label"], nullptr);
  EXPECT_EQ(answer["markers"][1]["timestamp"], "1:02:03");
  EXPECT_EQ(answer["report"]["is_final"], true);
  EXPECT_EQ(answer["report"]["model"], "fixture-model");
  // The sections come back as a JSON object, not as text that the client would have to parse
  // again.
  EXPECT_EQ(answer["report"]["sections"], Json({{"decisions", {"Budget approved"}}}));
  EXPECT_FALSE(answer["report"].contains("context_stale"));
  // Both rows named Anna are kept here, because each has its own index. The recording list merges
  // them into one name.
  EXPECT_EQ(answer["speakers"].dump(),
            R"([{"idx":0,"name":"Anna"},{"idx":1,"name":"Speaker 2"},{"idx":2,"name":"Anna"}])");

  // A recording without a report still has a summary; only that field is null.
  EXPECT_EQ(ok("get_recording_summary", {{"session_id", id.quiet}})["report"], nullptr);
  const auto missing = call_tool(dir(), "get_recording_summary", {{"session_id", " nope "}});
  EXPECT_TRUE(missing.is_error());
  EXPECT_EQ(missing.text(), "Recording not found: nope");
  // An id of the wrong type, no id and a blank id are the same mistake: a protocol error, raised
  // without naming a recording.
  for (const Json& args : {Json{{"session_id", 42}}, Json::object(), Json{{"session_id", "  "}}}) {
    const auto bad = call_tool(dir(), "get_recording_summary", args);
    ASSERT_TRUE(bad.is_rpc_error());
    EXPECT_EQ(bad.code(), -32602);
    EXPECT_EQ(bad.message(), "Missing required argument: session_id");
  }
}

TEST_F(ToolsTest, TranscriptPagesAndFilters) {
  const auto& id = ids();
  const Json all = ok("get_transcript", {{"session_id", id.weekly}});
  EXPECT_EQ(all["total"], 5);
  EXPECT_EQ(all["session_name"], "Team sync");
  EXPECT_EQ(all["lines"][1].dump(), Json({{"end_ms", 9'000},
                                          {"id", id.weekly_events[1]},
                                          {"lang", "en"},
                                          {"speaker", "Speaker 2"},
                                          {"start_ms", 5'000},
                                          {"text", "The budget review comes next"},
                                          {"timestamp", "00:05"}})
                                        .dump());
  // A line without a speaker has null here and not a made-up label.
  EXPECT_EQ(all["lines"][2]["speaker"], nullptr);

  struct Case {
    Json args;
    std::vector<std::size_t> lines;  // indexes into weekly_events
    std::uint64_t total;
    bool has_more;
  };
  const Case cases[] = {
      {{{"start_ms", 9'000}, {"end_ms", 15'000}}, {1, 2, 3}, 3, false},
      {{{"start_ms", 9'001}}, {2, 3, 4}, 3, false},
      {{{"end_ms", -1}}, {}, 0, false},
      {{{"speaker", "ANN"}}, {0, 3}, 2, false},
      {{{"speaker", "speaker 2"}}, {1, 4}, 2, false},
      {{{"limit", 0}}, {0}, 5, true},
      {{{"limit", 2}, {"offset", 2}}, {2, 3}, 5, true},
      {{{"offset", 10}}, {}, 5, false},
      {{{"start_ms", 1.5}, {"limit", "1"}}, {0, 1, 2, 3, 4}, 5, false},
  };
  for (const auto& c : cases) {
    // Copied because the table is const. The recording id is added here, so the table lists only
    // what varies.
    Json args = c.args;
    args["session_id"] = id.weekly;
    const Json answer = ok("get_transcript", args);
    std::vector<std::string> expected;
    // Turns line numbers into event ids in the expected order, so a wrong order fails as well as a
    // wrong set.
    for (auto i : c.lines) expected.push_back(id.weekly_events[i]);
    std::vector<std::string> got;
    for (const auto& line : answer["lines"]) got.push_back(line["id"].get<std::string>());
    EXPECT_EQ(got, expected) << c.args.dump();
    // Filters reduce the total but paging does not: speaker "ANN" gives 2, while offset 10 still
    // gives 5 with no lines.
    EXPECT_EQ(answer["total"], c.total) << c.args.dump();
    EXPECT_EQ(answer["has_more"], c.has_more) << c.args.dump();
  }
  // Transcript pages are capped at 500 lines, against 100 for the recording list.
  EXPECT_EQ(ok("get_transcript", {{"session_id", id.weekly}, {"limit", 10'000}})["limit"], 500);
  const auto missing = call_tool(dir(), "get_transcript", {{"session_id", "nope"}});
  EXPECT_EQ(missing.text(), "Recording not found: nope");
}

TEST_F(ToolsTest, SearchAcrossTranscriptsReportsAndInsights) {
  const auto& id = ids();
  const Json answer = ok("search_transcripts", {{"query", "  budget  "}});
  // The answer repeats the query as it was searched, without the spaces around it.
  EXPECT_EQ(answer["query"], "budget");
  const auto& hits = answer["transcript_hits"];
  ASSERT_EQ(hits.size(), 5u) << "current final lines only: no partial, no superseded revision";
  // Compares neighbours, so no fixed order of the recording ids has to be assumed. The strict
  // comparison also fails if one hit is returned twice.
  for (std::size_t i = 1; i < hits.size(); ++i) {
    const auto a = std::make_pair(hits[i - 1]["session_id"].get<std::string>(),
                                  hits[i - 1]["start_ms"].get<std::int64_t>());
    const auto b = std::make_pair(hits[i]["session_id"].get<std::string>(),
                                  hits[i]["start_ms"].get<std::int64_t>());
    EXPECT_LT(a, b) << "ordered by recording id, then start";
  }
  // Searched by event id, because the hit's position depends on how the recording ids sort.
  const auto weekly_hit = std::find_if(hits.begin(), hits.end(), [&](const Json& h) {
    return h["event_id"] == id.weekly_events[1];
  });
  ASSERT_NE(weekly_hit, hits.end());
  // Without context_lines a hit brings one line on each side, although three lines follow this one
  // in the recording. Context entries name their speaker, or null, and carry no end time.
  EXPECT_EQ(weekly_hit->dump(), Json({{"context_after",
                                       {{{"event_id", id.weekly_events[2]},
                                         {"speaker", nullptr},
                                         {"start_ms", 10'000},
                                         {"text", "Kubernetes migration is on track"},
                                         {"timestamp", "00:10"}}}},
                                      {"context_before",
                                       {{{"event_id", id.weekly_events[0]},
                                         {"speaker", "Anna"},
                                         {"start_ms", 0},
                                         {"text", "Welcome everyone to the weekly sync"},
                                         {"timestamp", "00:00"}}}},
                                      {"end_ms", 9'000},
                                      {"event_id", id.weekly_events[1]},
                                      {"kind", "mic"},
                                      {"session_id", id.weekly},
                                      {"session_name", "Team sync"},
                                      {"speaker", "Speaker 2"},
                                      {"start_ms", 5'000},
                                      {"started_at", "2025-03-07T00:00:00.000Z"},
                                      {"text", "The budget review comes next"},
                                      {"timestamp", "00:05"}})
                                    .dump());

  ASSERT_EQ(answer["report_hits"].size(), 2u);
  // The body spells the word in capitals, so this also checks that case is ignored. It is short
  // enough to come back whole, without ellipses.
  EXPECT_EQ(
      answer["report_hits"][0].dump(),
      Json({{"session_id", id.weekly},
            {"session_name", "Team sync"},
            {"snippet",
             "# Weekly sync\n\nThe team agreed on the BUDGET for Q2 and reviewed the migration."},
            {"started_at", "2025-03-07T00:00:00.000Z"}})
          .dump());
  EXPECT_EQ(answer["report_hits"][1]["session_id"], id.secret) << "newest recording first";
  ASSERT_EQ(answer["insight_hits"].size(), 2u) << "no alert, no retracted question";
  // The insight id is not known to the test, so it is taken from the answer itself. The comparison
  // still pins the set of keys and the other values.
  EXPECT_EQ(
      answer["insight_hits"][0].dump(),
      Json({{"evidence",
             {{{"event_id", id.weekly_events[3]}, {"start_ms", 15'000}, {"timestamp", "00:15"}}}},
            {"insight_id", answer["insight_hits"][0]["insight_id"]},
            {"kind", "decision"},
            {"session_id", id.weekly},
            {"session_name", "Team sync"},
            {"text", "Approve the Q2 budget"}})
          .dump());
}

TEST_F(ToolsTest, SearchOptions) {
  const auto& id = ids();
  // Context at the edges of a transcript.
  const Json first = ok("search_transcripts", {{"query", "Welcome"}, {"context_lines", 2}});
  ASSERT_EQ(first["transcript_hits"].size(), 1u);
  EXPECT_TRUE(first["transcript_hits"][0]["context_before"].empty());
  EXPECT_EQ(first["transcript_hits"][0]["context_after"].size(), 2u);
  const Json last = ok("search_transcripts", {{"query", "Thanks"}, {"context_lines", 99}});
  // The match is the last of five lines, so only four can come before it, although the bound would
  // allow five.
  EXPECT_EQ(last["transcript_hits"][0]["context_before"].size(), 4u)
      << "bounded to 5, then to the start";
  EXPECT_TRUE(last["transcript_hits"][0]["context_after"].empty());

  // With no context lines and no speaker filter, hits carry no speaker label. The next call shows
  // that a filter brings the label back, still without context.
  const Json bare = ok("search_transcripts", {{"query", "budget"}, {"context_lines", 0}});
  for (const auto& hit : bare["transcript_hits"]) {
    EXPECT_EQ(hit["speaker"], nullptr);
    EXPECT_TRUE(hit["context_before"].empty() && hit["context_after"].empty());
  }
  const Json anna =
      ok("search_transcripts", {{"query", "budget"}, {"context_lines", 0}, {"speaker", "anna"}});
  ASSERT_EQ(anna["transcript_hits"].size(), 2u);
  for (const auto& hit : anna["transcript_hits"]) {
    EXPECT_EQ(hit["speaker"], "Anna");
    EXPECT_TRUE(hit["context_before"].empty());
  }
  EXPECT_EQ(anna["report_hits"].size(), 2u) << "the speaker filter applies to transcript hits only";

  // The limit applies to each of the three lists on its own, not to their sum.
  const Json one = ok("search_transcripts", {{"query", "budget"}, {"limit", 1}});
  EXPECT_EQ(one["transcript_hits"].size(), 1u);
  EXPECT_EQ(one["report_hits"].size(), 1u);
  EXPECT_EQ(one["insight_hits"].size(), 1u);

  // Switching reports off removes the insights too.
  const Json no_reports =
      ok("search_transcripts", {{"query", "budget"}, {"include_reports", false}});
  EXPECT_TRUE(no_reports["report_hits"].empty() && no_reports["insight_hits"].empty());
  // Only a JSON boolean switches them off. The text "false" is ignored and the default, true,
  // applies.
  const Json text_false =
      ok("search_transcripts", {{"query", "budget"}, {"include_reports", "false"}});
  EXPECT_FALSE(text_false["report_hits"].empty());

  const Json dated =
      ok("search_transcripts", {{"query", "budget"}, {"from", "2025-03-07"}, {"to", "2025-03-07"}});
  for (const char* list : {"transcript_hits", "report_hits", "insight_hits"})
    for (const auto& hit : dated[list])
      EXPECT_TRUE(hit["session_id"] == id.weekly || hit["session_id"] == id.browser) << list;
  // Weekly has two lines with the word, so the third hit is from the browser recording, the only
  // other one that starts on this day.
  EXPECT_EQ(dated["transcript_hits"].size(), 3u);

  const Json project =
      ok("search_transcripts", {{"query", "budget"}, {"project_id", kProjectBeta}});
  ASSERT_EQ(project["transcript_hits"].size(), 1u);
  EXPECT_EQ(project["transcript_hits"][0]["session_id"], id.late);
  EXPECT_EQ(project["transcript_hits"][0]["timestamp"], "1:02:03");

  // An unknown recording id simply matches nothing here, whereas get_transcript reports it as not
  // found and a hidden one is refused.
  const Json nowhere =
      ok("search_transcripts", {{"query", "budget"}, {"session_id", "no-such-recording"}});
  for (const char* list : {"transcript_hits", "report_hits", "insight_hits"})
    EXPECT_TRUE(nowhere[list].empty());

  // A missing, blank or non-text query is a protocol error, not an empty result.
  for (const Json& args : {Json::object(), Json{{"query", "   "}}, Json{{"query", 5}}}) {
    const auto bad = call_tool(dir(), "search_transcripts", args);
    ASSERT_TRUE(bad.is_rpc_error());
    EXPECT_EQ(bad.message(), "Missing required argument: query");
  }
}

TEST_F(ToolsTest, OverLongQueriesAreArgumentErrors) {
  // Characters are counted after trimming, however many bytes each takes.
  std::string most = "  ";
  // Each of these characters takes two bytes, so the query is 2,000 bytes long but exactly at the
  // limit of 1,000 characters. The spaces around it do not count.
  for (int i = 0; i < 1000; ++i) most += "é";
  EXPECT_TRUE(ok("search_transcripts", {{"query", most + " "}})["transcript_hits"].empty());
  // A folder without a store has to give the same error, which shows that the length is checked
  // before the store is needed.
  TempDir no_store;
  // The first query is one character over the limit. The last consists of wildcards, which
  // escaping would make longer still.
  for (const std::string& query :
       {most + "é", std::string(50'000, 'a'), std::string(20'000, '%')}) {
    for (const auto& folder : {dir(), no_store.path()}) {
      const auto reply = call_tool(folder, "search_transcripts", {{"query", query}});
      ASSERT_TRUE(reply.is_rpc_error()) << query.size();
      EXPECT_EQ(reply.code(), -32602);
      EXPECT_EQ(reply.message(), "Query too long: use at most 1000 characters");
    }
  }
}

// Zed has a voice profile but speaks in no recording, and is listed with a count of 0. "Speaker 2"
// has no profile and does not appear.
TEST_F(ToolsTest, SpeakersAndProjects) {
  const Json speakers = ok("list_speakers");
  ASSERT_EQ(speakers["speakers"].size(), 2u);
  const Json& anna = speakers["speakers"][0];
  EXPECT_EQ(anna["name"], "Anna");
  EXPECT_EQ(anna["samples"], 2);
  EXPECT_EQ(anna["recordings"], 2);
  EXPECT_EQ(speakers["speakers"][1]["name"], "Zed");
  EXPECT_EQ(speakers["speakers"][1]["recordings"], 0);

  // This tool takes no arguments, so even a value that is not an object is accepted.
  const Json projects = ok("list_context_projects", "ignored");
  ASSERT_EQ(projects["projects"].size(), 3u);
  EXPECT_EQ(
      projects["projects"][0].dump(),
      R"({"glossary":["Kubernetes"],"id":"proj-alpha","instructions":"Keep it short","name":"Alpha","sections":["Decisions","Actions"]})");
  // Fields a project does not set are present as null, not left out and not given as empty lists.
  EXPECT_EQ(
      projects["projects"][1].dump(),
      R"({"glossary":null,"id":"proj-beta","instructions":null,"name":"Beta","sections":null})");
}

// A wrong tool name is a protocol error, unlike a wrong recording id, which comes back as a tool
// reply marked as an error.
TEST_F(ToolsTest, UnknownToolAfterTheGate) {
  const auto reply = call_tool(dir(), "delete_everything");
  ASSERT_TRUE(reply.is_rpc_error());
  EXPECT_EQ(reply.code(), -32602);
  EXPECT_EQ(reply.message(), "Unknown tool: delete_everything");
}

}  // namespace
}  // namespace zc_mcp::testing
