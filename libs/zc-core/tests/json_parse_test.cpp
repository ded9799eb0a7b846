/*
 * Checks the step from text to a JSON value that comes before any record is read. The parser keeps
 * members in text order, and the caller chooses whether repeated keys are all kept or reduced to
 * the last one. Malformed text ends in a ReadError with line and column, and nesting beyond 512
 * levels in the subtype NestingTooDeep. Two helpers turn these exceptions into a message or a yes
 * or no.
 */
#include <gtest/gtest.h>

#include "zc_core/json/parse.hpp"

namespace {

using zc_core::json::parse;
using zc_core::json::ReadError;
using zc_core::json::RepeatedKeys;

// Gives the error message, or "(parsed)" on success. By default it keeps repeated keys.
std::string parse_failure(std::string_view text, RepeatedKeys keys = RepeatedKeys::kKeepAll) {
  try {
    parse(text, keys);
  } catch (const ReadError& e) {
    return e.what();
  }
  return "(parsed)";
}

// Whether parsing fails as too deep rather than with any other error.
bool fails_too_deep(std::string_view text) {
  // NestingTooDeep has to be caught before ReadError. It is a ReadError too, as parse_failure
  // relies on, so the other order would never reach its handler.
  try {
    parse(text);
  } catch (const zc_core::json::NestingTooDeep&) {
    return true;
  } catch (const ReadError&) {
  }
  return false;
}

TEST(Parse, KeepsMembersInTextOrder) {
  auto v = parse(R"({"b":1,"a":{"z":true,"y":null},"c":[1.5,-2,"x"]})");
  EXPECT_EQ(v.dump(), R"({"b":1,"a":{"z":true,"y":null},"c":[1.5,-2,"x"]})");
}

TEST(Parse, RepeatedKeysAreKeptInTextOrderForTheRecordReader) {
  // Whether a key may stand twice is the reading record's business: parsing keeps every member.
  EXPECT_EQ(parse(R"({"a":1,"b":2,"a":{"n":3}})", RepeatedKeys::kKeepAll).dump(),
            R"({"a":1,"b":2,"a":{"n":3}})");
  EXPECT_EQ(parse(R"({"s":[{},{"k":1,"k":1}]})", RepeatedKeys::kKeepAll).dump(),
            R"({"s":[{},{"k":1,"k":1}]})");
}

TEST(Parse, RepeatedKeysKeepTheLastValueAtTheFirstPosition) {
  auto v = parse(R"({"a":1,"b":2,"a":{"n":3}})", RepeatedKeys::kLastWins);
  // The value comes from the second a, but the key stays in front of b, where it first stood.
  EXPECT_EQ(v.dump(), R"({"a":{"n":3},"b":2})");
}

TEST(Parse, RepeatedKeysInLargeObjectsAreFound) {
  std::string text = "{";
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k57\":0}";
  // The repeated key is the last of 101 members and lies far from its first occurrence. Its value
  // changes from 57 to 0, and the object ends up with 100 members instead of 101.
  EXPECT_EQ(parse(text, RepeatedKeys::kLastWins)["k57"], 0);
  EXPECT_EQ(parse(text, RepeatedKeys::kLastWins).size(), 100u);
  EXPECT_EQ(parse(text, RepeatedKeys::kKeepAll).size(), 101u);
}

// The column is that of the last character read. In [1e400] the number ends at column 6, which is
// where the overflow is reported; in [01] the 0 is already a complete number, so the 1 at column 3
// is the surprise.
TEST(Parse, SyntaxErrorsGiveKindLineAndColumnButNoInput) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"",
       "syntax error at line 1, column 0: unexpected end of input; expected '[', '{', or a "
       "literal"},
      {"{\"key\": tru}", "syntax error at line 1, column 12: invalid literal"},
      {"{\n  \"a\": 1,\n  \"b\": }",
       "syntax error at line 3, column 8: unexpected '}'; expected '[', '{', or a literal"},
      {"[1] x", "syntax error at line 1, column 5: invalid literal"},
      {"[1,]", "syntax error at line 1, column 4: unexpected ']'; expected '[', '{', or a literal"},
      {"{\"api_key\": \"sk-secret",
       "syntax error at line 1, column 22: invalid string: missing closing quote"},
      {"[01]", "syntax error at line 1, column 3: unexpected number literal; expected ']'"},
      {"[1e400]", "syntax error at line 1, column 6: number overflow"},
      {"{\n \"a\": -1e999}", "syntax error at line 2, column 12: number overflow"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_failure(c.text), c.error) << c.text;
    EXPECT_FALSE(fails_too_deep(c.text)) << c.text;
  }
  // The text may hold keys or passwords, so the message must not repeat any of it.
  EXPECT_EQ(parse_failure("{\"api_key\": sk-secret-value}").find("secret"), std::string::npos);
  // A number too large for a double is not quoted back, however long it is.
  const std::string digits = "[" + std::string(5000, '9') + "]";
  // The opening bracket and 5000 digits make column 5001, the end of the number.
  EXPECT_EQ(parse_failure(digits), "syntax error at line 1, column 5001: number overflow");
}

