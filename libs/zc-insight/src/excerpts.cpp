// Choosing excerpts of reference documents for a query.
#include "zc_insight/context_documents/excerpts.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <unordered_set>

#include "unicode_text.hpp"
#include "zc_store/connection.hpp"

namespace zc_insight::context_documents {

namespace {

constexpr std::size_t kMaxWordChars = 80;
constexpr std::size_t kMaxNgramStarts = 20;
constexpr std::size_t kMaxShortTermChars = 2;

// Covers kana and the main ideograph blocks. Hangul lies outside, so words in it are treated like
// those of alphabetic scripts.
bool is_cjk(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF);
}

// A key whose order is the IEEE total order of doubles.
std::int64_t total_order_key(double d) {
  const auto bits = std::bit_cast<std::int64_t>(d);
  // For a negative number the shift yields ones in all bits but the sign, so the magnitude is
  // inverted and -2.0 sorts below -1.0. Others stay as they are. Unlike a plain comparison of
  // doubles, this gives NaN a fixed place too, which sorting needs.
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) zc_insight::detail::next_code_point(s, i);
  return n;
}

// The full-text query: every term of 3 or more characters as a quoted string, joined by OR.
std::string match_query(const std::vector<std::string>& terms) {
  std::string query;
  for (const auto& term : terms) {
    // The trigram index cannot match fewer than three characters. Shorter terms are scored by the
    // substring search in FragmentIndex::excerpts.
    if (char_count(term) <= kMaxShortTermChars) continue;
    if (!query.empty()) query += " OR ";
    query += '"';
    for (const char c : term) {
      if (c == '"') query += '"';
      query += c;
    }
    query += '"';
  }
  return query;
}

}  // namespace

// Splits the lower-cased query at characters that are not alphanumeric and keeps each term once,
// in order of first appearance. "The plan B" gives "the" and "plan", as single characters are
// dropped.
std::vector<std::string> query_terms(std::string_view query) {
  const std::string lowered = zc_insight::detail::lower(query);
  const std::string_view text = lowered;
  std::vector<std::string> terms;
  std::unordered_set<std::string> seen;
  const auto add = [&](std::string_view term) {
    if (seen.emplace(term).second) terms.emplace_back(term);
  };
  std::vector<std::size_t> starts;  // byte offset of each character of the word, then its end
  bool cjk = false;
  const auto end_word = [&](std::size_t end) {
    // The end offset closes the list, so that the length of any piece is the difference of two
    // entries. A two-letter ASCII word at offset 0 gives 0, 1, 2.
    starts.push_back(end);
    const std::size_t chars = std::min(starts.size() - 1, kMaxWordChars);
    if (chars >= 2) {
      const auto piece = [&](std::size_t from, std::size_t n) {
        return text.substr(starts[from], starts[from + n] - starts[from]);
      };
      if (cjk) {
        // CJK text has no spaces between words, so overlapping pieces stand in for them. Four
        // characters ABCD give ABC, BCD, AB, BC and CD. The longer ones come first and so are the
        // last to be lost to the term limit.
        for (std::size_t n : {std::size_t{3}, std::size_t{2}})
          for (std::size_t s = 0; s + n <= chars && s < kMaxNgramStarts; ++s) add(piece(s, n));
      } else {
        add(piece(0, chars));
      }
    }
    starts.clear();
    cjk = false;
  };
  std::size_t i = 0;
  while (i < text.size() && terms.size() < kMaxTerms) {
    const std::size_t at = i;
    const char32_t c = zc_insight::detail::next_code_point(text, i);
    if (zc_insight::detail::is_alnum(c)) {
      // Only the first 80 characters count; CJK is decided on them too.
      if (starts.size() < kMaxWordChars) cjk = cjk || is_cjk(c);
      starts.push_back(at);
    } else if (!starts.empty()) {
      end_word(at);
    }
  }
  // A word that runs to the end of the text has no separator after it to finish it.
  if (!starts.empty() && terms.size() < kMaxTerms) end_word(text.size());
  // The limit is tested between characters, but a single CJK word can add many terms at once and
  // overshoot it.
  if (terms.size() > kMaxTerms) terms.resize(kMaxTerms);
  return terms;
}

// A piece of one page. The source member is an index into sources_, which holds the document's id
// and name.
struct FragmentIndex::Fragment {
  std::size_t source = 0;
  std::string locator;
  std::string text;
  std::string lowered;  // made when a query has short terms
};

// The private full-text index: a contentless trigram table in an in-memory database.
struct FragmentIndex::Index {
  std::unique_ptr<zc_store::Connection> db;
};

FragmentIndex::FragmentIndex(const std::vector<zc_core::context::ContextDocument>& documents,
                             PageMap saved) {
  // Runs across all documents and includes the one that crosses the limit, so later documents that
  // load are reported unavailable as well.
  std::size_t total = 0;
  for (const auto& document : documents) {
    std::vector<Page> pages;
    try {
      pages = pages_of(document, saved, fresh_);
    } catch (const std::exception&) {
      unavailable_.push_back(document.name);
      continue;
    }
    for (const auto& page : pages) total += page.text.size();
    if (total > kMaxExcerptSourceBytes) {
      unavailable_.push_back(document.name);
      continue;
    }
    const std::size_t source = sources_.size();
    sources_.emplace_back(document.id, document.name);
    for (auto& page : pages) {
      std::string_view rest = page.text;
      while (!rest.empty()) {
        // Cuts on a character boundary so that no piece holds half a character. The cut must be
        // above zero or the loop would not end, so the maximum has to fit at least one whole
        // character.
        const std::size_t cut =
            rest.size() > kMaxFragmentBytes
                ? zc_insight::detail::floor_char_boundary(rest, kMaxFragmentBytes)
                : rest.size();
        const std::string_view piece = zc_insight::detail::trim_space(rest.substr(0, cut));
        rest.remove_prefix(cut);
        if (!piece.empty())
          fragments_.push_back(Fragment{source, page.locator, std::string(piece), {}});
      }
    }
  }
}

