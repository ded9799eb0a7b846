// Page captions as a tab recording's session keeps them: the stretches they cover, where a line
// is placed, and when the caption source shown to the user changes.
#include <gtest/gtest.h>

#include "../src/session/page_captions.hpp"

namespace zc_engine::session {
namespace {

TEST(PageCaptions, ReportsBecomeSortedMergedStretches) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> reports;
    CaptionRanges expected;
  };
  const Case cases[] = {
      {"a second apart", {10000, 11000}, {{8500, 11500}}},
      {"far apart", {10000, 11000, 30000}, {{8500, 11500}, {28500, 30500}}},
      {"late one between",
       {10000, 11000, 30000, 20000},
       {{8500, 11500}, {18500, 20500}, {28500, 30500}}},
      {"late one joining the first", {10000, 11000, 30000, 12000}, {{8500, 12500}, {28500, 30500}}},
      {"late one bridging two", {10000, 14000, 12000}, {{8500, 14500}}},
      {"touching", {10000, 12000}, {{8500, 12500}}},
      {"earlier than all", {30000, 1000}, {{-500, 1500}, {28500, 30500}}},
      {"repeated", {5000, 5000}, {{3500, 5500}}},
  };
  for (const auto& c : cases) {
    CaptionRanges ranges;
    for (const auto at : c.reports) add_caption_report(ranges, at);
    EXPECT_EQ(ranges, c.expected) << c.name;
  }
}

TEST(PageCaptions, LinesLeadTheAudioByAtMostTwoSeconds) {
  // 5 s of 16 kHz audio received.
  EXPECT_EQ(caption_start_ms(15000, 80000), 7000);  // 10 s ahead
  EXPECT_EQ(caption_start_ms(6000, 80000), 6000);
  EXPECT_EQ(caption_start_ms(-300, 80000), 0);

  msg::CaptionLine line{"Hello there", {"youtube", "asr", "en", {"en", "de"}}, 0, 0};
  const auto event = caption_event("rec1", line, 7000, 42);
  EXPECT_EQ(event.end_ms, 7001);  // a caption lasts at least 1 ms
  EXPECT_EQ(event.state, "final");
  EXPECT_EQ(event.revision, 1);
  EXPECT_EQ(event.engine, "caption:youtube:asr:en");
  EXPECT_EQ(event.lang, "en");
  EXPECT_EQ(event.media_start_ms, 42);
  EXPECT_FALSE(event.speaker);
  EXPECT_FALSE(event.id.empty());
}

TEST(PageCaptions, OnlyAChangedSourceOrFlagIsAnnounced) {
  const zc_core::CaptionSource en{"youtube", "asr", "en", {"en"}};
  auto en_more = en;
  en_more.languages.push_back("fr");
  TextSourceState state;
  struct Step {
    std::optional<zc_core::CaptionSource> source;
    bool active;
    bool announced;
  };
  const Step steps[] = {
      {std::nullopt, false, false},  // nothing known, nothing showing: unchanged
      {en, true, true},
      {en, true, false},            // the same report again
      {en, false, true},            // only the flag changed
      {en_more, false, true},       // another language list
      {std::nullopt, false, true},  // source gone
      {std::nullopt, false, false},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(state.update(steps[i].source, steps[i].active), steps[i].announced) << "step " << i;
    EXPECT_EQ(state.source, steps[i].source);
    EXPECT_EQ(state.active, steps[i].active);
  }
}

}  // namespace
}  // namespace zc_engine::session
