/*
 * Pins how records that list their members in json_fields are written and read. Writing has three
 * forms, compact, pretty and value, and the tests compare their text or read it back. Failing
 * input goes through read_failure, which turns the exception into its message, so that tables can
 * compare path and wording exactly. Later parts cover the array form, enums, tagged unions, and
 * the field options with small records defined here.
 */
#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include "json_test_records.hpp"

// The tests live in the records' namespace, so that its Source, Mic and Mode are found before the
// library's, which other test files of the program bring in.
namespace testrec {
namespace {

using zc_core::json::from_value;
using zc_core::json::parse;
using zc_core::json::read;
using zc_core::json::ReadError;
using zc_core::json::RepeatedKeys;
using zc_core::json::to_compact;
using zc_core::json::to_pretty;
using zc_core::json::to_value;

// Reads the text only for its outcome: the message of the ReadError, or "(read)" if nothing was
// thrown. An exception of another kind is not caught and fails the calling test.
template <class T>
std::string read_failure(std::string_view text) {
  try {
    read<T>(text);
  } catch (const ReadError& e) {
    return e.what();
  }
  return "(read)";
}

TEST(Record, CompactFormFollowsDeclarationOrderWithoutWhitespace) {
  Segment s{"hi", std::nullopt, {}, 0.85f, std::nullopt};
  // Two optional fields without a value are treated differently: lang is written as null, while
  // speaker is left out.
  EXPECT_EQ(to_compact(s), R"({"text":"hi","lang":null,"languages":[],"score":0.85})");
  s.lang = "en";
  s.languages = {"en", "de"};
  // Zero counts as a value, so speaker appears from here on. Only an empty optional leaves it out.
  s.speaker = 0;
  EXPECT_EQ(to_compact(s),
            R"({"text":"hi","lang":"en","languages":["en","de"],"score":0.85,"speaker":0})");
}

TEST(Record, ValueFormSortsKeysAndKeepsTheShortFloat) {
  Segment s{"hi", std::nullopt, {"x"}, 0.85f, -3};
  // The order is alphabetical here, so text comes last although it is declared first.
  EXPECT_EQ(to_value(s).dump(),
            R"({"lang":null,"languages":["x"],"score":0.85,"speaker":-3,"text":"hi"})");
  s.speaker.reset();
  // The omission rule also holds in the value form: the key is missing, not present with null.
  EXPECT_FALSE(to_value(s).contains("speaker"));
}

TEST(Record, ThreeFormsRoundTrip) {
  Section sec;
  // These values sit at the edges of their types: 4000000000 does not fit a signed 32-bit number,
  // -128 is the lowest signed 8-bit one, and span e2 runs over the whole signed 64-bit range.
  sec.window_ms = 4000000000u;
  sec.level = -128;
  sec.threshold = 0.1f;
  sec.cap = 3;
  sec.mode = Mode::kAfter;
  sec.dir = "/data/ré\"cordings";
  sec.spans = {{"e1", -5, 10}, {"e2", INT64_MIN, INT64_MAX}};
  // The line break, the tab and the control byte have to be escaped on writing and restored on
  // reading, as does the quote in dir.
  sec.prompt = "line\nbreak\t\x01";
  Outer outer{sec, Strict{7, 8}};

  EXPECT_EQ(read<Outer>(to_compact(outer)), outer);
  EXPECT_EQ(read<Outer>(to_pretty(outer)), outer);
  // The value form has its keys sorted, so this passes only if members are matched by name and not
  // by position.
  EXPECT_EQ(read<Outer>(to_value(outer).dump()), outer);
  // Comparing the text as well shows that a second write changes nothing, for example in the
  // digits of 0.1f.
  EXPECT_EQ(to_compact(read<Outer>(to_compact(outer))), to_compact(outer));
}

TEST(Record, PrettyFormIsTheDocumentLayout) {
  // Apart from the one span this holds only defaults, so the expected text also pins those. dir
  // does not appear because nothing was assigned to it, and cap is written as 2.0 to stay
  // recognisable as a float.
  Outer outer;
  outer.section.spans = {{"e", 1, 2}};
  EXPECT_EQ(to_pretty(outer),
            "{\n"
            "  \"section\": {\n"
            "    \"window_ms\": 30,\n"
            "    \"port\": 8080,\n"
            "    \"level\": -1,\n"
            "    \"threshold\": 0.62,\n"
            "    \"cap\": 2.0,\n"
            "    \"enabled\": true,\n"
            "    \"mode\": \"live\",\n"
            "    \"spans\": [\n"
            "      {\n"
            "        \"event_id\": \"e\",\n"
            "        \"start_ms\": 1,\n"
            "        \"end_ms\": 2\n"
            "      }\n"
            "    ],\n"
            "    \"prompt\": \"\"\n"
            "  },\n"
            "  \"strict\": {\n"
            "    \"a\": 1,\n"
            "    \"b\": 2\n"
            "  }\n"
            "}");
  // An empty list stays on one line instead of being opened and closed on two.
  EXPECT_NE(to_pretty(Section{}).find("\"spans\": [],\n"), std::string::npos);
}

TEST(Record, EmptyObjectReadsAsDefaults) {
  EXPECT_EQ(read<Outer>("{}"), Outer{});
  // An empty section object gives the same result as no section at all, and unknown keys are
  // skipped whatever they contain.
  EXPECT_EQ(read<Outer>(R"({"section":{},"unknown":[1,2]})"), Outer{});
}

TEST(Record, RequiredAndOptionalKeys) {
  EXPECT_EQ(read<Span>(R"({"end_ms":3,"start_ms":2,"event_id":"e","extra":{"x":[null]}})"),
            (Span{"e", 2, 3}));
  EXPECT_EQ(read_failure<Span>(R"({"event_id":"e","start_ms":1})"), "missing field `end_ms`");
  // Both event_id and start_ms are missing here. The error names the one declared first.
  EXPECT_EQ(read_failure<Span>(R"({"end_ms":1})"), "missing field `event_id`");
  auto seg = read<Segment>(R"({"text":"t"})");
  EXPECT_FALSE(seg.lang);
  EXPECT_TRUE(seg.languages.empty());
  // For an optional field null means the same as a missing key.
  EXPECT_EQ(read<Segment>(R"({"text":"t","lang":null,"speaker":null})"), seg);
  // languages may be missing, but that does not make it nullable: a present key must hold an
  // array.
  EXPECT_EQ(read_failure<Segment>(R"({"text":"t","languages":null})"),
            "languages: invalid type: null, expected an array");
  EXPECT_EQ(read_failure<Segment>(R"({"text":null})"),
            "text: invalid type: null, expected a string");
}

// The path joins member names with dots and adds list positions in brackets, counted from 0, as in
// section.spans[1].event_id. An error in the outermost value has no path. Empty arrays read for
// Outer and its section because the array form lets fields with a default be left off, whereas a
// span needs all three elements. A null cap is refused although writing produces null for a
// non-finite one, so such a record does not read back.
TEST(Record, ErrorsNameThePathAndTheExpectedType) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"section":{"window_ms":"30"}})",
       "section.window_ms: invalid type: string, expected an unsigned 32-bit integer"},
      {R"({"section":{"spans":[{"event_id":"a","start_ms":1,"end_ms":2},{"event_id":5}]}})",
       "section.spans[1].event_id: invalid type: integer, expected a string"},
      {R"({"section":{"spans":[[]]}})", "section.spans[0]: invalid length 0, expected 3 elements"},
      {R"({"section":{"enabled":1}})", "section.enabled: invalid type: integer, expected a boolean"},
      {R"({"section":{"cap":null}})", "section.cap: invalid type: null, expected a number"},
      {R"({"section":{"mode":"Live"}})",
       "section.mode: unknown variant `Live`, expected one of `off`, `live`, `after`"},
      {R"({"section":{"mode":3}})", "section.mode: invalid type: integer, expected a string"},
      {R"({"section":[]})", "(read)"},
      {R"({"section":"x"})", "section: invalid type: string, expected an object"},
      {R"({"strict":{"a":1,"c":2}})", "strict: unknown field `c`, expected one of `a`, `b`"},
      {R"({"section":{"prompt":"a","old_prompt":"b"}})", "section: duplicate field `prompt`"},
      {"[]", "(read)"},
      {"7", "invalid type: integer, expected an object"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_failure<Outer>(c.text), c.error) << c.text;
}

