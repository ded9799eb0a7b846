/*
 * Checks the exact text that the writer's append functions produce for strings, floating-point
 * numbers and integers. Strings are also parsed again and compared with the generic dump, so both
 * writers have to agree on escaping. Floats and doubles share one table whose flag picks the
 * function.
 */
#include <gtest/gtest.h>

#include "zc_core/json/parse.hpp"
#include "zc_core/json/writer.hpp"

namespace {

using namespace zc_core::json;

std::string str(std::string_view s) {
  std::string out;
  append_string(out, s);
  return out;
}

TEST(Writer, EscapesStringsLikeEveryJsonTextOfTheSystem) {
  // Malformed UTF-8 becomes U+FFFD: the cut sequence E6 97 gives one, but ED A0 80 gives three,
  // one for each byte.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"日本語 é 😀", "\"日本語 é 😀\""},
      {"bad\xff", "\"bad\xEF\xBF\xBD\""},
      {"cut\xE6\x97", "\"cut\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate is not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(str(c.in), c.out);
    EXPECT_NO_THROW(parse(str(c.in)));
  }
  // The generic dumps escape the same way.
  EXPECT_EQ(dump_compact(nlohmann::json(std::string("q\"\n\x01 é"))), str("q\"\n\x01 é"));
}

TEST(Writer, FloatsInTheirShortestForm) {
  const struct {
    double (*make)();
    bool is_float;
    const char* out;
  } cases[] = {
      {[] { return 0.62; }, true, "0.62"},
      {[] { return 0.85; }, true, "0.85"},
      {[] { return 2.0; }, false, "2.0"},
      {[] { return 3.0; }, true, "3.0"},
      {[] { return -0.5; }, false, "-0.5"},
      {[] { return 0.1; }, false, "0.1"},
      {[] { return 1e-7; }, false, "1e-07"},
      {[] { return 123456.789; }, false, "123456.789"},
  };
  for (const auto& c : cases) {
    std::string out;
    if (c.is_float)
      append_float(out, static_cast<float>(c.make()));
    else
      append_double(out, c.make());
    EXPECT_EQ(out, c.out);
  }
  // float_to_double goes to the double nearest the float's short text; a plain widening would give
  // about 0.620000005 and dump with those extra digits.
  EXPECT_EQ(nlohmann::json(float_to_double(0.62f)).dump(), "0.62");
  EXPECT_EQ(float_to_double(0.62f), 0.62);
}

TEST(Writer, Integers) {
  std::string out;
  // INT64_MIN has no positive int64 counterpart, so its digits cannot come from simply negating
  // it.
  append_int(out, INT64_MIN);
  out += ',';
  append_uint(out, UINT64_MAX);
  EXPECT_EQ(out, "-9223372036854775808,18446744073709551615");
}

}  // namespace
