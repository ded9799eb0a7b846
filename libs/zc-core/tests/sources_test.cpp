/*
 * Pins down how sources, caption sources, recording formats and summary modes read from JSON, what
 * some of them write, and the messages they refuse with. The records read from an object or from
 * an array that lists their fields by position, and the tables try both forms. Sources are read as
 * a member of StartBody, so that a refusal carries the path of the member it came from.
 * RecordingFormat has a second step, validate(), which is tested apart from reading and throws
 * Error with its own messages.
 */
#include <gtest/gtest.h>

#include "zc_core/sources.hpp"

namespace {

using namespace zc_core;
using json::read;
using json::ReadError;

struct StartBody {
  SourceSpec source;
  std::optional<SummaryMode> summary_mode;
  static constexpr auto json_fields() {
    return std::tuple{json::field("source", &StartBody::source),
                      json::field("summary_mode", &StartBody::summary_mode)};
  }
};

// Returns the message of the refusal, or "(read)" when the text was accepted, so that an
// unexpected success shows up as a plain mismatch in the comparison. Only ReadError is caught;
// another exception type escapes and fails the test.
std::string source_failure(std::string_view text) {
  try {
    read<StartBody>(text);
  } catch (const ReadError& e) {
    return e.what();
  }
  return "(read)";
}

TEST(SourceSpec, ReadsEachKindFromObjectsAndArrays) {
  // The tag may stand anywhere in an object, and a key of another kind is ignored, as tab_id is
  // for a mic. In an array the tag comes first and the fields follow in order: after
  // "chromium_tab", 7 is the tab id, null the url and "T" the title, and the browser may be left
  // off the end.
  const struct {
    const char* text;
    SourceSpec expected;
  } cases[] = {
      {R"({"kind":"mic"})", Mic{}},
      {R"({"kind":"mic","device":"usb-1","tab_id":3})", Mic{"usb-1"}},
      {R"({"kind":"chromium_tab"})", ChromiumTab{}},
      {R"({"tab_id":-5,"url":"https://x","title":"T","browser":"chrome","kind":"chromium_tab"})",
       ChromiumTab{-5, "https://x", "T", "chrome"}},
      {R"({"kind":"mac_app","app_id":"com.example.call"})", MacApp{"com.example.call"}},
      {R"(["chromium_tab",7,null,"T"])", ChromiumTab{7, std::nullopt, "T", std::nullopt}},
      {R"(["chromium_tab",7,null,"T","edge"])", ChromiumTab{7, std::nullopt, "T", "edge"}},
      {R"(["mac_app","a"])", MacApp{"a"}},
      {R"(["mic",null])", Mic{}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read<StartBody>(std::string(R"({"source":)") + c.text + "}").source, c.expected)
        << c.text;
}

TEST(SourceSpec, RefusalsAreReportedAtTheSourceOrItsTag) {
  // Only an unknown tag name is reported at source.kind; a tag of the wrong type and errors inside
  // the chosen kind are reported at source, without the field's name. Array lengths leave out the
  // tag: ["chromium_tab",1,null] counts as 2. A float is refused for an integer even when whole,
  // as 12.0 is.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"source":{"kind":"Mic"}})",
       "source.kind: unknown variant `Mic`, expected one of `chromium_tab`, `mac_app`, `mic`"},
      {R"({"source":{"kind":7}})", "source: invalid type: integer, expected a string"},
      {R"({"source":{"device":"d"}})", "source: missing field `kind`"},
      {R"({"source":{"kind":"mac_app"}})", "source: missing field `app_id`"},
      {R"({"source":{"kind":"mac_app","app_id":null}})",
       "source: invalid type: null, expected a string"},
      {R"({"source":{"kind":"chromium_tab","tab_id":12.0}})",
       "source: invalid type: float, expected a signed 64-bit integer"},
      {R"({"source":{"kind":"chromium_tab","tab_id":"12"}})",
       "source: invalid type: string, expected a signed 64-bit integer"},
      {R"({"source":{"kind":"mic","kind":"mic"}})", "source: duplicate field `kind`"},
      {R"({"source":["chromium_tab",1,null]})", "source: invalid length 2, expected 3 to 4 elements"},
      {R"({"source":["mac_app"]})", "source: invalid length 0, expected 1 element"},
      {R"({"source":["mic",null,null]})", "source: invalid length 2, expected 1 element"},
      {R"({"source":"mic"})", "source: invalid type: string, expected an object"},
      {R"({"source":{"kind":"mic"},"summary_mode":"Live"})",
       "summary_mode: unknown variant `Live`, expected one of `off`, `live`, `after`"},
  };
  for (const auto& c : cases) EXPECT_EQ(source_failure(c.text), c.error) << c.text;
}

