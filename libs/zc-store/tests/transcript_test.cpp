/*
 * Covers the life of transcript events: insertion, correction, replacement of a time range, search
 * and clearing. Stored events are superseded by later ones that name them, so most tests compare
 * two views after each change: the current transcript and the search hits. Where those views could
 * hide leftovers, the tables are counted directly. Range replacement and search also have tests
 * for failure, ties, limits and recordings that must not affect each other.
 */
#include <random>

#include "store_fixture.hpp"
#include "zc_core/json.hpp"
#include "zc_store/transcript_rows.hpp"

namespace zc_store::testing {
namespace {

class Transcript : public StoreTest {
 protected:
  std::vector<std::string> ids(const std::vector<zc_core::TranscriptEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.id);
    return out;
  }
  // Returns event ids in the order search gives them, so callers check ranking as well as
  // membership. The limit is 50; tests with more matches than that see only the first ones.
  std::vector<std::string> hits(std::string_view q,
                                const std::optional<std::string>& session = std::nullopt) {
    std::vector<std::string> out;
    for (const auto& h : store_->search(q, session, 50)) out.push_back(h.event_id);
    return out;
  }
  // The base class is fully built before this member, so store_ is already open when
  // new_recording() runs.
  std::string id_ = new_recording();
};

TEST_F(Transcript, CorrectionReplacesTheOldTextInTranscriptAndSearch) {
  auto a = event(id_, 0, 1000, "the quick brown fox");
  store_->insert_transcript(a, "live");
  auto b = event(id_, 0, 1000, "the quick red fox", "corrected", a.id);
  b.speaker = 2;
  b.media_start_ms = 77;
  store_->insert_transcript(b, "live");
  const auto t = store_->transcript(id_);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0], b);  // every field round-trips
  EXPECT_TRUE(hits("brown").empty());
  EXPECT_EQ(hits("red fox"), std::vector<std::string>{b.id});
}

TEST_F(Transcript, PartialIsNeitherCurrentNorSearchable) {
  auto p = event(id_, 0, 1000, "partial words", "partial");
  store_->insert_transcript(p, "live");
  EXPECT_TRUE(store_->transcript(id_).empty());
  EXPECT_TRUE(hits("partial").empty());
  auto f = event(id_, 0, 1000, "final words", "final", p.id);
  store_->insert_transcript(f, "live");
  EXPECT_EQ(ids(store_->transcript(id_)), std::vector<std::string>{f.id});
  // Superseding hides the partial but does not delete it: both rows are still in the table.
  EXPECT_EQ(count("SELECT count(*) FROM transcript_events"), 2);
}

TEST_F(Transcript, TranscriptIsOrderedByStartThenRevision) {
  auto late = event(id_, 5000, 6000, "late");
  auto early2 = event(id_, 0, 1000, "early two");
  early2.revision = 2;
  auto early1 = event(id_, 0, 900, "early one");
  // Inserted in the reverse of the expected order. Both early events start at 0, so revision 1
  // must come before revision 2.
  for (const auto& e : {late, early2, early1}) store_->insert_transcript(e, "live");
  EXPECT_EQ(ids(store_->transcript(id_)), (std::vector<std::string>{early1.id, early2.id, late.id}));
  // The result follows the timeline rather than the order of the request, and an unknown id is
  // skipped without an error.
  EXPECT_EQ(ids(store_->events_by_ids(id_, {late.id, early1.id, "missing"})),
            (std::vector<std::string>{early1.id, late.id}));
}

