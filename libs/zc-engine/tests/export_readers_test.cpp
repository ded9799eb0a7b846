// Exports as real readers see them: the Markdown rendered by cmark and the WebVTT and SubRip
// read by ffmpeg show every label and caption of a recording whose words look like markup as
// they were said, each caption under its own time; cmark shows a title that looks like markup
// as it is.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "zc_engine/export/export.hpp"
#include "zc_insight/prompt_text.hpp"
#include "zc_store/store.hpp"
#include "zc_test/temp_dir.hpp"
#include "zc_test/test_audio.hpp"

namespace zc_engine::testing {
namespace {

namespace ex = zc_engine::exports;

bool installed(const std::string& program, const std::string& version_flag) {
  return zc_test::run_program({program, version_flag}) == 0;
}

std::string read_exported(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string replace_each(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The text a browser shows of a piece of HTML: line breaks kept as "\n", tags left out, the
// entities that cmark writes turned back into characters.
std::string visible(std::string html) {
  html = replace_each(std::move(html), "<br />\n", "\n");
  std::string text;
  bool in_tag = false;
  for (const char c : html) {
    if (c == '<') in_tag = true;
    if (!in_tag) text += c;
    if (c == '>') in_tag = false;
  }
  for (const auto& [entity, c] : std::vector<std::pair<std::string, std::string>>{
           {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}})
    text = replace_each(std::move(text), entity, c);
  return text;
}

// SubRip's time of `ms`: "HH:MM:SS,mmm".
std::string srt_time(std::int64_t ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld,%03lld",
                static_cast<long long>(ms / 3600000), static_cast<long long>(ms / 60000 % 60),
                static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms % 1000));
  return buf;
}

// What a caption says: its lines without blank ones.
std::string said(const std::string& text) {
  std::string out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

struct Caption {
  std::int64_t start_ms;
  std::int64_t end_ms;
  std::optional<std::int64_t> speaker;
  std::string text;
};

const std::vector<std::string> kLabels = {"Zoë <Lead> & Co", "_Ann_ *B*", "# 1"};

// Words that a writer inserting them verbatim would hand to the reader as markup.
const std::vector<Caption> kCaptions = {
    {0, 1500, 0, "<b>& bold? & &amp;"},
    {2000, 3000, 1, "First line\n\n  \nSecond line after blank ones"},
    {4000, 5000, 2, "* star\n_ under_\n# hash\n1. one\n> quote\n- dash\n==="},
    {6000, 7000, std::nullopt, "path\\ [link](x) `code` ~~gone~~ | cell"},
    {8000, 9000, 0, "*"},
    {10000, 11000, 1, "_"},
    {12000, 13000, 2, "#"},
};

class ExportReadersTest : public ::testing::Test {
 protected:
  ExportReadersTest() {
    const auto source = store_->create_source({"mic", "Hostile words", {}, {}, {}, {}});
    id_ = store_->begin_context_session(source, "live", 16000, 16, {},
                                        zc_core::context::ContextPhase::initial({}, std::nullopt),
                                        std::nullopt);
    for (std::size_t i = 0; i < kCaptions.size(); ++i) {
      const auto& c = kCaptions[i];
      zc_core::TranscriptEvent e;
      e.id = "ev-" + std::to_string(i);
      e.session_id = id_;
      e.start_ms = c.start_ms;
      e.end_ms = c.end_ms;
      e.revision = 1;
      e.state = "final";
      e.text = c.text;
      e.lang = "en";
      e.engine = "test";
      e.speaker = c.speaker;
      store_->insert_transcript(e, "live");
    }
  }

  std::string exported(int format) {
    std::vector<zc_core::SpeakerView> speakers;
    for (std::size_t i = 0; i < kLabels.size(); ++i) {
      zc_core::SpeakerView v;
      v.idx = static_cast<std::int64_t>(i);
      v.name = kLabels[i];
      speakers.push_back(std::move(v));
    }
    return ex::export_from_store(*store_, id_, format, {speakers, "en"}).bytes;
  }

  zc_test::TempDir dir_;
  std::shared_ptr<zc_store::Store> store_ = zc_store::Store::open((dir_.path() / "zc.db").string());
  std::string id_;
};

TEST_F(ExportReadersTest, CmarkShowsEveryLabelAndCaptionAsSaidUnderItsOwnTime) {
  if (!installed("cmark", "--version")) GTEST_SKIP() << "no cmark";
  write_file(dir_.path() / "x.md", exported(0));
  ASSERT_EQ(
      zc_test::run_program({"cmark", (dir_.path() / "x.md").string()}, dir_.path() / "x.html"), 0);
  const std::string html = read_exported(dir_.path() / "x.html");

  // Every block after the transcript heading is one caption's paragraph.
  const auto heading = html.find("<h2>Transcript</h2>\n");
  ASSERT_NE(heading, std::string::npos) << html;
  std::vector<std::string> shown;
  std::istringstream blocks(html.substr(heading + 20));
  std::string block, line;
  while (std::getline(blocks, line)) {
    block += line + "\n";
    if (!line.ends_with("</p>")) continue;
    EXPECT_TRUE(block.starts_with("<p>")) << block;
    shown.push_back(visible(block.substr(0, block.size() - 1)));
    block.clear();
  }
  EXPECT_EQ(block, "") << "not a paragraph";

  std::vector<std::string> expected;
  for (const auto& c : kCaptions) {
    std::string entry = "[" + zc_insight::fmt_ts(c.start_ms) + "] ";
    if (c.speaker) entry += kLabels[static_cast<std::size_t>(*c.speaker)] + ": ";
    expected.push_back(entry + said(c.text));
  }
  EXPECT_EQ(shown, expected) << html;
}

TEST_F(ExportReadersTest, FfmpegReadsTheCaptionsWithoutTheirVoiceLabels) {
  if (!installed("ffmpeg", "-version")) GTEST_SKIP() << "no ffmpeg";
  const std::string vtt = exported(2);
  // The labels go into the voice tags with only "<" and ">" left out.
  EXPECT_NE(vtt.find("<v Zoë Lead & Co>"), std::string::npos) << vtt;
  EXPECT_NE(vtt.find("<v _Ann_ *B*>"), std::string::npos) << vtt;
  write_file(dir_.path() / "x.vtt", vtt);
  ASSERT_EQ(
      zc_test::run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i",
                            (dir_.path() / "x.vtt").string(), (dir_.path() / "x.srt").string()},
                           dir_.path() / "ffmpeg.out"),
      0);
  const std::string srt = replace_each(read_exported(dir_.path() / "x.srt"), "\r", "");

