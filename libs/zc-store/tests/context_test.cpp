/*
 * Tests how the store keeps context projects, context phases and cached document text, and how it
 * publishes reports and insights against a context revision. Most cases follow one pattern: the
 * caller passes the revision it last read, and the store refuses the write if that is no longer
 * current. A stale project save or phase edit throws, while a stale publish returns false. The
 * Context fixture builds the inputs and turns exceptions into text; Publish extends it with a
 * recording of three transcript events. Several tests empty context_phases first, because a
 * recording without stored phases has context revision 0.
 */
#include <functional>

#include "store_fixture.hpp"
#include "zc_core/json.hpp"

namespace zc_store::testing {
namespace {

class Context : public StoreTest {
 protected:
  static zc_core::context::ContextProject project(const std::string& id, const std::string& name,
                                                  std::int64_t revision) {
    zc_core::context::ContextProject p;
    p.id = id;
    p.name = name;
    p.revision = revision;
    return p;
  }
  // The revision defaults to 0 because commit_context_edit assigns the real one and returns it
  // with the phase.
  static zc_core::context::ContextPhase phase(std::int64_t start, std::int64_t revision = 0) {
    zc_core::context::ContextPhase p;
    p.start_ms = start;
    p.revision = revision;
    return p;
  }
  // Reduces each phase to its (start, revision) pair, so that a test can check position and
  // numbering without spelling out the other fields.
  std::vector<std::pair<std::int64_t, std::int64_t>> stored(const std::string& id) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const auto& p : store_->locked([&](Connection& c) { return context::phases(c, id); }))
      out.emplace_back(p.start_ms, p.revision);
    return out;
  }
  // Returns the text of what fn throws. A call that unexpectedly succeeds gives "no error", so the
  // comparison fails with a readable difference.
  static std::string message(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }
};

TEST_F(Context, ProjectsSaveWithRevisionCheckAndListInByteOrder) {
  // An expected revision of nullopt means the project is new, so saving "c" a second time below
  // fails instead of overwriting it.
  store_->save_context_project(project("b", "alpha", 1), std::nullopt);
  store_->save_context_project(project("a", "alpha", 1), std::nullopt);
  store_->save_context_project(project("c", "Zeta", 1), std::nullopt);
  EXPECT_THROW(store_->save_context_project(project("c", "dup", 1), std::nullopt), SqliteError);
  std::vector<std::string> order;
  for (const auto& p : store_->context_projects()) order.push_back(p.id);
  // Sorted by name and then id. "Zeta" comes first because an upper-case Z has a lower byte value
  // than a lower-case a; the two "alpha" projects fall back to their ids, although b was saved
  // before a.
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b"}));

  // The last argument is the revision the caller read. It matches the stored 1, and the project is
  // then stored with the revision it carries, 2.
  store_->save_context_project(project("a", "renamed", 2), 1);
  EXPECT_EQ(store_->context_project("a"), project("a", "renamed", 2));
  // The stored revision is now 2, so expecting 1 is refused. A project that does not exist is
  // refused with the same message when a revision is expected.
  EXPECT_EQ(message([&] { store_->save_context_project(project("a", "stale", 4), 1); }),
            "Context project changed. Reload and try again.");
  EXPECT_EQ(message([&] { store_->save_context_project(project("zz", "missing", 2), 1); }),
            "Context project changed. Reload and try again.");
  EXPECT_EQ(store_->context_project("a").name, "renamed");
  store_->delete_context_project("a");
  store_->delete_context_project("unknown");
  EXPECT_EQ(message([&] { store_->context_project("a"); }), "Context project not found");
  // One row that is not valid JSON makes the whole listing throw; it is not skipped.
  exec("UPDATE context_projects SET data = 'x' WHERE id = 'b'");
  EXPECT_THROW(store_->context_projects(), zc_core::json::ReadError);
}

