// The property values shared by the plug-in and its host.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "cf/cf.hpp"

namespace {

using cf::Ref;

// Gives a value with one reference that belongs to the caller, who must wrap it in a Ref or
// release it.
cf::TypeRef s(const char* text) {
  return cf::as_type(cf::string_create(text));
}
cf::TypeRef n(std::int64_t v) {
  return cf::as_type(cf::number_create(v));
}

TEST(CfValues, DictionariesKeepInsertionOrderAndReplaceInPlace) {
  cf::Dictionary* d = cf::dictionary_create_mutable(0);
  Ref<cf::Dictionary> owned(d);
  // "alpha" comes twice. The fourth pass replaces its value 1 with 3 and leaves it in second
  // place, so the count ends at 3 and not 4.
  const char* keys[] = {"zeta", "alpha", "mid", "alpha"};
  for (int i = 0; i < 4; ++i) {
    // Both Refs let go at the end of each pass, so after the loop only the dictionary holds the
    // values. The retain count of 2 checked further down relies on that: one for the dictionary
    // and one for its copy.
    Ref<cf::Object> k(s(keys[i])), v(n(i));
    ASSERT_TRUE(cf::dictionary_set(d, k.get(), v.get()));
  }
  ASSERT_EQ(cf::dictionary_count(d), 3u);
  const char* order[] = {"zeta", "alpha", "mid"};
  const std::int64_t values[] = {0, 3, 2};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_STREQ(cf::string_data(cf::as_string(cf::dictionary_key_at(d, i))), order[i]);
    EXPECT_EQ(cf::number_int64(cf::as_number(cf::dictionary_value_at(d, i))), values[i]);
  }
  EXPECT_EQ(cf::dictionary_get(d, "nothing"), nullptr);

  // A copy is equal, immutable, and holds the same values (retained, not duplicated).
  Ref<cf::Dictionary> copy(cf::dictionary_copy(d));
  EXPECT_TRUE(cf::equal(cf::as_type(copy.get()), cf::as_type(d)));
  EXPECT_EQ(cf::dictionary_value_at(copy.get(), 0), cf::dictionary_value_at(d, 0));
  EXPECT_EQ(cf::retain_count(cf::dictionary_value_at(d, 0)), 2);
  Ref<cf::Object> k(s("new")), v(n(1));
  // The cast gets past the const of the copy to show that the refusal happens at run time as well.
  // The count must then still be 3.
  EXPECT_FALSE(cf::dictionary_set(const_cast<cf::Dictionary*>(copy.get()), k.get(), v.get()));
  EXPECT_EQ(cf::dictionary_count(copy.get()), 3u);
}

TEST(CfValues, Equality) {
  // Each row owns its two values and the loop releases them after the comparison. The rows with
  // nullptr therefore also need release to accept null.
  const struct {
    cf::TypeRef a, b;
    bool equal;
  } cases[] = {
      {s("abc"), s("abc"), true},
      {s("abc"), s("abC"), false},
      {n(1), cf::as_type(cf::number_create_double(1.0)), true},
      {n(1), cf::as_type(cf::number_create_double(1.5)), false},
      {n(1), s("1"), false},
      {nullptr, nullptr, true},
      {n(1), nullptr, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cf::equal(c.a, c.b), c.equal);
    cf::release(c.a);
    cf::release(c.b);
  }
  // Dictionaries compare by content in any order, arrays element by element.
  cf::Dictionary* x = cf::dictionary_create_mutable(2);
  cf::Dictionary* y = cf::dictionary_create_mutable(2);
  Ref<cf::Object> a(s("a")), b(s("b")), one(n(1)), two(n(2));
  cf::dictionary_set(x, a.get(), one.get());
  cf::dictionary_set(x, b.get(), two.get());
  cf::dictionary_set(y, b.get(), two.get());
  cf::dictionary_set(y, a.get(), one.get());
  EXPECT_TRUE(cf::equal(cf::as_type(x), cf::as_type(y)));
  // y now holds b:2, a:2 against a:1, b:2 in x. The keys and the count still agree, so only the
  // comparison of values can tell the two apart.
  cf::dictionary_set(y, a.get(), two.get());
  EXPECT_FALSE(cf::equal(cf::as_type(x), cf::as_type(y)));
  cf::Array* p = cf::array_create_mutable(0);
  cf::Array* q = cf::array_create_mutable(0);
  cf::array_append(p, one.get());
  cf::array_append(p, two.get());
  cf::array_append(q, two.get());
  cf::array_append(q, one.get());
  EXPECT_FALSE(cf::equal(cf::as_type(p), cf::as_type(q)));
  for (auto v : {cf::as_type(x), cf::as_type(y), cf::as_type(p), cf::as_type(q)}) cf::release(v);
}