TEST(Record, SecondNameIsAccepted) {
  // The second name counts only for reading; the value is written back under prompt. If both names
  // stand in one object, that is a duplicate of prompt, as the table above shows.
  EXPECT_EQ(read<Section>(R"({"old_prompt":"p"})").prompt, "p");
  EXPECT_EQ(to_compact(read<Section>(R"({"old_prompt":"p"})")).find("old_prompt"),
            std::string::npos);
}

TEST(Record, RepeatedKeysFailFromTextButLastWinsFromAParsedDocument) {
  const char* text = R"({"section":{"port":1,"port":2}})";
  EXPECT_EQ(read_failure<Outer>(text), "section: duplicate field `port`");
  // With kLastWins the parser has already reduced the two ports to one, with the value 2, so the
  // record reader has nothing left to object to.
  EXPECT_EQ(from_value<Outer>(parse(text, RepeatedKeys::kLastWins)).section.port, 2);
}

// The check belongs to the record and covers only the keys it declares. Repeats inside an unknown
// member, or of an unknown key such as future, are therefore accepted. A declared key may not
// stand twice even when both values are equal, as with strict, or when other members stand between
// the two.
TEST(Record, RepeatedKeysFailOnlyWhereARecordReadsThem) {
  const struct {
    const char* text;
    const char* error;  // "(read)": reads
  } cases[] = {
      {R"({"x":{"a":1,"a":2}})", "(read)"},
      {R"({"x":1,"x":[1,1]})", "(read)"},
      {R"({"section":{"future":1,"future":2},"x":[{"y":0,"y":0}]})", "(read)"},
      {R"({"section":{"port":1,"x":[],"port":2}})", "section: duplicate field `port`"},
      {R"({"section":{"spans":[["a",1,2],{"event_id":"e","event_id":"f"}]}})",
       "section.spans[1]: duplicate field `event_id`"},
      {R"({"strict":{"a":1},"strict":{"a":1}})", "duplicate field `strict`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_failure<Outer>(c.text), c.error) << c.text;
}

// The kind of the number is checked before its range. 30.0 and 3e1 both equal 30 but are floats
// and thus of the wrong type, while 9223372036854775808 is an integer that is one too large for
// the signed 64-bit field. The spans use the array form, so the path spans[0][1] means the second
// element of the first span.
TEST(Integers, OnlyWholeJsonIntegersWithinTheWidth) {
  const struct {
    const char* text;
    const char* error;  // nullptr: reads
  } cases[] = {
      {R"({"window_ms":4294967295})", nullptr},
      {R"({"window_ms":4294967296})", "window_ms: invalid value: number out of range, expected an unsigned 32-bit integer"},
      {R"({"window_ms":-1})", "window_ms: invalid value: number out of range, expected an unsigned 32-bit integer"},
      {R"({"window_ms":30.0})", "window_ms: invalid type: float, expected an unsigned 32-bit integer"},
      {R"({"window_ms":3e1})", "window_ms: invalid type: float, expected an unsigned 32-bit integer"},
      {R"({"port":65535})", nullptr},
      {R"({"port":65536})", "port: invalid value: number out of range, expected an unsigned 16-bit integer"},
      {R"({"level":-128})", nullptr},
      {R"({"level":128})", "level: invalid value: number out of range, expected a signed 8-bit integer"},
      {R"({"spans":[["e",-9223372036854775808,9223372036854775807]]})", nullptr},
      {R"({"spans":[["e",9223372036854775808,0]]})", "spans[0][1]: invalid value: number out of range, expected a signed 64-bit integer"},
      {R"({"spans":[["e",1e30,0]]})", "spans[0][1]: invalid type: float, expected a signed 64-bit integer"},
      {R"({"spans":[["e","1",0]]})", "spans[0][1]: invalid type: string, expected a signed 64-bit integer"},
  };
  for (const auto& c : cases) {
    if (c.error)
      EXPECT_EQ(read_failure<Section>(c.text), c.error) << c.text;
    else
      EXPECT_NO_THROW(read<Section>(c.text)) << c.text;
  }
}

TEST(Floats, TakeAnyNumberThatFitsTheirWidth) {
  EXPECT_EQ(read<Section>(R"({"cap":3})").cap, 3.0);
  // An integer read into a float field is written back with a decimal point, so 3 turns into 3.0.
  EXPECT_EQ(to_compact(read<Section>(R"({"cap":3})")).find("\"cap\":3.0,") != std::string::npos, true);
  EXPECT_FLOAT_EQ(read<Section>(R"({"threshold":1})").threshold, 1.0f);
  EXPECT_FLOAT_EQ(read<Section>(R"({"threshold":3.4e38})").threshold, 3.4e38f);
  // The largest 32-bit float is about 3.4e38. A larger number is an error and does not silently
  // become infinity.
  EXPECT_EQ(read_failure<Section>(R"({"threshold":1e39})"),
            "threshold: invalid value: number out of range, expected a 32-bit float");
  EXPECT_EQ(read_failure<Section>(R"({"threshold":"0.5"})"),
            "threshold: invalid type: string, expected a 32-bit float");
  // cap is a double, so the narrower limit of threshold does not apply to it.
  EXPECT_EQ(read<Section>(R"({"cap":1e308})").cap, 1e308);
}

// JSON has no notation for infinity or NaN. All three forms have to agree on null, because
// anything else would make the text invalid.
TEST(Floats, NonFiniteValuesAreWrittenAsNull) {
  Section s;
  s.threshold = std::numeric_limits<float>::infinity();
  s.cap = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(to_compact(s).find(R"("threshold":null,"cap":null)"), std::string::npos);
  EXPECT_TRUE(to_value(s)["threshold"].is_null());
  EXPECT_NE(to_pretty(s).find("\"cap\": null"), std::string::npos);
}

TEST(ArrayForm, ReadsFieldsInDeclarationOrder) {
  // Without names only the position decides which field an element goes to, so reordering the
  // fields of a record changes what its array form means.
  EXPECT_EQ(read<Span>(R"(["e",1,2])"), (Span{"e", 1, 2}));
  EXPECT_EQ(read_failure<Span>(R"(["e",1])"), "invalid length 2, expected 3 elements");
  EXPECT_EQ(read_failure<Span>(R"(["e",1,2,3])"), "invalid length 4, expected 3 elements");
  // Trailing fields with a default may be left off; optional ones without a default may not.
  EXPECT_EQ(read<Segment>(R"(["t",null])"), (Segment{"t", std::nullopt, {}, 0, std::nullopt}));
  EXPECT_EQ(read<Segment>(R"(["t","en",["en"],0.5,2])").speaker, 2);
  // text and lang must be present, the other three may be left off from the end. This is stricter
  // than the object form, where a missing lang is accepted.
  EXPECT_EQ(read_failure<Segment>(R"(["t"])"), "invalid length 1, expected 2 to 5 elements");
  EXPECT_EQ(read<Strict>("[]"), Strict{});
  // The one element goes to a, and b keeps its default of 2.
  EXPECT_EQ(read<Strict>("[9]"), (Strict{9, 2}));
}

TEST(Enums, ReadStringsAndTheOneMemberObjectForm) {
  EXPECT_EQ(read<Section>(R"({"mode":"after"})").mode, Mode::kAfter);
  // An object with a single member whose value is null is read like the plain string that names
  // the member.
  EXPECT_EQ(read<Section>(R"({"mode":{"off":null}})").mode, Mode::kOff);
  // Any other value in that member makes the object invalid as an enum, although the name itself
  // is known.
  EXPECT_EQ(read_failure<Section>(R"({"mode":{"off":1}})"),
            "mode: invalid type: object, expected a string");
  EXPECT_EQ(read_failure<Section>(R"({"mode":{"on":null}})"),
            "mode: unknown variant `on`, expected one of `off`, `live`, `after`");
  // The unknown name is quoted in the error, but not in full: with 500 characters of input the
  // whole message stays below 150.
  const std::string long_name(500, 'x');
  EXPECT_LT(read_failure<Section>(R"({"mode":")" + long_name + "\"}").size(), 150u);
}

TEST(Tagged, TagMayStandAnywhereAndIsWrittenFirst) {
  auto a = read<Source>(R"({"kind":"tab","tab_id":-5,"url":"u"})");
  // The tag comes last here, so the reader has to find it before it can tell which alternative the
  // earlier members belong to.
  auto b = read<Source>(R"({"url":"u","tab_id":-5,"kind":"tab"})");
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::get<Tab>(a).tab_id, -5);
  EXPECT_EQ(to_compact(a), R"({"kind":"tab","tab_id":-5,"url":"u","browser":null})");
  EXPECT_EQ(to_value(a).dump(), R"({"browser":null,"kind":"tab","tab_id":-5,"url":"u"})");
  // tab_id belongs to another alternative. For the chosen one it is merely an unknown key and is
  // skipped.
  EXPECT_EQ(read<Source>(R"({"kind":"mic","tab_id":3})"), Source(Mic{}));
  EXPECT_EQ(read<Source>(R"({"kind":"tab"})"), Source(Tab{}));
  // In the array form the tag comes first, followed by the fields of the chosen alternative in
  // their declared order.
  EXPECT_EQ(read<Source>(R"(["app","a1"])"), Source(App{"a1"}));
  EXPECT_EQ(read<Source>(R"(["tab",1,"u"])"), Source(Tab{1, "u", std::nullopt}));
  // The null cannot be left off here: the table below expects ["mic"] to fail.
  EXPECT_EQ(read<Source>(R"(["mic",null])"), Source(Mic{}));
}

