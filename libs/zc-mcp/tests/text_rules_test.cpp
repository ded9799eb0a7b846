// Time labels, display names, speaker labels, argument reading, date bounds and report excerpts.
#include <gtest/gtest.h>

#include "zc_mcp/arguments.hpp"
#include "zc_mcp/catalogue.hpp"
#include "zc_mcp/labels.hpp"
#include "zc_mcp/queries.hpp"
#include "zc_mcp/unicode.hpp"

namespace zc_mcp {
namespace {

// Calls free functions on literal values and compares the results, with no store or request, so
// the tests need no set-up and no order. Arguments that are missing, of the wrong type or
// malformed are expected to read as absent and not to raise an error. Text that goes out is
// measured in characters and not bytes, so a cut may not split a UTF-8 sequence. The last test
// compares parts of the serialised tool and resource lists literally, so a change of wording or
// key order there fails here. The constant is one character but three bytes.
const std::string kEllipsis = "\xE2\x80\xA6";

TEST(Labels, TimeLabels) {
  // Milliseconds are cut off, not rounded: 59,999 stays at 00:59. Hours appear from 3,600,000 on
  // and are not padded, so 3,725,000 gives 1:02:05. Negative times count as zero, down to
  // INT64_MIN, which has no positive counterpart in 64 bits.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "00:00"},
      {59'999, "00:59"},
      {75'000, "01:15"},
      {3'599'999, "59:59"},
      {3'600'000, "1:00:00"},
      {3'725'000, "1:02:05"},
      {36'000'000, "10:00:00"},
      {-5, "00:00"},
      {INT64_MIN, "00:00"},
  };
  for (const auto& [ms, label] : cases) EXPECT_EQ(fmt_ts(ms), label) << ms;
}

TEST(Labels, SpeakerAndDisplayNames) {
  const SpeakerNames names{{1, "Anna"}};
  // No index means no label at all, which differs from an index without a name.
  EXPECT_EQ(speaker_label(names, std::nullopt), std::nullopt);
  EXPECT_EQ(speaker_label(names, 1), "Anna");
  EXPECT_EQ(speaker_label(names, 0), "Speaker 1");
  // Labels show the index plus one. For the largest index that sum does not fit a signed 64-bit
  // integer, so it may not be computed as one.
  EXPECT_EQ(speaker_label(names, INT64_MAX), "Speaker 9223372036854775808");

  zc_store::SessionRow row;
  row.title = " Title ";
  EXPECT_EQ(recording_display_name(row), " Title ") << "the title is kept untrimmed";
  row.name = "\xE3\x80\x80 Named \n";  // ideographic space
  EXPECT_EQ(recording_display_name(row), "Named");
  // A name that is blank after trimming counts as absent, and the title takes over.
  row.name = " \t ";
  EXPECT_EQ(recording_display_name(row), " Title ");
}

TEST(Unicode, TrimLowerAndValidate) {
  // The no-break space, two bytes in UTF-8, is trimmed like ASCII white space.
  EXPECT_EQ(trim_ws("\xC2\xA0 x y\r\n"), "x y");
  EXPECT_EQ(to_lower("ÄÖÜ ZOOM"), "äöü zoom");
  EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87")
      << "capital I with dot above lower-cases to two characters";
  EXPECT_TRUE(is_valid_utf8("plain \xE4\xB8\xAD"));
  // In turn: a byte that never occurs in UTF-8, an overlong form, a surrogate, a sequence cut
  // short, and a code point above U+10FFFF.
  for (const char* bad : {"\xff", "\xC0\xAF", "\xED\xA0\x80", "\xE4\xB8", "\xF4\x90\x80\x80"})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}

TEST(Arguments, LenientReading) {
  const Json args = Json::parse(R"({
    "t": "  hi  ", "blank": " \t", "num_text": "10", "n": 7, "neg": -3, "frac": 2.5,
    "big": 18446744073709551615, "flag": true, "flag_text": "false", "lower": " ZOOM Ä "
  })");
  EXPECT_EQ(arg_text(args, "t"), "hi");
  EXPECT_EQ(arg_text(args, "blank"), std::nullopt);
  EXPECT_EQ(arg_text(args, "n"), std::nullopt);
  EXPECT_EQ(arg_lower(args, "lower"), "zoom ä");
  EXPECT_EQ(arg_count(args, "n"), 7u);
  EXPECT_EQ(arg_count(args, "neg"), std::nullopt);
  EXPECT_EQ(arg_count(args, "frac"), std::nullopt);
  // Numbers written as text are not converted, just as a number is not accepted as text above.
  EXPECT_EQ(arg_count(args, "num_text"), std::nullopt);
  // The largest unsigned 64-bit value is a valid count, but too large for the signed milliseconds
  // checked below.
  EXPECT_EQ(arg_count(args, "big"), UINT64_MAX);
  EXPECT_EQ(arg_ms(args, "neg"), -3);
  EXPECT_EQ(arg_ms(args, "big"), std::nullopt);
  EXPECT_EQ(arg_bool(args, "flag"), true);
  EXPECT_EQ(arg_bool(args, "flag_text"), std::nullopt);
  // Arguments that are not an object have no keys, even if an array contains the wanted word.
  EXPECT_EQ(arg_text(Json::array({"t"}), "t"), std::nullopt);
  // An explicit 0 is raised to 1 and does not select the default; only an absent value does.
  EXPECT_EQ(bounded_limit(0, 20, 100), 1u);
  EXPECT_EQ(bounded_limit(1000, 20, 100), 100u);
  EXPECT_EQ(bounded_limit(std::nullopt, 20, 100), 20u);
}

TEST(Arguments, DateBounds) {
  // A bare date as the upper bound covers that day up to and including 23:59:59.999.
  const auto day = DateRange::read(Json{{"from", "2025-03-07"}, {"to", "2025-03-07"}});
  EXPECT_TRUE(day.contains("2025-03-07T00:00:00.000Z"));
  EXPECT_TRUE(day.contains("2025-03-07T23:59:59.999Z"));
  EXPECT_FALSE(day.contains("2025-03-07T23:59:59.9991Z")) << "nanosecond precision";
  EXPECT_FALSE(day.contains("2025-03-08T00:00:00Z"));
  EXPECT_FALSE(day.contains("2025-03-06T23:59:59.999Z"));
  EXPECT_FALSE(day.contains("not a date"));

  // Bounds are compared as instants, not as text: 10:00 at +02:00 is 08:00 UTC.
  const auto offset = DateRange::read(Json{{"from", "2025-03-07T10:00:00+02:00"}});
  EXPECT_TRUE(offset.contains("2025-03-07T08:00:00Z"));
  EXPECT_FALSE(offset.contains("2025-03-07T07:59:59.999Z"));

  // Bounds that cannot be read, including a day that does not exist, are dropped, and the range is
  // left without limits.
  EXPECT_TRUE(DateRange::read(Json{{"from", "yesterday"}, {"to", "2025-02-30"}}).empty());
  EXPECT_EQ(parse_rfc3339("2025-03-07T08:00:00Z"), parse_rfc3339("2025-03-07t10:00:00.000+02:00"));
  for (const char* bad : {"2025-03-07T08:00:00", "2025-03-07", "2025-13-01T00:00:00Z",
                          "2025-03-07T08:00Z", "2025-03-07T08:00:00.Z", "2025-03-07T08:00:00Z "})
    EXPECT_EQ(parse_rfc3339(bad), std::nullopt) << bad;
}

TEST(Excerpt, WindowAroundTheMatch) {
  // The repeating alphabet makes a shifted window visible, and it never contains "qqq", so the
  // inserted capitals are the only match.
  auto numbered = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
    return s;
  };
  // Match near the start of a short body: the whole body, trimmed, no ellipsis.
  std::string body100 = "  " + numbered(96) + "  ";
  body100.replace(10, 3, "XYZ");
  EXPECT_EQ(excerpt_around(body100, "xyz", 180), body100.substr(2, 96));