  // Cues: a number, the times, the text, a blank line.
  struct Cue {
    std::string times;
    std::string text;
    bool operator==(const Cue&) const = default;
  };
  std::vector<Cue> read;
  std::istringstream lines(srt);
  for (std::string number; std::getline(lines, number);) {
    Cue cue;
    std::getline(lines, cue.times);
    for (std::string line; std::getline(lines, line) && !line.empty();)
      cue.text += (cue.text.empty() ? "" : "\n") + line;
    read.push_back(std::move(cue));
  }

  std::vector<Cue> expected;
  for (const auto& c : kCaptions)
    expected.push_back({srt_time(c.start_ms) + " --> " + srt_time(c.end_ms), said(c.text)});
  ASSERT_EQ(read.size(), expected.size()) << srt;
  for (std::size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i].times, expected[i].times) << i;
    EXPECT_EQ(read[i].text, expected[i].text) << i;
  }
}

// SubRip has no escapes: its readers drop what looks like a tag, so the angle brackets of labels
// and words are written as the single angle quotation marks, and ffmpeg (the reader behind
// common players) shows everything else as it was said, each caption once.
TEST_F(ExportReadersTest, FfmpegShowsTheSubRipLabelsAndCaptions) {
  if (!installed("ffmpeg", "-version")) GTEST_SKIP() << "no ffmpeg";
  write_file(dir_.path() / "x.srt", exported(1));
  ASSERT_EQ(
      zc_test::run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i",
                            (dir_.path() / "x.srt").string(), (dir_.path() / "x.ass").string()},
                           dir_.path() / "ffmpeg.out"),
      0);
  // What a renderer shows of each event: its text after the ninth comma, without override
  // blocks ("{\b1}"), with "\N" as a line break.
  std::vector<std::string> shown;
  std::istringstream lines(replace_each(read_exported(dir_.path() / "x.ass"), "\r", ""));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("Dialogue: ")) continue;
    std::size_t at = 0;
    for (int comma = 0; comma < 9; ++comma) at = line.find(',', at) + 1;
    std::string text;
    bool in_block = false;
    for (const char c : line.substr(at)) {
      if (c == '{') in_block = true;
      if (!in_block) text += c;
      if (c == '}') in_block = false;
    }
    shown.push_back(replace_each(std::move(text), "\\N", "\n"));
  }

  std::vector<std::string> expected;
  for (const auto& c : kCaptions) {
    std::string text = said(c.text);
    if (c.speaker) text = kLabels[static_cast<std::size_t>(*c.speaker)] + ": " + text;
    expected.push_back(replace_each(replace_each(std::move(text), "<", "‹"), ">", "›"));
  }
  EXPECT_EQ(shown, expected);
}