// The current transcript is defined by one statement: final and corrected events of the recording
// that no event of the same recording supersedes, by start and revision. A long, tangled history
// (ties of start and revision, chains of corrections, retractions, partials superseding finals,
// events of another recording naming this one's) must read back exactly as that statement gives
// it: the same events, every field, in the same order.
TEST_F(Transcript, CurrentTranscriptIsWhatItsDefiningStatementSelects) {
  const std::string other = new_recording("Other");
  // A fixed seed repeats the same history on every run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937 rng(20261219);
  std::vector<std::string> written;
  const auto pick = [&] {
    return written[std::uniform_int_distribution<std::size_t>(0, written.size() - 1)(rng)];
  };
  for (int i = 0; i < 400; ++i) {
    // The first event must not supersede anything: pick() on an empty list would compute size() -
    // 1 on an unsigned zero and index far out of range. Kind 0 makes it a plain final event.
    const int kind = written.empty() ? 0 : std::uniform_int_distribution<int>(0, 9)(rng);
    // Only 13 start times and two revisions for 400 events, which forces many ties in the sort
    // key.
    const std::int64_t start = std::uniform_int_distribution<std::int64_t>(0, 12)(rng) * 1000;
    zc_core::TranscriptEvent e = event(id_, start, start + 900, "words " + std::to_string(i));
    e.revision = std::uniform_int_distribution<std::int64_t>(1, 2)(rng);
    if (i % 7 == 0) e.lang.reset();
    if (i % 5 == 0) e.speaker = i % 3;
    if (i % 4 == 0) e.media_start_ms = start + 17;
    if (kind <= 3) {
      e.state = "final";
    } else if (kind == 4) {
      e.state = "partial";
    } else if (kind <= 6) {
      e.state = "corrected";
      e.supersedes = pick();
    } else if (kind == 7) {
      e.state = "retracted";
      e.supersedes = pick();
    } else if (kind == 8) {
      e.state = "partial";
      e.supersedes = pick();
    } else {
      e.session_id = other;  // names an event of id_, which stays current for id_
      e.state = "corrected";
      e.supersedes = pick();
    }
    store_->insert_transcript(e, "live");
    // Collecting only this recording's ids means that what pick() returns belongs to id_,
    // including events that are already superseded, partial or retracted. Chains and repeated
    // corrections of one event arise that way.
    if (e.session_id == id_) written.push_back(e.id);
  }
  const auto expected = store_->locked([&](Connection& c) {
    auto st = c.prepare(
        "SELECT t.* FROM transcript_events t "
        "WHERE t.session_id = ?1 AND t.state IN ('final','corrected') "
        "AND NOT EXISTS (SELECT 1 FROM transcript_events x "
        "WHERE x.supersedes = t.id AND x.session_id = t.session_id) "
        "ORDER BY t.start_ms, t.revision");
    st.bind(1, id_);
    std::vector<zc_core::TranscriptEvent> out;
    while (st.step()) out.push_back(event_from_row(st));
    return out;
  });
  // Guards against a history so small that the comparison below would prove little.
  ASSERT_GT(expected.size(), 50u);
  // Compares position by position, so events with equal start and revision must also come out in
  // the order the statement gives them.
  EXPECT_EQ(store_->transcript(id_), expected);
  // Events of the other recording are all corrected and name ids of id_, never each other, so none
  // of them is superseded within its own recording. Its transcript must therefore hold every row
  // it has.
  EXPECT_EQ(store_->transcript(other).size(),
            static_cast<std::size_t>(count(
                "SELECT count(*) FROM transcript_events WHERE session_id = ?1", other)));
  EXPECT_TRUE(store_->transcript("no such recording").empty());
}