  // A 1000-character body with the match at 500: characters 410..589 between ellipses.
  std::string body = numbered(1000);
  body.replace(500, 3, "QQQ");
  // Half of 180 goes before the match: 500 - 90 = 410, and 410 + 180 = 590 is the first character
  // left out.
  EXPECT_EQ(excerpt_around(body, "qqq", 180), kEllipsis + body.substr(410, 180) + kEllipsis);

  // Match at 90: start 0, no leading ellipsis; at 91: window from 1.
  std::string at90 = numbered(400);
  at90.replace(90, 3, "QQQ");
  EXPECT_EQ(excerpt_around(at90, "qqq", 180), at90.substr(0, 180) + kEllipsis);
  std::string at91 = numbered(400);
  at91.replace(91, 3, "QQQ");
  EXPECT_EQ(excerpt_around(at91, "qqq", 180), kEllipsis + at91.substr(1, 180) + kEllipsis);

  // No match: the first 180 characters, then an ellipsis.
  EXPECT_EQ(excerpt_around(body, "absent", 180), body.substr(0, 180) + kEllipsis);
  EXPECT_EQ(excerpt_around("", "x", 180), "");

  // A window that starts with spaces is trimmed right after the ellipsis.
  std::string spaced = numbered(300);
  spaced.replace(105, 5, "     ");
  spaced.replace(195, 3, "QQQ");
  // The match at 195 puts the window at 105 to 284. Its five leading spaces are dropped and not
  // replaced at the end, which leaves 175 characters from 110 on.
  EXPECT_EQ(excerpt_around(spaced, "qqq", 180), kEllipsis + spaced.substr(110, 175) + kEllipsis);