// A title taken from a page or a window is shown as it is, never as markup: in the heading that
// stands in for a report, and in the source line.
TEST(ExportReaders, CmarkShowsTheTitleAsItIs) {
  if (!installed("cmark", "--version")) GTEST_SKIP() << "no cmark";
  zc_test::TempDir dir;
  const auto store = zc_store::Store::open((dir.path() / "zc.db").string());
  struct Case {
    std::string title;
    std::string shown;  // empty: the title itself
  };
  const std::vector<Case> cases = {
      {"<img src=x onerror=alert(1)>", ""},
      {"Room #", ""},
      {"# Heading", ""},
      {"*Q3* _plan_ [notes](https://example.com) `code` ~~old~~ | cell", ""},
      {"1. Intro", ""},
      {"- item", ""},
      {"> quoted", ""},
      {"&amp; co &copy; back\\slash", ""},
      {"  Line one\n\n  line two  ", "Line one line two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string shown = c.shown.empty() ? c.title : c.shown;
    const auto source = store->create_source({"mic", c.title, {}, {}, {}, {}});
    const auto id = store->begin_context_session(
        source, "live", 16000, 16, {}, zc_core::context::ContextPhase::initial({}, std::nullopt),
        std::nullopt);
    write_file(dir.path() / "t.md", ex::export_from_store(*store, id, 0, {{}, "en"}).bytes);
    ASSERT_EQ(
        zc_test::run_program({"cmark", (dir.path() / "t.md").string()}, dir.path() / "t.html"), 0);
    const std::string html = read_exported(dir.path() / "t.html");
    EXPECT_EQ(html.find("<img"), std::string::npos) << html;
    ASSERT_TRUE(html.starts_with("<h1>")) << html;
    const auto heading_end = html.find("</h1>\n");
    ASSERT_NE(heading_end, std::string::npos) << html;
    EXPECT_EQ(visible(html.substr(4, heading_end - 4)), shown) << html;
    const auto source_line = html.find("<p>Source: ");
    ASSERT_NE(source_line, std::string::npos) << html;
    const auto source_end = html.find("<br />", source_line);
    ASSERT_NE(source_end, std::string::npos) << html;
    EXPECT_EQ(visible(html.substr(source_line, source_end - source_line)),
              "Source: " + shown + " (Microphone)")
        << html;
  }
}

}  // namespace
}  // namespace zc_engine::testing