TEST_F(Context, RecordingContextFallsBackToTheStoredPreset) {
  const auto id = new_recording();
  // With the phase rows gone, recording_context has to build a first phase from the preset stored
  // with the recording.
  exec("DELETE FROM context_phases");
  const auto phases = store_->recording_context(id);
  ASSERT_EQ(phases.size(), 1u);
  EXPECT_EQ(phases[0], zc_core::context::ContextPhase::initial({}, std::nullopt));
  EXPECT_EQ(phases[0].start_ms, 0);
  EXPECT_EQ(phases[0].revision, 1);
  EXPECT_EQ(message([&] { store_->recording_context("nope"); }), "Recording not found");
}

TEST_F(Context, ContextRevisionIsTheHighestStoredPhaseRevision) {
  const auto id = new_recording();
  EXPECT_EQ(store_->context_revision(id), 1);
  const auto base = store_->recording_context(id)[0];
  // The 1 is the expected revision, and true adds a phase after the last one instead of editing
  // the phase at that start.
  store_->commit_context_edit(id, phase(90000), base, 1, true);
  EXPECT_EQ(store_->context_revision(id), 2);
  // Without stored phases the synthesised first phase has revision 1, the context revision 0.
  exec("DELETE FROM context_phases");
  EXPECT_EQ(store_->recording_context(id)[0].revision, 1);
  EXPECT_EQ(store_->context_revision(id), 0);
  EXPECT_EQ(store_->context_revision("unknown"), 0);
}

TEST_F(Context, EditsCheckRevisionsAndNumberTheNewPhase) {
  const auto id = new_recording();
  exec("DELETE FROM context_phases");
  const auto base = store_->recording_context(id)[0];
  // First edit of a recording without stored phases, later than 0: the base is kept before it.
  auto got = store_->commit_context_edit(id, phase(90000), base, 0, true);
  EXPECT_EQ(got.revision, 1);
  EXPECT_EQ(stored(id), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1}, {90000, 1}}));

  // Phases 1 and 2; editing the phase at 0 with its revision gives revision 3.
  got = store_->commit_context_edit(id, phase(90000), base, 1, false);
  EXPECT_EQ(got.revision, 2);
  got = store_->commit_context_edit(id, phase(0), base, 1, false);
  EXPECT_EQ(got.revision, 3);
  EXPECT_EQ(stored(id), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 3}, {90000, 2}}));

  const std::string changed = "Recording context changed. Reload and try again.";
  // The three refusals differ: no phase starts at 5000; the phase at 0 has moved on to revision 3;
  // and when adding, the last phase counts, which is at 2, although 3 is the highest revision.
  EXPECT_EQ(message([&] { store_->commit_context_edit(id, phase(5000), base, 3, false); }), changed);
  EXPECT_EQ(message([&] { store_->commit_context_edit(id, phase(0), base, 1, false); }), changed);
  EXPECT_EQ(message([&] { store_->commit_context_edit(id, phase(99999), base, 3, true); }), changed);
  got = store_->commit_context_edit(id, phase(99999), base, 2, true);  // the last phase's revision
  // The new number is one above the highest revision of the recording (3), not one above the last
  // phase's (2).
  EXPECT_EQ(got.revision, 4);
  EXPECT_EQ(message([&] { store_->commit_context_edit("nope", phase(0), base, 0, true); }),
            "Recording not found");
  const auto other = new_recording();
  // A new recording already has a stored phase at revision 1, so expecting 0, which stands for no
  // stored phases, is refused.
  EXPECT_EQ(message([&] { store_->commit_context_edit(other, phase(0), base, 0, true); }), changed);
}

