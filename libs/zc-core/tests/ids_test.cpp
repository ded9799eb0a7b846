/*
 * Checks the generated ids, the timestamp text, the id validator and the compact source key. Ids
 * are tested for shape, for the time they encode, for order and for uniqueness under concurrent
 * use. The time checks compare against the system clock read around the call, so they depend on
 * that clock not being set back in the meantime.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "zc_core/ids.hpp"

namespace {

TEST(NewId, HasTheUlidShapeInLowerCase) {
  for (int i = 0; i < 1000; ++i) {
    const std::string id = zc_core::new_id();
    ASSERT_EQ(id.size(), 26u);
    // 26 characters of 5 bits hold 130 bits, but a ULID has only 128. The first character
    // therefore carries 3 bits and cannot exceed 7.
    EXPECT_GE(id[0], '0');
    EXPECT_LE(id[0], '7');
    // Besides upper case, the search covers i, l, o and u, which the ULID alphabet leaves out.
    EXPECT_EQ(id.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZilou"), std::string::npos) << id;
    EXPECT_TRUE(zc_core::is_valid_id(id));
  }
}

TEST(NewId, EncodesTheCreationTimeInTheFirstTenCharacters) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string id = zc_core::new_id();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const std::string alphabet = "0123456789abcdefghjkmnpqrstvwxyz";
  std::int64_t ms = 0;
  // Decodes base 32 with the most significant digit first: "10" would give 1 * 32 + 0 = 32. The
  // result is in milliseconds, so it must lie between the two clock readings.
  for (int i = 0; i < 10; ++i) ms = ms * 32 + static_cast<std::int64_t>(alphabet.find(id[i]));
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
}

TEST(NewId, SortsInCreationOrderAcrossMilliseconds) {
  using std::chrono::system_clock;
  const auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               system_clock::now().time_since_epoch())
        .count();
  };
  const std::string first = zc_core::new_id();
  // Read after the first id was made, so that id's millisecond is at most this one. Waiting for a
  // strictly later value guarantees different time parts; within one millisecond this test
  // promises no order.
  const auto made_by = now_ms();
  // The second id is made once the wall clock has moved on to a later millisecond.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (now_ms() <= made_by) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the wall clock stands still";
    std::this_thread::yield();
  }
  const std::string second = zc_core::new_id();
  EXPECT_LT(first, second);
}

TEST(NewId, IsUniqueAcrossThreads) {
  std::vector<std::vector<std::string>> made(4);
  std::vector<std::thread> threads;
  // Each thread appends only to its own list, so the lists need no lock. They are merged after all
  // threads have been joined.
  for (auto& list : made)
    threads.emplace_back([&list] {
      for (int i = 0; i < 20000; ++i) list.push_back(zc_core::new_id());
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (auto& list : made) all.insert(list.begin(), list.end());
  // 4 threads times 20000 ids. A single duplicate would leave the set smaller.
  EXPECT_EQ(all.size(), 80000u);
}

TEST(NowIso, HasTheFixedShape) {
  const std::string ts = zc_core::now_iso();
  ASSERT_EQ(ts.size(), 24u);
  EXPECT_EQ(ts[4], '-');
  EXPECT_EQ(ts[7], '-');
  EXPECT_EQ(ts[10], 'T');
  EXPECT_EQ(ts[13], ':');
  EXPECT_EQ(ts[16], ':');
  EXPECT_EQ(ts[19], '.');
  EXPECT_EQ(ts[23], 'Z');
  // The 17 positions not taken by one of the seven separators.
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18, 20, 21, 22})
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(ts[i]))) << ts;
}

TEST(NowIso, AgreesWithTheSystemClock) {
  const auto now = std::chrono::system_clock::now();
  const std::string ts = zc_core::now_iso();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Ten characters of date plus the terminating zero.
  char date[11];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  EXPECT_EQ(ts.substr(0, 10), date);  // may flake only across midnight UTC
}

// The last row passes its length explicitly, since a plain literal would end at the zero byte and
// test only "a". The row before it uses UTF-8 bytes outside ASCII, which must not count as
// letters.
TEST(IsValidId, AcceptsOnlyOneToSixtyFourAsciiLettersAndDigits) {
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"", false},
      {"a", true},
      {"7", true},
      {"ABCxyz019", true},
      {std::string(64, 'z'), true},
      {std::string(65, 'z'), false},
      {"a-b", false},
      {"a_b", false},
      {"a b", false},
      {"a.b", false},
      {"../etc", false},
      {"caf\xC3\xA9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(zc_core::is_valid_id(c.id), c.valid) << c.id;
}

TEST(ChromiumSourceId, WritesCompactArrays) {
  using zc_core::chromium_source_id;
  // The two optional parts behave differently: a missing first one is written as null, while a
  // missing last one is dropped and shortens the array.
  EXPECT_EQ(chromium_source_id(std::nullopt, 7, std::nullopt), "[null,7]");
  EXPECT_EQ(chromium_source_id(std::nullopt, -1, std::nullopt), "[null,-1]");
  EXPECT_EQ(chromium_source_id("chrome", 42, "c1"), R"(["chrome","c1",42])");
  // An empty string is a value and keeps its place, so it gives another key than a missing part.
  EXPECT_EQ(chromium_source_id("chrome", 42, ""), R"(["chrome","",42])");
  EXPECT_EQ(chromium_source_id(std::string("a\"b\\c\n"), 1, std::nullopt),
            R"(["a\"b\\c\n",1])");
  EXPECT_EQ(chromium_source_id("é", INT64_MIN, std::nullopt), "[\"é\",-9223372036854775808]");
  EXPECT_NE(chromium_source_id("chrome", 42, std::nullopt), chromium_source_id("chrome", 42, "c1"));
}

}  // namespace