// The range is 10000 to 20000. The partial ending at 10001 overlaps by one millisecond and counts,
// while the event starting exactly at 20000 does not. Inside the range, the corrected event, the
// one from the "after" pass and the superseded one are left out. The event that supersedes the
// last of these lies at 30000, outside the range.
TEST_F(Transcript, SupersedeRangeSelectsOverlappingCurrentLiveEvents) {
  const auto in = event(id_, 19000, 21000, "overlaps");
  const auto partial = event(id_, 9000, 10001, "partial overlaps", "partial");
  const auto touching = event(id_, 20000, 25000, "touches the end");
  const auto corrected = event(id_, 12000, 13000, "corrected one", "corrected");
  const auto after = event(id_, 14000, 15000, "after pass");
  const auto old = event(id_, 15000, 16000, "already superseded");
  const auto newer = event(id_, 30000, 31000, "elsewhere", "final", old.id);
  for (const auto& e : {in, partial, touching, corrected, old, newer})
    store_->insert_transcript(e, "live");
  store_->insert_transcript(after, "after");
  auto got = store_->supersede_range(id_, 10000, 20000);
  // Both sides are sorted because this test checks which ids are selected, not their order.
  std::sort(got.begin(), got.end());
  auto want = std::vector<std::string>{in.id, partial.id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // Selecting changes nothing: the events stay current and searchable until replaced.
  EXPECT_EQ(hits("overlaps"), std::vector<std::string>{in.id});
}

TEST_F(Transcript, ReplaceRangeRetractsOldEventsWithoutReplacement) {
  const auto a = event(id_, 0, 4000, "alpha words");
  const auto b = event(id_, 4000, 8000, "bravo words");
  const auto c = event(id_, 8000, 9000, "charlie words");
  for (const auto& e : {a, b, c}) store_->insert_transcript(e, "live");

  // Fewer replacements than old events.
  auto stored = store_->replace_range(id_, 0, 10000, {event(id_, 0, 9000, "delta", "corrected")},
                                      "backfill");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].supersedes, a.id);
  EXPECT_EQ(ids(store_->transcript(id_)), std::vector<std::string>{stored[0].id});
  for (const char* q : {"alpha", "bravo", "charlie"}) EXPECT_TRUE(hits(q).empty()) << q;
  EXPECT_EQ(count("SELECT count(*) FROM transcript_events WHERE state = 'retracted' AND "
                  "revision = 2 AND pass = 'backfill'"),
            2);
  // The search index must lose the three old texts and gain only the new one; retracted events add
  // no entry.
  EXPECT_EQ(count("SELECT count(*) FROM transcript_fts"), 1);

  // None at all: the range becomes empty.
  store_->replace_range(id_, 0, 10000, {}, "backfill");
  EXPECT_EQ(ids(store_->transcript(id_)), std::vector<std::string>{stored[0].id})
      << "corrected events are never replaced";
}

// One old event meets two replacements. Both must name it, since the second has no old event of
// its own to pair with, and both are current afterwards.
TEST_F(Transcript, ReplaceRangeWithMoreSegmentsSupersedesTheFirstForExtras) {
  const auto a = event(id_, 0, 4000, "alpha words");
  store_->insert_transcript(a, "live");
  auto stored = store_->replace_range(
      id_, 0, 4000, {event(id_, 0, 2000, "one", "corrected"), event(id_, 2000, 4000, "two", "corrected")},
      "live");
  EXPECT_EQ(stored[0].supersedes, a.id);
  EXPECT_EQ(stored[1].supersedes, a.id);
  EXPECT_EQ(store_->transcript(id_).size(), 2u);
  // No old event: replacements supersede nothing.
  auto fresh = store_->replace_range(id_, 50000, 60000, {event(id_, 50000, 51000, "new")}, "live");
  EXPECT_EQ(fresh[0].supersedes, std::nullopt);
}

TEST_F(Transcript, FailedReplaceLeavesEverythingAsItWas) {
  const auto a = event(id_, 0, 4000, "alpha words");
  const auto b = event(id_, 4000, 8000, "bravo words");
  for (const auto& e : {a, b}) store_->insert_transcript(e, "live");
  auto dup = event(id_, 0, 4000, "duplicate", "corrected");
  dup.id = b.id;  // the second insert fails on the primary key
  // The first replacement is valid and fails to survive only because the call is one transaction.
  // Without the rollback, "alpha words" would already be superseded and gone from search, and the
  // row count would be 3.
  EXPECT_THROW(store_->replace_range(id_, 0, 8000, {event(id_, 0, 4000, "x", "corrected"), dup},
                                     "live"),
               SqliteError);
  EXPECT_EQ(ids(store_->transcript(id_)), (std::vector<std::string>{a.id, b.id}));
  EXPECT_EQ(hits("alpha"), std::vector<std::string>{a.id});
  EXPECT_EQ(count("SELECT count(*) FROM transcript_events"), 2);
}