// A key with "context:N:", optionally after "alert:", belongs to the phase whose revision is N,
// wherever that phase starts. Other keys belong only to a phase at start 0 with revision 0 or 1. N
// may have one sign and needs its closing colon. A malformed or overflowing N belongs to no phase:
// "context:abc:x" is refused at start 0, revision 1, where "plain" is accepted.
TEST_F(Context, WithinPhaseReadsTheRevisionFromTheKey) {
  struct Case {
    std::string key;
    std::int64_t start;
    std::int64_t revision;
    bool belongs;
  };
  for (const auto& c : std::vector<Case>{{"context:3:x", 0, 3, true},
                                         {"context:3:x", 60000, 3, true},
                                         {"alert:context:3:1:e", 5, 3, true},
                                         {"context:3:x", 0, 1, false},
                                         {"context:+3:x", 0, 3, true},
                                         {"context:-3:x", 0, -3, true},
                                         {"context:abc:x", 0, 1, false},
                                         {"context::x", 0, 1, false},
                                         {"context:+:x", 0, 1, false},
                                         {"context:+-5:x", 0, -5, false},
                                         {"context:-+5:x", 0, 5, false},
                                         {"context:--5:x", 0, 5, false},
                                         {"context:-:x", 0, 0, false},
                                         {"context: 5:x", 0, 5, false},
                                         {"context:3", 0, 3, false},
                                         {"context:99999999999999999999:x", 0, 1, false},
                                         {"plain", 0, 1, true},
                                         {"plain", 0, 0, true},
                                         {"alert:1:e", 0, 1, true},
                                         {"plain", 0, 2, false},
                                         {"plain", 10, 1, false}}) {
    zc_core::Insight i;
    i.key = c.key;
    EXPECT_EQ(context::within_phase(i, phase(c.start, c.revision)), c.belongs)
        << c.key << " @" << c.start << " r" << c.revision;
  }
}

class Publish : public Context {
 protected:
  void SetUp() override {
    // The events cover 0..900, 1000..1900 and 2000..2900 ms, and events_ keeps them in transcript
    // order, which publish relies on.
    for (int i = 0; i < 3; ++i) {
      events_.push_back(event(id_, i * 1000, i * 1000 + 900, "words " + std::to_string(i)));
      store_->insert_transcript(events_.back(), "live");
    }
  }
  bool publish(std::int64_t revision, const std::vector<zc_core::TranscriptEvent>& transcript,
               bool is_final, std::optional<std::string> name = std::nullopt) {
    return store_->publish_context_report(id_, revision, transcript, "body", nullptr, is_final,
                                          std::string("m"), name);
  }
  // Initialised while the fixture is constructed, after the StoreTest base, so the recording
  // exists before SetUp adds its events.
  std::string id_ = new_recording();
  std::vector<zc_core::TranscriptEvent> events_;
};

TEST_F(Publish, ReportNeedsTheCurrentContextAndTranscript) {
  EXPECT_FALSE(publish(2, events_, false));  // context revision is 1
  EXPECT_FALSE(store_->publish_context_report("nope", 0, {}, "b", nullptr, true, {}, {}));
  // The transcript passed in must hold the same events in the same order as the stored one; a
  // swapped pair and a missing last event are both refused.
  auto reordered = events_;
  std::swap(reordered[0], reordered[1]);
  EXPECT_FALSE(publish(1, reordered, false));
  EXPECT_FALSE(publish(1, {events_[0], events_[1]}, false));
  EXPECT_EQ(store_->report(id_), std::nullopt);

  auto edited = events_;
  // Events are compared by id and not by text, so this changed copy still counts as the current
  // transcript.
  edited[2].text = "other text, same id";
  ASSERT_TRUE(publish(1, edited, false));
  EXPECT_FALSE(store_->report(id_)->context_stale);
  ASSERT_TRUE(publish(1, events_, true));
  EXPECT_FALSE(publish(1, events_, false)) << "a live report never replaces a final one";
  EXPECT_TRUE(store_->report(id_)->is_final);

  // A context edit makes the report stale and refuses reports built on the old revision.
  store_->commit_context_edit(id_, phase(0), phase(0), 1, false);
  EXPECT_TRUE(store_->report(id_)->context_stale);
  EXPECT_FALSE(publish(1, events_, true));
  EXPECT_TRUE(publish(2, events_, true));
  // count returns the single number the query selects, here the context revision the report was
  // built on, not a number of rows.
  EXPECT_EQ(count("SELECT revision FROM context_report_basis WHERE session_id = ?1", id_), 2);
}

