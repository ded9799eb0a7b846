// The ingest channel's page messages as the reader takes or refuses them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zc_local_api/ws.hpp"

namespace zc_local_api::ws {
namespace {

// A short description of what the reader made of a message, or "refused".
std::string described(std::string_view text) {
  // Refusal and acceptance both come back as plain text, so one table can hold both kinds of case;
  // the optional is tested here because the visit below dereferences it.
  const auto m = read_control(text);
  if (!m) return "refused";
  // The last branch takes the caption state by elimination: a further message kind without active,
  // source and policy members would fail to compile there instead of being described wrongly.
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, control::Hello>) {
          return "hello " + (x.resume_from ? std::to_string(*x.resume_from) : "-");
        } else if constexpr (std::is_same_v<T, control::MediaMark>) {
          // std::to_string prints a double with six decimals, hence "5.000000" in the table. The
          // flags appear only when true, so false and absent read alike. media_position turns the
          // page's double into a whole number: 12.9 prints as 12, -0.5 as 0, and 1e300 is held at
          // 1000000000000000.
          return "mark wall " + std::to_string(x.wall_ms) + " media " +
                 (x.media_ms ? std::to_string(media_position(*x.media_ms)) : "-") +
                 (x.paused ? " paused" : "") + (x.live ? " live" : "") + " rate " +
                 std::to_string(x.rate) + " key " + x.video_key.value_or("-");
        } else if constexpr (std::is_same_v<T, control::Navigation>) {
          // A missing field and a JSON null both end up as "-", which is why {"title":null} and no
          // title at all look the same here.
          return "nav " + x.url.value_or("-") + " " + x.title.value_or("-");
        } else if constexpr (std::is_same_v<T, control::Stop>) {
          return "stop " + x.reason.value_or("-");
        } else if constexpr (std::is_same_v<T, control::Caption>) {
          // The brackets make blanks around the text visible, so "  hello  " shows that nothing is
          // trimmed. The caption's wall time is not printed; the table sees it only through
          // refusals.
          return "caption [" + x.text + "] " + std::to_string(x.dur_ms) + " " + x.source.platform +
                 "/" + x.source.kind;
        } else {
          return std::string("state ") + (x.active ? "on" : "off") + " " +
                 (x.source ? x.source->platform : "-") + " " + x.policy.value_or("-");
        }
      },
      *m);
}