TEST(CaptionSource, EngineLabelAndJson) {
  // An absent language becomes "und" in the label, while an empty one stays empty and leaves a
  // trailing colon. Colons inside a part are kept as they are.
  CaptionSource c{"youtube", "asr", std::nullopt, {}};
  EXPECT_EQ(c.engine_id(), "caption:youtube:asr:und");
  c.lang = "";
  EXPECT_EQ(c.engine_id(), "caption:youtube:asr:");
  c.platform = "a:b";
  c.lang = "en";
  EXPECT_EQ(c.engine_id(), "caption:a:b:asr:en");
  EXPECT_EQ(json::to_compact(CaptionSource{"p", "k", std::nullopt, {}}),
            R"({"platform":"p","kind":"k","lang":null,"languages":[]})");

  EXPECT_EQ(read<CaptionSource>(R"({"kind":"k","platform":"p"})"),
            (CaptionSource{"p", "k", std::nullopt, {}}));
  EXPECT_EQ(read<CaptionSource>(R"(["p","k","de"])"), (CaptionSource{"p", "k", "de", {}}));
  EXPECT_EQ(read<CaptionSource>(R"(["p","k",null,["en","de"]])").languages,
            (std::vector<std::string>{"en", "de"}));
  // A missing list reads as empty, but an explicit null is refused.
  EXPECT_THROW(read<CaptionSource>(R"({"platform":"p","kind":"k","languages":null})"), ReadError);
  EXPECT_THROW(read<CaptionSource>(R"({"platform":"p","kind":"k","languages":[1]})"), ReadError);
  // The language may be missing from an object, yet an array has to hold its place, with null if
  // there is none; only the list after it can be dropped.
  EXPECT_THROW(read<CaptionSource>(R"(["p","k"])"), ReadError);
  try {
    read<CaptionSource>("{}");
  } catch (const ReadError& e) {
    EXPECT_STREQ(e.what(), "missing field `platform`");
  }
}

TEST(RecordingFormat, ReadsAndValidates) {
  // A null error means that the format is valid. The rate is checked before the depth: 22050 with
  // 8 bits breaks both rules and reports the rate.
  const struct {
    std::uint32_t rate;
    std::uint16_t bits;
    const char* error;
  } cases[] = {
      {44100, 16, nullptr},
      {48000, 24, nullptr},
      {16000, 16, nullptr},
      {22050, 16, "Unsupported recording sample rate"},
      {16000, 8, "Unsupported recording bit depth"},
      {16000, 32, "Unsupported recording bit depth"},
      {22050, 8, "Unsupported recording sample rate"},
  };
  for (const auto& c : cases) {
    RecordingFormat f{c.rate, c.bits};
    if (!c.error) {
      EXPECT_NO_THROW(f.validate());
      continue;
    }
    try {
      f.validate();
      // Reached only when validate() returned although an error was expected.
      ADD_FAILURE() << c.rate << "/" << c.bits;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  EXPECT_EQ(read<RecordingFormat>(R"({"sample_rate":48000,"bits_per_sample":24,"x":1})"),
            (RecordingFormat{48000, 24}));
  EXPECT_EQ(read<RecordingFormat>("[44100,16]"), (RecordingFormat{44100, 16}));
  // Each text breaks one rule: -1 and 65536 lie outside the unsigned 32-bit and 16-bit members,
  // 16000.0 is a float, "16000" is a string, and an array must have exactly two elements.
  for (const char* bad : {R"({"sample_rate":-1,"bits_per_sample":16})",
                          R"({"sample_rate":16000.0,"bits_per_sample":16})",
                          R"({"sample_rate":16000,"bits_per_sample":65536})",
                          R"({"sample_rate":"16000","bits_per_sample":16})",
                          R"({"bits_per_sample":16})", "[16000]", "[16000,16,1]"})
    EXPECT_THROW(read<RecordingFormat>(bad), ReadError) << bad;
  try {
    read<RecordingFormat>("{}");
  } catch (const ReadError& e) {
    EXPECT_STREQ(e.what(), "missing field `sample_rate`");
  }
}

TEST(SummaryMode, IsALowerCaseString) {
  EXPECT_EQ(read<SummaryMode>(R"("live")"), SummaryMode::kLive);
  // A variant may also be written as an object with its name as the key and null as the content.
  EXPECT_EQ(read<SummaryMode>(R"({"after":null})"), SummaryMode::kAfter);
  EXPECT_THROW(read<SummaryMode>(R"("Live")"), json::ReadError);
  EXPECT_THROW(read<SummaryMode>("1"), json::ReadError);
  EXPECT_EQ(json::to_compact(SummaryMode::kOff), R"("off")");
  EXPECT_EQ(json::to_value(std::optional<SummaryMode>()).dump(), "null");
  EXPECT_EQ(to_string(SummaryMode::kAfter), "after");
}

}  // namespace