TEST_F(Publish, ProposedNameOnlyReplacesAutomaticNames) {
  // An empty proposal is ignored: the report is published and the recording stays unnamed.
  ASSERT_TRUE(publish(1, events_, false, std::string("")));
  EXPECT_EQ(store_->session(id_)->name, std::nullopt);
  ASSERT_TRUE(publish(1, events_, false, std::string("Auto name")));
  EXPECT_EQ(store_->session(id_)->name, "Auto name");
  EXPECT_TRUE(store_->session(id_)->name_auto);
  // set_name clears name_auto, so the next proposal leaves the name alone although its report is
  // still published.
  store_->set_name(id_, std::string("Mine"));
  ASSERT_TRUE(publish(1, events_, false, std::string("Other auto")));
  EXPECT_EQ(store_->session(id_)->name, "Mine");
}

TEST_F(Publish, InsightsNeedCurrentSourcesInThePhaseOfTheRevision) {
  const auto insight = [&](const std::string& key) {
    return zc_core::Insight{zc_core::new_id(), id_, key, 1, "key_point", "tentative", "t", {}, "x"};
  };
  EXPECT_FALSE(store_->publish_context_insights(id_, 2, {&events_[0]}, {insight("a")}));
  // Unlike a report, insights may rest on part of the transcript: events 0 and 2 are enough as
  // long as each is current.
  EXPECT_TRUE(store_->publish_context_insights(id_, 1, {&events_[0], &events_[2]}, {insight("b")}));
  // The last argument names the event this one replaces, so events_[0] is no longer a current
  // source from here on.
  const auto correction = event(id_, 0, 900, "fixed", "corrected", events_[0].id);
  store_->insert_transcript(correction, "live");
  EXPECT_FALSE(store_->publish_context_insights(id_, 1, {&events_[0]}, {insight("c")}));
  // An insert failure rolls back the ones before it.
  auto dup = insight("d");
  EXPECT_THROW(store_->publish_context_insights(id_, 1, {}, {insight("e"), dup, dup}), SqliteError);
  // Only "b" is stored. The refused calls wrote nothing, and "e" went with the failed batch.
  EXPECT_EQ(count("SELECT count(*) FROM insight_events"), 1);

  exec("DELETE FROM context_phases");
  // Without phases the context revision is 0, so 1 is now refused and 0 accepted.
  EXPECT_FALSE(store_->publish_context_insights(id_, 1, {&correction}, {insight("f")}));
  EXPECT_TRUE(store_->publish_context_insights(id_, 0, {&correction}, {insight("g")}));
  const auto empty = new_recording();
  // The revision is right for this recording, but the source event belongs to another one. With no
  // sources and no insights, even a wrong revision returns true.
  EXPECT_FALSE(store_->publish_context_insights(empty, 1, {&correction}, {insight("h")}));
  EXPECT_TRUE(store_->publish_context_insights(empty, 99, {}, {}));
}

TEST_F(Context, DocumentTextCacheKeepsTheFirstSave) {
  EXPECT_EQ(store_->context_document_text("h"), std::nullopt);
  store_->save_context_document_text("h", "[\"p1\"]");
  const auto created = count("SELECT length(created_at) FROM context_document_text");
  store_->save_context_document_text("h", "[\"p2\"]");
  EXPECT_EQ(store_->context_document_text("h"), "[\"p1\"]");
  // 24 is the length of a UTC timestamp with milliseconds, such as 2024-01-01T00:00:00.000Z.
  EXPECT_EQ(created, 24);
}

}  // namespace
}  // namespace zc_store::testing