// Only an unknown tag name is reported at source.kind. A tag of the wrong type, and every problem
// with the fields of the alternative, is reported at source without naming the field in the path.
// Lengths do not count the tag, so ["tab",1] has length 1. The last row lies outside the tagged
// object and gets its usual path again.
TEST(Tagged, FailuresAreReportedAtTheTagOrAtTheObject) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"source":{"kind":"Mic"}})",
       "source.kind: unknown variant `Mic`, expected one of `tab`, `app`, `mic`"},
      {R"({"source":{"kind":1}})", "source: invalid type: integer, expected a string"},
      {R"({"source":{"tab_id":1}})", "source: missing field `kind`"},
      {R"({"source":{"kind":"app"}})", "source: missing field `app_id`"},
      {R"({"source":{"kind":"app","app_id":null}})",
       "source: invalid type: null, expected a string"},
      {R"({"source":{"kind":"tab","tab_id":12.0}})",
       "source: invalid type: float, expected a signed 64-bit integer"},
      {R"({"source":{"kind":"mic","kind":"app"}})", "source: duplicate field `kind`"},
      {R"({"source":{"kind":"mic","device":"a","device":"b"}})",
       "source: duplicate field `device`"},
      {R"({"source":["tab",1]})", "source: invalid length 1, expected 2 to 3 elements"},
      {R"({"source":["mic"]})", "source: invalid length 0, expected 1 element"},
      {R"({"source":[]})", "source: missing field `kind`"},
      {R"({"source":"mic"})", "source: invalid type: string, expected an object"},
      {R"({"source":{"kind":"mic"},"summary_mode":"Live"})",
       "summary_mode: unknown variant `Live`, expected one of `off`, `live`, `after`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_failure<Request>(c.text), c.error) << c.text;
  // A missing optional enum stays empty instead of taking one of the enum's values.
  EXPECT_FALSE(read<Request>(R"({"source":{"kind":"mic"}})").summary_mode);
  EXPECT_EQ(to_compact(std::optional<Mode>()), "null");
}

}  // namespace