// Very short queries still find text, and characters with a meaning in LIKE or in the index's
// query syntax must match only themselves. As wildcards, "%" and "_" would match every row here.
// "ake_ca" shows that a match may begin and end inside a word, and "NEAR(a b)" is searched as
// text, so it finds nothing. Case and outer blanks do not matter, and a query of blanks alone
// gives no hits.
TEST_F(Transcript, SearchTakesShortQueriesLiterallyAndLongOnesAsPhrases) {
  const auto pct = event(id_, 0, 1, "growth of 50% this year");
  const auto under = event(id_, 1, 2, "snake_case name");
  const auto quote = event(id_, 2, 3, "he said \"hi there\" twice");
  const auto upper = event(id_, 3, 4, "Zebra Crossing");
  const auto cjk = event(id_, 4, 5, "会议纪要");
  for (const auto& e : {pct, under, quote, upper, cjk}) store_->insert_transcript(e, "live");
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {"%", {pct.id}},
           {"_", {under.id}},
           {"z", {upper.id}},
           {" \t", {}},
           {"\"", {quote.id}},
           {"\"hi", {quote.id}},
           {"zebra cross", {upper.id}},
           {"  crossing  ", {upper.id}},
           {"ake_ca", {under.id}},
           {"纪要", {cjk.id}},
           {"会议纪", {cjk.id}},
           {"NEAR(a b)", {}},
       })
    EXPECT_EQ(hits(c.query), c.want) << c.query;
}

TEST_F(Transcript, SearchFiltersByRecordingAndOrdersByRecordingId) {
  const auto other = new_recording("Other");
  // Ids are generated, so either recording may sort first; min and max settle which one the
  // expected order starts with.
  const auto first = std::min(id_, other);
  const auto second = std::max(id_, other);
  const auto late_first = event(first, 9000, 9500, "shared phrase");
  const auto early_second = event(second, 0, 500, "shared phrase");
  const auto early_first = event(first, 100, 500, "shared phrase");
  for (const auto& e : {late_first, early_second, early_first}) store_->insert_transcript(e, "live");
  // Runs a longer and a one-letter query so that both must agree on order and filter. The
  // recording id outranks time: the event at 0 in the second recording comes after the one at 9000
  // in the first.
  for (const char* q : {"shared", "s"}) {
    EXPECT_EQ(hits(q), (std::vector<std::string>{early_first.id, late_first.id, early_second.id}))
        << q;
    EXPECT_EQ(hits(q, second), std::vector<std::string>{early_second.id}) << q;
  }
  const auto hit = store_->search("shared", second, 1).at(0);
  EXPECT_EQ(hit.session_title, second == other ? "Other" : "Meeting");
  EXPECT_EQ(zc_core::json::to_compact(hit),
            R"({"session_id":")" + second + R"(","session_title":")" + hit.session_title +
                R"(","event_id":")" + early_second.id +
                R"(","start_ms":0,"end_ms":500,"text":"shared phrase"})");
  // Three events match, so the limit applies to the total across recordings.
  EXPECT_EQ(store_->search("shared", std::nullopt, 2).size(), 2u);
}

