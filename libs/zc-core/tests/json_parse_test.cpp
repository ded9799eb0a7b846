#include <gtest/gtest.h>

#include "zc_core/json/parse.hpp"

namespace {

using zc_core::json::parse;
using zc_core::json::ReadError;
using zc_core::json::RepeatedKeys;

std::string parse_failure(std::string_view text, RepeatedKeys keys = RepeatedKeys::kRefuse) {
  try {
    parse(text, keys);
  } catch (const ReadError& e) {
    return e.what();
  }
  return "(parsed)";
}

TEST(Parse, KeepsMembersInTextOrder) {
  auto v = parse(R"({"b":1,"a":{"z":true,"y":null},"c":[1.5,-2,"x"]})");
  EXPECT_EQ(v.dump(), R"({"b":1,"a":{"z":true,"y":null},"c":[1.5,-2,"x"]})");
}

TEST(Parse, RepeatedKeysAreRefusedWithTheObjectsPath) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"s":{"k":1,"x":[],"k":2}})", "s: duplicate field `k`"},
      {R"({"s":[{},{"k":1,"k":1}]})", "s[1]: duplicate field `k`"},
      {R"({"o":{"p":{"q":{"r":0,"r":0}}}})", "o.p.q: duplicate field `r`"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_failure(c.text), c.error) << c.text;
}

TEST(Parse, RepeatedKeysKeepTheLastValueAtTheFirstPosition) {
  auto v = parse(R"({"a":1,"b":2,"a":{"n":3}})", RepeatedKeys::kLastWins);
  EXPECT_EQ(v.dump(), R"({"a":{"n":3},"b":2})");
}

TEST(Parse, RepeatedKeysInLargeObjectsAreFound) {
  std::string text = "{";
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k57\":0}";
  EXPECT_EQ(parse_failure(text), "duplicate field `k57`");
  EXPECT_EQ(parse(text, RepeatedKeys::kLastWins)["k57"], 0);
  EXPECT_EQ(parse(text, RepeatedKeys::kLastWins).size(), 100u);
}

TEST(Parse, SyntaxErrorsGiveKindLineAndColumnButNoInput) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "syntax error at line 1, column 0: unexpected end of input; expected '[', '{', or a literal"},
      {"{\"key\": tru}", "syntax error at line 1, column 12: invalid literal"},
      {"{\n  \"a\": 1,\n  \"b\": }", "syntax error at line 3, column 8: unexpected '}'; expected '[', '{', or a literal"},
      {"[1] x", "syntax error at line 1, column 5: invalid literal"},
      {"[1,]", "syntax error at line 1, column 4: unexpected ']'; expected '[', '{', or a literal"},
      {"{\"api_key\": \"sk-secret", "syntax error at line 1, column 22: invalid string: missing closing quote"},
      {"[01]", "syntax error at line 1, column 3: unexpected number literal; expected ']'"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_failure(c.text), c.error) << c.text;
  EXPECT_EQ(parse_failure("{\"api_key\": sk-secret-value}").find("secret"), std::string::npos);
}

TEST(Parse, NumbersKeepTheirKind) {
  auto v = parse("[1, -1, 1.0, 1e2, 18446744073709551615, 18446744073709551616]");
  EXPECT_TRUE(v[0].is_number_unsigned());
  EXPECT_TRUE(v[1].is_number_integer());
  EXPECT_TRUE(v[2].is_number_float());
  EXPECT_TRUE(v[3].is_number_float());
  EXPECT_TRUE(v[4].is_number_unsigned());
  EXPECT_TRUE(v[5].is_number_float());
}

}  // namespace