  // Characters whose lower case is longer before the match never break the cut.
  std::string dotted;
  for (int i = 0; i < 120; ++i) dotted += "\xC4\xB0";  // U+0130
  dotted += " needle here";
  // Each U+0130 lower-cases to two characters, so "needle" is at 121 in the original but at 241 in
  // the lowered text. A window from 241 - 90 = 151 would start past the end of the 132 characters,
  // so the position must be mapped back.
  const auto cut = excerpt_around(dotted, "NEEDLE", 180);
  EXPECT_TRUE(is_valid_utf8(cut));
  EXPECT_NE(cut.find("needle"), std::string::npos);
  EXPECT_EQ(cut.rfind(kEllipsis, 0), 0u);
}

TEST(Catalogue, WireShapeOfTheLists) {
  const Json tools = tool_definitions();
  ASSERT_EQ(tools.size(), 6u);
  const char* names[] = {"list_recordings", "search_transcripts", "get_recording_summary",
                         "get_transcript",  "list_speakers",      "list_context_projects"};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(tools[i]["name"], names[i]);
  EXPECT_EQ(
      tools[0].dump().rfind(
          R"({"annotations":{"destructiveHint":false,"idempotentHint":true,"readOnlyHint":true},"description":)",
          0),
      0u);
  EXPECT_FALSE(tools[0]["inputSchema"].contains("required"));
  EXPECT_NE(tools[1]["inputSchema"].dump().find(R"(},"required":["query"],"type":"object"})"),
            std::string::npos);
  EXPECT_EQ(
      tools[1]["inputSchema"]["properties"]["include_reports"].dump(),
      R"({"default":true,"description":"Also search reports and insights","type":"boolean"})");
  EXPECT_EQ(tools[0]["inputSchema"]["properties"]["kind"].dump(),
            R"({"enum":["mac_app","chromium_tab","mic"],"type":"string"})");
  // Tools without arguments still publish an object schema with empty properties.
  for (std::size_t i : {4u, 5u})
    EXPECT_EQ(tools[i]["inputSchema"].dump(), R"({"properties":{},"type":"object"})");
  EXPECT_EQ(resource_definitions()[0]["uri"], "harkwell://recordings/recent");
  EXPECT_EQ(resource_templates()[1]["uriTemplate"], "harkwell://recordings/{id}/transcript");
}

}  // namespace
}  // namespace zc_mcp