TEST(ControlMessages, ReadsTheSixKindsAndRefusesTheRest) {
  // Pairs sit on both sides of a limit. For wall_ms, 9007199254740991 is taken and
  // 9007199254740992, which is 2^53, is refused; 9007199254740993 has no double of its own and
  // rounds to 2^53, so it goes too. For resume_from, 4294967296 is one more than 32 bits hold.
  // Unknown keys and any key order are accepted, but a repeated key is refused even when both
  // values agree, and 1 or "yes" does not count as a boolean.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"t":"stop"})", "stop -"},
      {R"({"t":"stop","reason":"user"})", "stop user"},
      {R"({"t":"stop","reason":"cancelled"})", "stop cancelled"},
      {R"({"t":"stop","reason":null})", "stop -"},
      {R"({"t":"media_mark","wall_ms":5})", "mark wall 5.000000 media - rate 1.000000 key -"},
      {R"({"t":"media_mark","media_ms":5})", "refused"},
      {R"({"t":"media_mark","wall_ms":1,"media_ms":12.9})",
       "mark wall 1.000000 media 12 rate 1.000000 key -"},
      {R"({"t":"media_mark","wall_ms":1,"media_ms":-0.5})",
       "mark wall 1.000000 media 0 rate 1.000000 key -"},
      {R"({"t":"media_mark","wall_ms":1,"media_ms":1e300,"paused":true,"live":true,"rate":2,"video_key":"yt:x"})",
       "mark wall 1.000000 media 1000000000000000 paused live rate 2.000000 key yt:x"},
      {R"({"t":"media_mark","wall_ms":1,"media_ms":-1e300})",
       "mark wall 1.000000 media -1000000000000000 rate 1.000000 key -"},
      {R"({"t":"media_mark","wall_ms":-9007199254740991})",
       "mark wall -9007199254740991.000000 media - rate 1.000000 key -"},
      {R"({"t":"media_mark","wall_ms":9007199254740992})", "refused"},
      {R"({"t":"media_mark","wall_ms":1e300})", "refused"},
      {R"({"t":"media_mark","wall_ms":1e400})", "refused"},
      {R"({"t":"caption","text":"a","wall_ms":-1e300,"dur_ms":1,"source":{"platform":"p","kind":"k"}})",
       "refused"},
      {R"({"t":"caption","text":"a","wall_ms":9007199254740993,"dur_ms":1,"source":{"platform":"p","kind":"k"}})",
       "refused"},
      {R"({"t":"media_mark","wall_ms":1,"paused":"yes"})", "refused"},
      {R"({"t":"media_mark","wall_ms":1,"paused":1})", "refused"},
      {R"({"wall_ms":5,"t":"media_mark","extra":[1,2]})",
       "mark wall 5.000000 media - rate 1.000000 key -"},
      {R"({"t":"caption","text":"  hello  ","wall_ms":10,"dur_ms":0,"source":{"platform":"p","kind":"k"}})",
       "caption [  hello  ] 0.000000 p/k"},
      {R"({"t":"caption","text":"hello","wall_ms":10,"dur_ms":0})", "refused"},
      {R"({"t":"caption","text":5,"wall_ms":10,"dur_ms":0,"source":{"platform":"p","kind":"k"}})",
       "refused"},
      {R"({"t":"caption","text":"a","wall_ms":1,"dur_ms":1,"source":{"platform":"p"}})", "refused"},
      {R"({"t":"caption_state","active":true})", "state on - -"},
      {R"({"t":"caption_state","active":false,"source":{"platform":"yt","kind":"asr","lang":null},"policy":"captions"})",
       "state off yt captions"},
      {R"({"t":"caption_state","active":true,"t":"caption_state"})", "refused"},
      {R"({"t":"caption_state","active":true,"active":false})", "refused"},
      {R"({"t":"navigation"})", "nav - -"},
      {R"({"t":"navigation","url":"https://x.test/","title":null})", "nav https://x.test/ -"},
      {R"({"t":"hello"})", "hello -"},
      {R"({"t":"hello","resume_from":7})", "hello 7"},
      {R"({"t":"hello","resume_from":-1})", "refused"},
      {R"({"t":"hello","resume_from":1.5})", "refused"},
      {R"({"t":"hello","resume_from":4294967296})", "refused"},
      {R"({"t":"hello","resume_from":"7"})", "refused"},
      {R"({"t":"pause"})", "refused"},
      {R"({"t":"Hello"})", "refused"},
      {R"({"resume_from":1})", "refused"},
      {R"("hello")", "refused"},
      {R"(["hello"])", "refused"},
      {"5", "refused"},
      {"null", "refused"},
      {"not json", "refused"},
      {R"({"t":"stop"} x)", "refused"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(described(text), expected) << text;
}

TEST(ControlMessages, FramesAreExactlyTheirDeclaredLength) {
  // Builds 20 header bytes and two bytes per sample. The declared count n and the samples really
  // appended are separate arguments, so a header can contradict its contents.
  auto frame = [](std::uint16_t n, std::size_t samples, std::string magic = "ZCA1") {
    std::string bytes = magic;
    // The explicit length keeps the zero bytes, since a string made from the bare literal would
    // end at the first one. Low byte first, 2a 00 00 00 is the 42 expected below.
    bytes += std::string("\x2a\x00\x00\x00", 4);
    const double wall = 1.5;
    bytes.append(reinterpret_cast<const char*>(&wall), 8);
    // The count goes low byte first as well: 16000 is 0x3e80 and is sent as 80 3e.
    bytes += static_cast<char>(n & 0xff);
    bytes += static_cast<char>(n >> 8);
    // These two header bytes are non-zero, and the frames are still accepted, so the reader must
    // not insist on zeros here.
    bytes += std::string("\x7f\x7f", 2);
    // The bytes fe ff read low byte first are 0xfffe, which is -2 as a signed 16-bit sample.
    for (std::size_t i = 0; i < samples; ++i) bytes += std::string("\xfe\xff", 2);
    return bytes;
  };
  const auto one = read_frame(frame(1, 1));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->seq, 42u);
  EXPECT_EQ(one->wall_ms, 1.5);
  EXPECT_EQ(one->samples, std::vector<std::int16_t>{-2});
  // 16000 samples is the largest frame taken, 32,020 bytes in all; 0 and 16001 are refused
  // although their lengths match their headers.
  EXPECT_TRUE(read_frame(frame(16000, 16000)));
  EXPECT_FALSE(read_frame(frame(0, 0)));
  EXPECT_FALSE(read_frame(frame(16001, 16001)));
  // A frame must be exactly 20 + 2n bytes: for n = 2 that is 24, so 25 bytes here and 22 in the
  // next check are both refused.
  EXPECT_FALSE(read_frame(frame(2, 2) + "x"));
  EXPECT_FALSE(read_frame(frame(2, 1)));
  EXPECT_FALSE(read_frame(frame(2, 2, "ZCA2")));
  EXPECT_FALSE(read_frame("ZCA1"));
}

TEST(ControlMessages, FramesCarryAWallTimeBelow2To53) {
  auto frame = [](double wall) {
    std::string bytes = "ZCA1";
    bytes += std::string(4, '\0');
    bytes.append(reinterpret_cast<const char*>(&wall), 8);
    // One sample is declared, the two bytes after the count are zero, and the sample's value is 5,
    // so only the wall time can cause a refusal.
    bytes += std::string("\x01\x00\x00\x00\x05\x00", 6);
    return bytes;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double two_53 = 9007199254740992.0;
  // The step from 2^53 towards zero gives 9007199254740991, the largest double still allowed. The
  // limit is the same on the negative side, and times below zero are valid.
  for (const double wall : {0.0, -1.5, std::nextafter(two_53, 0.0), -std::nextafter(two_53, 0.0)}) {
    const auto taken = read_frame(frame(wall));
    ASSERT_TRUE(taken) << wall;
    EXPECT_EQ(taken->wall_ms, wall);
  }
  // Doubles are two apart from 2^53 on, so the next one is 2^53 + 2. NaN needs its own case
  // because each ordered comparison with it is false, and a check that only asks "too large?"
  // would let it pass.
  for (const double wall : {two_53, -two_53, std::nextafter(two_53, inf), 1e300, inf, -inf,
                            std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_FALSE(read_frame(frame(wall))) << wall;
  }
}

}  // namespace
}  // namespace zc_local_api::ws