// Defined here because destroying the members needs the complete Fragment and Index types.
FragmentIndex::~FragmentIndex() = default;

void FragmentIndex::build_index() {
  auto index = std::make_unique<Index>();
  index->db = zc_store::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                         SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  index->db->exec(
      "CREATE VIRTUAL TABLE fragments USING fts5(text, content='', tokenize='trigram')");
  // Room for the whole index in the table's in-memory hash: written as one segment, with no
  // merges while inserting, it builds in about two thirds of the time and is queried faster.
  // Scores do not depend on it; a library without the option builds the default way.
  try {
    index->db->exec("INSERT INTO fragments(fragments, rank) VALUES('hashsize', 16777216)");
  } catch (const zc_store::SqliteError&) {
  }
  zc_store::Transaction tx(*index->db);
  // Row ids are the fragment's position plus one, and excerpts() subtracts it again. The table
  // does not store the text, so fragments_ must keep its order once the index is built.
  for (std::size_t i = 0; i < fragments_.size(); ++i)
    index->db->prepare("INSERT INTO fragments(rowid,text) VALUES(?1,?2)")
        .bind(1, static_cast<std::int64_t>(i + 1))
        .bind(2, std::string_view(fragments_[i].text))
        .run();
  tx.commit();
  // Assigned last, so a failure on the way leaves index_ empty rather than half filled.
  index_ = std::move(index);
}

// Ranks the fragments by short-term hits plus full-text score and returns the best until the byte
// budget is spent. Fragments without a hit are not filtered out; they merely come last.
std::vector<nlohmann::json> FragmentIndex::excerpts(std::string_view query) {
  const auto terms = query_terms(query);
  std::vector<std::string_view> short_terms;
  for (const auto& t : terms)
    if (char_count(t) <= kMaxShortTermChars) short_terms.push_back(t);

  std::vector<double> score(fragments_.size(), 0.0);
  if (!short_terms.empty()) {
    for (std::size_t i = 0; i < fragments_.size(); ++i) {
      auto& f = fragments_[i];
      // Lower-cased once and kept for later queries.
      if (f.lowered.empty()) f.lowered = zc_insight::detail::lower(f.text);
      std::size_t hits = 0;
      for (const auto t : short_terms) hits += f.lowered.find(t) != std::string::npos;
      score[i] = static_cast<double>(hits);
    }
  }

  if (const std::string match = match_query(terms); !match.empty()) {
    // Collected first and applied after the try block, so a search that fails halfway leaves no
    // partial scores behind.
    std::vector<std::pair<std::size_t, double>> bm25;
    try {
      if (!index_ && !index_failed_) {
        // Set before building and cleared after, so a build that throws leaves it set and later
        // queries do not try again.
        index_failed_ = true;
        build_index();
        index_failed_ = false;
      }
      if (index_) {
        auto st = index_->db->prepare(
            "SELECT rowid, bm25(fragments) FROM fragments WHERE fragments MATCH ?1");
        st.bind(1, match);
        while (st.step()) {
          const std::int64_t rowid = st.int64(0);
          if (rowid >= 1 && static_cast<std::size_t>(rowid) <= fragments_.size())
            bm25.emplace_back(static_cast<std::size_t>(rowid - 1), st.real(1));
        }
      }
    } catch (const std::exception&) {
      bm25.clear();  // ranking rests on the short-term hits alone
    }
    // bm25() gives lower numbers to better matches, hence the subtraction. One short-term hit and
    // a value of -2.5 make 3.5.
    for (const auto& [i, s] : bm25) score[i] -= s;
  }

  std::vector<std::size_t> order(fragments_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Equal scores keep document order, so a query without usable terms returns the documents from
  // their beginning.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return total_order_key(score[a]) > total_order_key(score[b]);
  });

  std::vector<nlohmann::json> out;
  std::size_t budget = kExcerptBudgetBytes;
  for (const std::size_t i : order) {
    const auto& f = fragments_[i];
    std::string_view text = f.text;
    // The last excerpt is shortened to what is left. The budget counts text bytes, not the JSON
    // around them.
    if (text.size() > budget)
      text = text.substr(0, zc_insight::detail::floor_char_boundary(text, budget));
    // Stored fragments are never empty, so this means the budget is used up or too small for the
    // next character.
    if (text.empty()) break;
    const auto& [id, name] = sources_[f.source];
    out.push_back(
        nlohmann::json{{"document_id", id}, {"name", name}, {"page", f.locator}, {"text", text}});
    budget -= text.size();
  }
  return out;
}

// Serves a single query. Keeping a FragmentIndex instead lets several queries share the loaded
// pages and the full-text index.
Excerpts excerpts(const std::vector<zc_core::context::ContextDocument>& documents,
                  std::string_view query, PageMap saved) {
  FragmentIndex index(documents, std::move(saved));
  Excerpts out;
  out.excerpts = index.excerpts(query);
  out.unavailable = index.unavailable();
  out.fresh = index.fresh_pages();
  return out;
}

}  // namespace zc_insight::context_documents
