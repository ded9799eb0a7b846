/*
 * Checks how a query becomes search terms and how document pages become a limited list of ranked
 * text fragments. Pages come from a PageMap keyed by content hash, or from disk when the map has
 * no entry; those read from disk are handed back in fresh, and documents that cannot be used are
 * named in unavailable. Helpers build ready documents with prepared pages and shorten the results
 * to comparable strings.
 */
#include <gtest/gtest.h>

#include "zc_insight/context_documents/excerpts.hpp"
#include "zc_test/documents.hpp"

namespace zc_insight::context_documents {
namespace {

using zc_core::context::ContextDocument;
using Terms = std::vector<std::string>;

// A ready document whose pages are given as cached.
ContextDocument cached(const std::string& name, PageMap& saved, std::vector<Page> pages) {
  ContextDocument d;
  d.id = "id-" + name;
  d.name = name;
  // The made-up path means the tests rely on the pages in the map and not on a file.
  d.path = "/nowhere/" + name;
  d.status = "ready";
  d.hash = "hash-" + name;
  // Pages are found by hash, so names must differ within one map or a later document would
  // overwrite the earlier one's pages.
  saved[*d.hash] = std::move(pages);
  return d;
}

// "name page length" of each excerpt.
std::vector<std::string> picked(const Excerpts& result) {
  std::vector<std::string> out;
  for (const auto& e : result.excerpts)
    out.push_back(e["name"].get<std::string>() + " " + e["page"].get<std::string>() + " " +
                  std::to_string(e["text"].get<std::string>().size()));
  return out;
}

TEST(QueryTerms, WordsOfTwoOrMoreCharactersOnceEachInLowerCase) {
  std::string many;
  // Builds w0x to w129x, ten more words than the 120 terms that are kept.
  for (int i = 0; i < 130; ++i) many += "w" + std::to_string(i) + "x ";
  const std::string long_word(100, 'z');
  // Single characters are dropped, repeats count once, and lower-casing covers É as well as ASCII.
  // A 100-letter word is cut to 80. A run of five CJK characters gives its three trigrams first,
  // then its four bigrams, while x会 stays one term.
  const std::vector<std::pair<std::string, Terms>> cases{
      {"", {}},
      {"a I - ! 7", {}},
      {"AI q3, ai Q3!", {"ai", "q3"}},
      {"Hello hello WORLD", {"hello", "world"}},
      {"STRASSE Straße ÉTÉ", {"strasse", "straße", "été"}},
      {long_word + " tail", {std::string(80, 'z'), "tail"}},
      {"会议记录表", {"会议记", "议记录", "记录表", "会议", "议记", "记录", "录表"}},
      {"x会", {"x会"}},
  };
  for (const auto& [query, terms] : cases) EXPECT_EQ(query_terms(query), terms) << query;

  EXPECT_EQ(query_terms(many).size(), 120u);
  // The last term is w119x, so the first 120 words are the ones that stay.
  EXPECT_EQ(query_terms(many).back(), "w119x");
  // Eleven CJK characters give nine trigrams and ten bigrams; 25 give 20 of each.
  EXPECT_EQ(query_terms("一二三四五六七八九十百").size(), 19u);
  // Uncut, 25 characters would give 23 trigrams and 24 bigrams.
  EXPECT_EQ(query_terms("一二三四五六七八九十百千万亿兆京垓秭穰沟涧正载极恒").size(), 40u);
}

TEST(Excerpts, PagesAreCutIntoFragmentsOnCharacterBoundaries) {
  PageMap saved;
  // The two bytes of é sit at offsets 1399 and 1400, so a cut at 1400 would split it. The fragment
  // ends at 1399 instead, leaving 2 + 10 = 12 bytes for the next.
  const std::string multi = std::string(1399, 'm') + "é" + std::string(10, 'n');
  const auto doc =
      cached("a.md", saved, {{"1", std::string(3000, 'a')}, {"2", "  \n "}, {"3", multi}});
  // Page 1 splits into 1400 + 1400 + 200 bytes, and the blank page 2 gives no fragment.
  const auto result = excerpts({doc}, "", saved);
  EXPECT_EQ(picked(result), (std::vector<std::string>{"a.md 1 1400", "a.md 1 1400", "a.md 1 200",
                                                      "a.md 3 1399", "a.md 3 12"}));
  EXPECT_EQ(result.excerpts[0].dump(),
            R"({"document_id":"id-a.md","name":"a.md","page":"1","text":")" +
                std::string(1400, 'a') + "\"}");
  EXPECT_TRUE(result.unavailable.empty());
  EXPECT_TRUE(result.fresh.empty());
}

TEST(Excerpts, WithoutTermsTheFirstFragmentsFillTheBudget) {
  PageMap saved;
  std::vector<Page> pages;
  // Six pages use 8400 bytes, the seventh is cut to the 600 left of a 9000-byte budget, and the
  // eighth gets nothing.
  for (int i = 1; i <= 8; ++i) pages.push_back({std::to_string(i), std::string(1400, 'x')});
  const auto doc = cached("a.md", saved, pages);
  EXPECT_EQ(picked(excerpts({doc}, "a ! ?", saved)),
            (std::vector<std::string>{"a.md 1 1400", "a.md 2 1400", "a.md 3 1400", "a.md 4 1400",
                                      "a.md 5 1400", "a.md 6 1400", "a.md 7 600"}));
}

TEST(Excerpts, ShortTermHitsAndBm25RankFragments) {
  PageMap saved;
  // Page 2 holds both ai and q3, so it beats A.md page 1 with one hit. Fragments without a hit
  // still follow while the budget lasts.
  const auto b =
      cached("B.md", saved, {{"1", "nothing relevant here"}, {"2", "the AI team met in Q3"}});
  const auto a = cached("A.md", saved,
                        {{"1", "ai only"},
                         {"2", "Budget review: the budget grew"},
                         {"3", "one budget mention among many other words here"}});
  // Only two-character words: more hits first, ties in document order.
  EXPECT_EQ(
      picked(excerpts({b, a}, "ai q3", saved)),
      (std::vector<std::string>{"B.md 2 21", "A.md 1 7", "B.md 1 21", "A.md 2 30", "A.md 3 46"}));
  // A long term goes to the full-text index: more and denser matches rank higher.
  EXPECT_EQ(
      picked(excerpts({b, a}, "BUDGET", saved)),
      (std::vector<std::string>{"A.md 2 30", "A.md 3 46", "B.md 1 21", "B.md 2 21", "A.md 1 7"}));
  // Equal scores keep the document order given.
  EXPECT_EQ(picked(excerpts({a, b}, "zzz", saved)).front(), "A.md 1 7");
  // Swapping the documents swaps the winner, so ties follow the argument order and not the name.
  EXPECT_EQ(picked(excerpts({b, a}, "zzz", saved)).front(), "B.md 1 21");
}

TEST(Excerpts, DocumentsThatCannotBeUsedAreNamed) {
  zc_test::TempDir dir;
  PageMap saved;
  const auto first = cached("first.md", saved, {{"1", std::string(3'000'000, 'a')}});
  // With the 9 bytes from disk and the 3,000,000 of first.md, this passes the total text limit.
  // after.md is then refused too, although it holds one byte.
  const auto second = cached("second.md", saved, {{"1", std::string(1'000'001, 'b')}});
  const auto after = cached("after.md", saved, {{"1", "c"}});
  ContextDocument no_hash = first;
  no_hash.name = "nohash.md";
  // Its pages are in the map under the hash of first.md, but without a hash they cannot be looked
  // up.
  no_hash.hash.reset();

  const auto file = dir.write("disk.txt", "from disk");
  ContextDocument disk;
  disk.id = "disk";
  disk.name = "disk.txt";
  disk.path = file.string();
  disk.hash = digest("from disk");
  ContextDocument changed = disk;
  changed.name = "changed.txt";
  // Same file on disk, but its contents do not match this digest, so the text is not used.
  changed.hash = digest("older text");

  const auto result = excerpts({no_hash, disk, changed, first, second, after}, "", saved);
  EXPECT_EQ(result.unavailable,
            (std::vector<std::string>{"nohash.md", "changed.txt", "second.md", "after.md"}));
  EXPECT_EQ(result.excerpts.front()["text"], "from disk");
  // Only pages read from disk appear here; those found in the map are not returned again.
  EXPECT_EQ(result.fresh, (PageMap{{*disk.hash, {{"1", "from disk"}}}}));
}

}  // namespace
}  // namespace zc_insight::context_documents