// Text nested `depth` levels deep: arrays, or objects whose one member is "k".
std::string nested(std::size_t depth, bool objects) {
  // The innermost value is a 0, so a depth of 2 gives [[0]] or {"k":{"k":0}}.
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += objects ? "{\"k\":" : "[";
  text += "0";
  for (std::size_t i = 0; i < depth; ++i) text += objects ? '}' : ']';
  return text;
}

TEST(Parse, NestingDeeperThanTheLimitIsASyntaxErrorAtItsPlace) {
  for (const auto keys : {RepeatedKeys::kKeepAll, RepeatedKeys::kLastWins}) {
    EXPECT_NO_THROW(parse(nested(512, false), keys));
    EXPECT_NO_THROW(parse(nested(512, true), keys));
    EXPECT_EQ(parse_failure(nested(513, false), keys),
              "syntax error at line 1, column 513: nesting deeper than 512 levels");
    // Each object level takes five characters, {"k":, so the brace that opens level 513 stands at
    // 512 * 5 + 1 = 2561. The error comes there, however much deeper the text goes.
    EXPECT_EQ(parse_failure(nested(100000, true), keys),
              "syntax error at line 1, column 2561: nesting deeper than 512 levels");
  }
  // Brackets inside strings do not count; the place is given on its own line.
  const std::string text = "[\"[[[\\\"[\",\n" + nested(600, false) + "]";
  // The bracket on the first line is level 1, so the 512th bracket on the second line opens level
  // 513.
  EXPECT_EQ(parse_failure(text),
            "syntax error at line 2, column 512: nesting deeper than 512 levels");
  // Its own kind, also where the text would have failed later for another reason.
  EXPECT_TRUE(fails_too_deep(nested(513, true)));
  // The limit is hit at bracket 513, before the wrong brace is reached. With 500 brackets the
  // brace comes first and gives an ordinary syntax error.
  EXPECT_TRUE(fails_too_deep(std::string(600, '[') + "}"));
  EXPECT_FALSE(fails_too_deep(std::string(500, '[') + "}"));
}

TEST(Parse, NumbersKeepTheirKind) {
  // The fifth number is the largest unsigned 64-bit value. The sixth is one more and becomes a
  // float instead of failing. 1e2 is a float because of its exponent, although its value is whole.
  auto v = parse("[1, -1, 1.0, 1e2, 18446744073709551615, 18446744073709551616]");
  EXPECT_TRUE(v[0].is_number_unsigned());
  EXPECT_TRUE(v[1].is_number_integer());
  EXPECT_TRUE(v[2].is_number_float());
  EXPECT_TRUE(v[3].is_number_float());
  EXPECT_TRUE(v[4].is_number_unsigned());
  EXPECT_TRUE(v[5].is_number_float());
}

}  // namespace