namespace {

// Records for the field options added for the settings sections.
struct Fixed {
  // The length is part of the type: reading needs exactly three numbers and neither fills up a
  // short list nor cuts a long one.
  std::array<double, 3> prices{0.0, 0.0, 0.0};
  std::string label;
  std::vector<int> tags;
  std::optional<std::filesystem::path> dir;
  static constexpr bool json_all_default = true;
  static constexpr auto json_fields() {
    using zc_core::json::field;
    // omit_empty drops the key for an empty string or list, omit_none for an optional without a
    // value. prices has neither option and is written even when it holds only zeros.
    return std::tuple{field("prices", &Fixed::prices), field("label", &Fixed::label).omit_empty(),
                      field("tags", &Fixed::tags).omit_empty(),
                      field("dir", &Fixed::dir).omit_none()};
  }
  bool operator==(const Fixed&) const = default;
};

// A section whose missing keys take other values than its built-in default.
struct Blank {
  // These initialisers are what Blank{} holds. They differ from json_blank in env and price, so a
  // test can tell which of the two a value started from.
  std::string env = "DEFAULT_ENV";
  double price = 0.5;
  std::string name = "n";
  // The starting point for reading an object or array that is present. The name is the same as in
  // the initialisers; env and price are not.
  static Blank json_blank() { return Blank{"", 0.0, "n"}; }
  // Allows a present object to leave out any key, as {"name":"m"} does below, without a missing
  // field error.
  static constexpr bool json_all_default = true;
  static constexpr auto json_fields() {
    using zc_core::json::field;
    return std::tuple{field("env", &Blank::env), field("price", &Blank::price),
                      field("name", &Blank::name)};
  }
  bool operator==(const Blank&) const = default;
};

// Holds a Blank in two places: as a member, which has a value from the enclosing record when its
// key is missing, and as list elements, which exist only when the text contains them.
struct HoldsBlank {
  Blank blank;
  std::vector<Blank> list;
  static constexpr bool json_all_default = true;
  static constexpr auto json_fields() {
    using zc_core::json::field;
    return std::tuple{field("blank", &HoldsBlank::blank), field("list", &HoldsBlank::list)};
  }
};

TEST(FieldOptions, FixedArraysEmptyOmissionAndPaths) {
  Fixed f;
  // label, tags and dir are all empty, so only prices remains.
  EXPECT_EQ(to_compact(f), R"({"prices":[0.0,0.0,0.0]})");
  // The integers 1 and 2 are accepted for doubles and come back as 1.0 and 2.0 in the text below.
  f = read<Fixed>(R"({"prices":[1,2,3.5],"label":"x","tags":[1],"dir":"/a/b"})");
  EXPECT_EQ(f.prices, (std::array<double, 3>{1.0, 2.0, 3.5}));
  EXPECT_EQ(f.dir, std::filesystem::path("/a/b"));
  EXPECT_EQ(to_compact(f), R"({"prices":[1.0,2.0,3.5],"label":"x","tags":[1],"dir":"/a/b"})");
  EXPECT_EQ(to_value(f).dump(), R"({"dir":"/a/b","label":"x","prices":[1.0,2.0,3.5],"tags":[1]})");
  EXPECT_EQ(read_failure<Fixed>(R"({"prices":[1,2]})"),
            "prices: invalid length 2, expected 3 elements");
  EXPECT_EQ(read_failure<Fixed>(R"({"prices":[1,2,3,4]})"),
            "prices: invalid length 4, expected 3 elements");
  // The position of the bad element is part of the path, whereas a wrong length is reported at the
  // array itself.
  EXPECT_EQ(read_failure<Fixed>(R"({"prices":[1,"2",3]})"),
            "prices[1]: invalid type: string, expected a number");
  EXPECT_EQ(read_failure<Fixed>(R"({"prices":null})"),
            "prices: invalid type: null, expected an array of 3 elements");
  EXPECT_EQ(read_failure<Fixed>(R"({"dir":7})"), "dir: invalid type: integer, expected a string");
}

TEST(FieldOptions, BlankValueIsWhereAPresentObjectStarts) {
  // Absent: the enclosing default. Present: missing keys take the blank values.
  const auto absent = read<HoldsBlank>("{}");
  // No blank key was given, so the member keeps DEFAULT_ENV and 0.5 from its initialisers.
  EXPECT_EQ(absent.blank, Blank{});
  const auto present = read<HoldsBlank>(R"({"blank":{"name":"m"},"list":[{},["E"]]})");
  // Reading starts from json_blank, which gives an empty env and a price of 0.0, and then sets
  // name to m.
  EXPECT_EQ(present.blank, (Blank{"", 0.0, "m"}));
  ASSERT_EQ(present.list.size(), 2u);
  EXPECT_EQ(present.list[0], (Blank{"", 0.0, "n"}));
  // The array form starts from the same blank value: "E" fills env by position, and price and name
  // stay as json_blank set them.
  EXPECT_EQ(present.list[1], (Blank{"E", 0.0, "n"}));
}

}  // namespace
}  // namespace testrec