TEST_F(Transcript, FrequentPhraseGivesTheSameFirstHitsAsTheIndex) {
  // Enough matches to walk the transcripts in order instead of sorting every index match.
  const auto other = new_recording("Other");
  std::vector<std::string> expected;
  store_->locked([&](Connection& c) {
    // One transaction spans all 4200 inserts; otherwise SQLite would commit after each of them.
    Transaction tx(c);
    for (int i = 0; i < 2100; ++i) {
      const auto& rec = i % 2 ? id_ : other;
      const std::string eid = zc_core::new_id();
      // Two of every three rows match, which makes 1400 matches out of 2100, 700 in each
      // recording.
      const std::string text = i % 3 ? "Common Phrase number " + std::to_string(i) : "nothing";
      // Writes the table directly instead of calling insert_transcript, so the index row has to be
      // added by hand below with the same text and ids, or search could not find it.
      c.prepare("INSERT INTO transcript_events (id, session_id, start_ms, end_ms, revision, state, "
                "text, engine) VALUES (?1, ?2, ?3, ?3 + 1, 1, 'final', ?4, 'test')")
          .bind(1, eid)
          .bind(2, rec)
          .bind(3, std::int64_t{5000 - i})
          .bind(4, text)
          .run();
      c.prepare("INSERT INTO transcript_fts (text, event_id, session_id) VALUES (?1, ?2, ?3)")
          .bind(1, text)
          .bind(2, eid)
          .bind(3, rec)
          .run();
    }
    tx.commit();
  });
  // The first recording's earliest matching event is superseded: it must not be listed.
  const auto first_rec = std::min(id_, other);
  const auto first = store_->search("common phrase", first_rec, 1).at(0);
  // The new text lacks the phrase, so this correction removes a hit without putting another in its
  // place.
  store_->insert_transcript(
      event(first_rec, first.start_ms, first.end_ms, "replaced", "corrected", first.event_id),
      "live");
  // Capitals in the query must not matter. The first recording still has 699 matches, more than
  // the limit, so every hit comes from it.
  const auto full = store_->search("COMMON PHRASE", std::nullopt, 50);
  ASSERT_EQ(full.size(), 50u);
  EXPECT_NE(full[0].event_id, first.event_id);
  EXPECT_EQ(full[0].session_id, first_rec);
  for (std::size_t i = 1; i < full.size(); ++i)
    EXPECT_LE(std::tie(full[i - 1].session_id, full[i - 1].start_ms),
              std::tie(full[i].session_id, full[i].start_ms));
  // A phrase with fewer matches takes the index and agrees on order.
  const auto few = store_->search("number 20", std::nullopt, 50);
  ASSERT_FALSE(few.empty());
  for (std::size_t i = 1; i < few.size(); ++i)
    EXPECT_LE(std::tie(few[i - 1].session_id, few[i - 1].start_ms),
              std::tie(few[i].session_id, few[i].start_ms));
  // The stored texts have a blank where the query has the underscore, so a working wildcard would
  // return hits here.
  EXPECT_EQ(store_->search("common_phrase", std::nullopt, 50).size(), 0u)
      << "LIKE wildcards in a long query are literal";
}

// Gives the recording one row of each kind, so the checks can tell what clearing removes from what
// it keeps. Transcript, search entry, report and failure range go; segment, marker and the context
// phase stored when the recording began stay.
TEST_F(Transcript, ClearRemovesTranscriptDerivedRowsButKeepsAudioAndMarkers) {
  store_->add_segment(id_, 0, 0, 1000, "/a", 1, "h");
  store_->add_marker(id_, 5, std::nullopt);
  store_->insert_transcript(event(id_, 0, 1000, "to be cleared"), "live");
  store_->add_asr_failure(id_, 0, 10, "live", "e");
  // upsert_report_locked works on a connection passed in by the caller, so it is called from
  // inside locked.
  store_->locked([&](Connection& c) {
    Store::upsert_report_locked(c, id_, "b", nullptr, true, std::nullopt);
  });
  store_->clear_transcript(id_);
  EXPECT_TRUE(store_->transcript(id_).empty());
  EXPECT_TRUE(hits("cleared").empty());
  EXPECT_EQ(store_->report(id_), std::nullopt);
  EXPECT_TRUE(store_->failure_ranges(id_, false).empty());
  EXPECT_EQ(store_->segments(id_).size(), 1u);
  EXPECT_EQ(store_->markers(id_).size(), 1u);
  EXPECT_EQ(store_->recording_context(id_).size(), 1u);
}

}  // namespace
}  // namespace zc_store::testing