TEST(CfValues, StringsAreUtf8AndCopyOnlyWhenTheyFit) {
  EXPECT_NE(cf::Ref<cf::String>(cf::string_create("Grüße, 音频")).get(), nullptr);
  // Each string breaks UTF-8 in another way: an overlong form, an encoded surrogate, a code point
  // above U+10FFFF, and a three-byte sequence that ends after two bytes.
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "abc\xE2\x82"}) {
    EXPECT_EQ(cf::string_create(bad), nullptr) << bad;
  }
  cf::release(cf::as_type(cf::string_create("Grüße, 音频")));

  Ref<cf::String> text(cf::string_create("abcd"));
  char buffer[5];
  EXPECT_TRUE(cf::string_copy_utf8(text.get(), buffer, 5));
  EXPECT_STREQ(buffer, "abcd");
  // Four characters and the terminator need five bytes. With room for four the copy fails and
  // leaves an empty string, not a shortened "abc".
  EXPECT_FALSE(cf::string_copy_utf8(text.get(), buffer, 4));
  EXPECT_STREQ(buffer, "");
  // The explicit length keeps the two bytes after the NUL, which a plain C string would lose.
  Ref<cf::String> with_nul(cf::string_create("ab\0cd", 5));
  EXPECT_EQ(cf::string_length(with_nul.get()), 5u);
  EXPECT_FALSE(cf::string_copy_utf8(with_nul.get(), buffer, 5));
}

TEST(CfValues, NumbersReadAsIntegers) {
  // Fractions are cut toward zero, so -2.9 gives -2 and not -3. A bare cast of 1e300 or NaN to an
  // integer is undefined in C++, so the conversion has to settle those first: it clamps to the
  // nearest limit and turns NaN into 0.
  const struct {
    cf::NumberRef number;
    std::int64_t expected;
  } cases[] = {
      {cf::number_create(-7), -7},
      {cf::number_create_double(2.9), 2},
      {cf::number_create_double(-2.9), -2},
      {cf::number_create_double(1e300), INT64_MAX},
      {cf::number_create_double(-1e300), INT64_MIN},
      {cf::number_create_double(std::nan("")), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cf::number_int64(c.number), c.expected);
    cf::release(cf::as_type(c.number));
  }
}

TEST(CfValues, ReferenceCountsAndTypes) {
  cf::TypeRef v = s("x");
  EXPECT_EQ(cf::retain_count(v), 1);
  // retained() adds a reference, while the plain Ref constructor takes over the one it is given.
  // Mixing them up leaks the value or frees it too early.
  Ref<cf::Object> second = Ref<cf::Object>::retained(v);
  EXPECT_EQ(cf::retain_count(v), 2);
  {
    Ref<cf::Object> third = second;
    EXPECT_EQ(cf::retain_count(v), 3);
  }
  // This gives up the reference from s(). The value lives on through second, which is why v may
  // still be used below.
  cf::release(v);
  EXPECT_EQ(cf::retain_count(v), 1);
  EXPECT_EQ(cf::type_of(v), cf::Type::kString);
  EXPECT_EQ(cf::as_number(v), nullptr);
  EXPECT_EQ(cf::type_of(nullptr), cf::Type::kInvalid);
  const std::uint64_t not_a_value[4] = {};
  EXPECT_EQ(cf::type_of(reinterpret_cast<cf::TypeRef>(not_a_value)), cf::Type::kInvalid);
}

}  // namespace
