// Live rounds on a real store: the request, publishing, phases, stale rounds and failures.
#include "live_fixture.hpp"
#include "llm_peer.hpp"
#include "zc_runtime/timer.hpp"

namespace zc_insight::testing {
namespace {

using namespace std::chrono_literals;
using zc_core::json::Value;

// Builds one operation of a scripted model answer. The ids become a JSON array of strings, so a
// test can cite ids the model was never shown.
Value upsert(const std::string& key, const std::string& text, std::vector<std::string> ids) {
  return Value{{"op", "upsert"}, {"key", key}, {"text", text}, {"evidence", ids}};
}
// An empty list still gives an object with an empty ops array, which a round takes as an answer
// with nothing to note. Leaving ops out would be a wrong shape and fail the round.
Value ops(std::vector<Value> list) {
  return Value{{"ops", list}};
}

class Reducer : public LiveTest {};

// Compares the user message as raw text rather than as parsed JSON, so the key order, the time
// format and the choice of points and segments are all fixed by this one string.
TEST_F(Reducer, TheRequestShowsPointsEarlierAndNewSegmentsWithSortedKeys) {
  const auto id = new_recording();
  auto events = add_events(id, "e", 0, {"one", "two", "three", "four", "five"});
  auto older = make_insight(id, "context:1:old", "claim", "Older", {&events[0]});
  auto newer = make_insight(id, "context:1:new", "topic", "Newer", {&events[1]});
  // The later creation time is what lets this point win the single place that context_points
  // leaves. It is inserted before the older one, so insertion order alone cannot produce the
  // expected request.
  newer.created_at = "2024-05-01T10:00:01Z";
  store_->insert_insight(newer);
  store_->insert_insight(older);
  store_->insert_insight(make_insight(id, "alert:context:1:0:e1", "alert", "A", {&events[1]}));
  llm_->answer(ops({}), llm::Usage{"p", "m", 7, 3, 0.25});

  zc_core::config::SummaryTuning tuning;
  // Two earlier segments are allowed. The new ones start at e3, so e1 and e2 are shown and e0
  // falls outside the window.
  tuning.context_segments = 2;
  tuning.context_points = 1;
  tuning.response_tokens = 123;
  // The new events are passed in reverse. The request must still list e3 before e4, so a round may
  // not depend on its caller's order.
  const auto result = round(id, {events[4], events[3]}, tuning);
  EXPECT_EQ(result.usage, (llm::Usage{"p", "m", 7, 3, 0.25}));
  EXPECT_TRUE(result.outcome.insights.empty());

  const auto calls = llm_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].max_tokens, 123u);
  EXPECT_EQ(calls[0].system, reducer_system("en", {}));
  // Events lie 10 s apart, so e3 starts at 30000 ms and is shown as 00:30. The point cites e1 by
  // id only, without its times.
  EXPECT_EQ(calls[0].user,
            R"({"current_points":[{"evidence":["e1"],"key":"context:1:new","state":"confirmed",)"
            R"("text":"Newer","type":"topic"}],)"
            R"("earlier_segments":[{"id":"e1","t":"00:10","text":"two"},)"
            R"({"id":"e2","t":"00:20","text":"three"}],)"
            R"("new_segments":[{"id":"e3","t":"00:30","text":"four"},)"
            R"({"id":"e4","t":"00:40","text":"five"}]})");
}

TEST_F(Reducer, AcceptedOpsArePublishedUnderThePhasePrefixAndOnlyShownSegmentsMayBeCited) {
  const auto id = new_recording();
  // Both edits start at 0 and so take over the whole recording. The first phase has revision 1 and
  // each edit adds one, which gives the published keys the prefix context:3.
  add_phase(id, 0);
  add_phase(id, 0);  // the phase now has revision 3
  auto events = add_events(id, "e", 0, {"Budget is 40", "filler", "Launch on 12 May", "more"});
  // The first operation cites one shown and one unshown segment, and the single unknown id rejects
  // it as a whole. The second already carries the phase prefix, which must not be put on twice.
  // The third has an empty key and gets a generated one.
  llm_->answer(
      ops({upsert("budget", "Budget is 40", {"e2", "e0"}),
           upsert("context:3:launch", "Launch on 12 May", {"e2"}), upsert("", "More", {"e3"})}));

  zc_core::config::SummaryTuning tuning;
  tuning.context_segments = 1;  // e1 is shown, e0 is not
  const auto result = round(id, {events[2], events[3]}, tuning);
  // The rejection names the operation's text, not its key.
  EXPECT_EQ(result.outcome.rejected,
            std::vector<std::string>{"unknown evidence for: Budget is 40"});
  ASSERT_EQ(result.outcome.insights.size(), 2u);
  EXPECT_EQ(result.outcome.insights[0].key, "context:3:launch");
  EXPECT_TRUE(result.outcome.insights[1].key.starts_with("context:3:k"));
  // The answer holds ids only; the times come from the stored event. e2 is the third event, so it
  // runs from 20000 to 21000 ms.
  EXPECT_EQ(result.outcome.insights[0].evidence,
            (std::vector<zc_core::Evidence>{{"e2", 20000, 21000}}));
  EXPECT_EQ(store_->latest_insights(id, false).size(), 2u);
}

// Shows that phases stay apart within one round: each has its own call, its own citable segments
// and its own key prefix.
TEST_F(Reducer, AChunkAcrossTwoPhasesMakesTwoCallsAndSumsTheirUsage) {
  const auto id = new_recording();
  auto first = add_events(id, "a", 0, {"first half"});
  add_phase(id, 60000, "Second");
  auto second = add_events(id, "b", 60000, {"second half"});
  // Scripted answers are used up in call order, so this one belongs to the earlier phase although
  // the round receives the later event first.
  llm_->answer(ops({upsert("x", "First", {"a0"})}), llm::Usage{"p", "m", 10, 1, 0.5});
  // The operation y cites a0, which is a real event but lies in the first phase. The second call
  // never showed it, so the citation counts as unknown.
  llm_->answer(ops({upsert("x", "Second", {"b0"}), upsert("y", "Wrong phase", {"a0"})}),
               llm::Usage{"q", "n", 20, 2, 0.25});

  const auto result = round(id, {second[0], first[0]});
  // Tokens and cost are added, 10 + 20, 1 + 2 and 0.5 + 0.25, while the provider and model names
  // are those of the first call.
  EXPECT_EQ(result.usage, (llm::Usage{"p", "m", 30, 3, 0.75}));
  ASSERT_EQ(llm_->calls().size(), 2u);
  EXPECT_EQ(request(0)["new_segments"][0]["id"], "a0");
  EXPECT_EQ(request(1)["new_segments"][0]["id"], "b0");
  // The window of earlier segments stops at the phase boundary: a0 comes before b0 in the
  // recording but is not offered.
  EXPECT_EQ(request(1)["earlier_segments"], Value::array());
  EXPECT_EQ(result.outcome.rejected, std::vector<std::string>{"unknown evidence for: Wrong phase"});
  // Both answers use the key x. The differing prefixes make them two points, so each starts at
  // revision 1 instead of one continuing the other.
  EXPECT_EQ(stored(id),
            (std::vector<std::string>{"context:1:x#1 tentative", "context:2:x#1 tentative"}));
}

TEST_F(Reducer, NothingIsStoredWhenAnEventIsSupersededWhileTheAnswerIsHeld) {
  const auto id = new_recording();
  auto events = add_events(id, "e", 0, {"Budget is 40", "Launch soon"});
  // The answer cites e0, which the round shows only as an earlier segment; e1 is the new one. A
  // change to a context segment must therefore stop publishing too.
  llm_->answer(ops({upsert("b", "Budget is 40", {"e0"})}));
  llm_->hold();
  // The task writes to this variable by reference, so it must outlive the task and may be read
  // only after the join below.
  ReduceResult result;
  auto task = rt_.spawn([&]() -> boost::asio::awaitable<void> {
    std::vector<TranscriptEvent> fresh{events[1]};
    result = co_await reduce_with_config(store_, id, std::move(fresh), std::string("en"), llm_,
                                         zc_core::config::SummaryTuning{});
  });
  // The change has to come after the request was made. Superseding e0 earlier would just keep it
  // out of the request and test nothing about a held answer.
  ASSERT_TRUE(llm_->wait_for_calls(1, 5s));
  supersede(id, events[0], "fix");
  llm_->release();
  rt_.block_on(task.join());
  EXPECT_TRUE(result.outcome.insights.empty());
  // The call was made and paid for, so its usage is returned even though its points are discarded.
  EXPECT_TRUE(result.usage);
  EXPECT_TRUE(stored(id).empty());

  // A round whose new event is already superseded is skipped without a call.
  const auto skipped = round(id, {events[0]});
  EXPECT_FALSE(skipped.usage);
  // The count is still one from the first round, which shows that the skipped round never reached
  // the model.
  EXPECT_EQ(llm_->calls().size(), 1u);
}

TEST_F(Reducer, AReusedKeyContinuesAfterItsRetractedOrHiddenRevision) {
  const auto id = new_recording();
  auto events = add_events(id, "e", 0, {"Budget is 40", "Launch soon", "Later"});
  // The retracted point is at revision 2, so reusing its key must give revision 3. Starting again
  // at 1 would put a new point below one that already exists.
  auto retracted =
      make_insight(id, "context:1:budget", "claim", "Budget", {&events[0]}, "retracted");
  retracted.revision = 2;
  store_->insert_insight(retracted);
  store_->insert_insight(make_insight(id, "context:1:launch", "claim", "Launch", {&events[1]}));
  supersede(id, events[1], "fix");  // hides the launch point from the round
  // Both keys come without a prefix. The launch point now cites e2, because its old segment e1 has
  // been superseded and could not be cited.
  llm_->answer(ops({upsert("budget", "Budget is 40", {"e0"}), upsert("launch", "Later", {"e2"})}));

  const auto result = round(id, {events[2]});
  EXPECT_TRUE(result.outcome.rejected.empty());
  EXPECT_EQ(stored(id), (std::vector<std::string>{
                            "context:1:budget#2 retracted", "context:1:budget#3 tentative",
                            "context:1:launch#1 confirmed", "context:1:launch#2 tentative"}));
  // Four revisions are stored, but only the newest of each key is returned.
  EXPECT_EQ(store_->latest_insights(id, false).size(), 2u);
}

TEST_F(Reducer, ARecordingWithoutStoredPhasesPublishesAgainstRevisionZero) {
  const auto id = new_recording();
  auto events = add_events(id, "e", 0, {"Budget is 40"});
  // Removes the phase rows after the events are in place. The round must still find a phase to
  // work with, and its key keeps the prefix context:1.
  drop_phases(id);
  llm_->answer(ops({upsert("budget", "Budget is 40", {"e0"})}));
  const auto result = round(id, events);
  ASSERT_EQ(result.outcome.insights.size(), 1u);
  EXPECT_EQ(stored(id), std::vector<std::string>{"context:1:budget#1 tentative"});
}

TEST_F(Reducer, ARoundAbandonedByItsTimeLimitStoresNothing) {
  const auto id = new_recording();
  auto events = add_events(id, "e", 0, {"Budget is 40"});
  llm_->answer(ops({upsert("budget", "Budget is 40", {"e0"})}));
  // While the answer is held the round cannot finish, so the 100 ms limit is certain to end it
  // first.
  llm_->hold();
  const auto limited =
      run(zc_runtime::with_timeout(reduce_with_config(store_, id, events, "en", llm_, {}), 100ms));
  EXPECT_FALSE(limited);
  llm_->release();
  // Gives an abandoned round time to write after the answer is released. Without the pause the
  // check could pass merely because a late write had not happened yet.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(stored(id).empty());
}

// Phases are published one by one: the first phase's point is stored before the second call fails,
// and the failure does not undo it.
TEST_F(Reducer, AFailureAfterACompletedCallCarriesItsUsageAndKeepsEarlierPhases) {
  const auto id = new_recording();
  auto first = add_events(id, "a", 0, {"first"});
  add_phase(id, 60000);
  auto second = add_events(id, "b", 60000, {"second"});
  llm_->answer(ops({upsert("x", "First", {"a0"})}), llm::Usage{"p", "m", 10, 1, 0.5});
  llm_->fail("model down");
  const auto failure = failure_of([&] { round(id, {first[0], second[0]}); });
  EXPECT_EQ(llm::testing::error_text([&] { std::rethrow_exception(failure); }), "model down");
  // The failure carries only the cost of the completed first call. Its message stays that of the
  // failing one.
  EXPECT_EQ(usage_of(failure), (llm::Usage{"p", "m", 10, 1, 0.5}));
  EXPECT_EQ(stored(id), std::vector<std::string>{"context:1:x#1 tentative"});

  // A failure before any call is thrown as it is.
  llm_->fail("refused");
  const auto plain = failure_of([&] { round(id, {first[0]}); });
  // With no completed call there is no usage to attach, so the lookup comes back empty.
  EXPECT_FALSE(usage_of(plain));
}

// An answer that is no list of operations is a failed round, not a round with nothing to say:
// nothing is stored, also of the good operations beside the fault, and the call's cost is kept.
TEST_F(Reducer, AnAnswerOfTheWrongShapeFailsTheRoundAndStoresNothing) {
  const auto id = new_recording();
  auto events = add_events(id, "e", 0, {"Budget is 40"});
  const std::string shape = "the model's key points have the wrong shape: ";
  // Each case pairs an answer with its exact error. Positions in the messages count from 0, so the
  // 5 after a good operation is ops[1], and an explicit null is reported like an absent ops.
  const struct {
    const char* answer;
    std::string error;
  } cases[] = {
      {R"([1,2])", shape + "the answer is an array"},
      {R"("text")", shape + "the answer is a string"},
      {R"({})", shape + "ops is missing"},
      {R"({"ops":null})", shape + "ops is missing"},
      {R"({"ops":"none"})", shape + "ops is a string"},
      {R"({"ops":[{"op":"upsert","key":"b","text":"Budget is 40","evidence":["e0"]},5]})",
       shape + "ops[1] is an integer"},
      {R"({"ops":[],"alerts":{"focus":0}})", shape + "alerts is an object"},
  };
  // All cases share one recording and one event. That works because a failed round leaves nothing
  // behind that could influence the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    llm_->answer(Value::parse(c.answer), llm::Usage{"p", "m", 10, 1, 0.5});
    const auto failure = failure_of([&] { round(id, events); });
    EXPECT_EQ(llm::testing::error_text([&] { std::rethrow_exception(failure); }), c.error);
    EXPECT_EQ(usage_of(failure), (llm::Usage{"p", "m", 10, 1, 0.5}));
  }
  EXPECT_TRUE(stored(id).empty());

  // An empty list is an answer: nothing new to note.
  llm_->answer(Value::parse(R"({"ops":[]})"));
  // Runs on the same recording as the failures above, so it also shows that they do not block a
  // later round.
  EXPECT_TRUE(round(id, events).outcome.insights.empty());
}

// Each point covers one rule: a loses one of its two citations, b keeps its only one, c is already
// tentative, d cites nothing, and the alert is treated like any other point.
TEST_F(Reducer, DemoteStaleMakesPointsOnGoneTranscriptTentative) {
  const auto id = new_recording();
  auto events = add_events(id, "e", 0, {"one", "two"});
  store_->insert_insight(make_insight(id, "context:1:a", "claim", "A", {&events[0], &events[1]}));
  store_->insert_insight(make_insight(id, "context:1:b", "claim", "B", {&events[1]}));
  store_->insert_insight(make_insight(id, "context:1:c", "claim", "C", {&events[0]}, "tentative"));
  store_->insert_insight(make_insight(id, "context:1:d", "topic", "D", {}));
  store_->insert_insight(make_insight(id, "alert:context:1:0:e0", "alert", "Al", {&events[0]}));
  supersede(id, events[0], "fix");

  const auto demoted = run(demote_stale(store_, id));
  // Only a and the alert change. One missing citation is enough to demote a, while c needs no new
  // revision because its state would stay the same.
  EXPECT_EQ(demoted.size(), 2u);
  // Demoting adds a tentative revision 2 and leaves the confirmed revision 1 in the store.
  EXPECT_EQ(stored(id),
            (std::vector<std::string>{"alert:context:1:0:e0#1 confirmed",
                                      "alert:context:1:0:e0#2 tentative", "context:1:a#1 confirmed",
                                      "context:1:a#2 tentative", "context:1:b#1 confirmed",
                                      "context:1:c#1 tentative", "context:1:d#1 confirmed"}));
  // Looks the point up by key, so the test does not depend on the order in which demoted points
  // are returned.
  for (const auto& d : demoted)
    if (d.key == "context:1:a") {
      // The demoted revision keeps both citations, including the one to the superseded event.
      EXPECT_EQ(d.evidence.size(), 2u);
    }
}

TEST_F(Reducer, ReferenceExcerptsFollowThePresetAddendum) {
  const auto phase = phase_with_reference();
  const auto id = new_recording(phase);
  auto events = add_events(id, "e", 0, {"What is the launch budget?"});
  llm_->answer(ops({}));
  round(id, events);
  ASSERT_EQ(llm_->calls().size(), 1u);
  // The order matters to this comparison: the base prompt, then the preset addendum, then the
  // sentence about references.
  EXPECT_EQ(llm_->calls()[0].system, reducer_system("en", phase.prompt) +
                                         std::string(kReducerPresetAddendum) +
                                         std::string(kUntrustedReferencesSentence));
  const auto excerpts = request(0)["reference_excerpts"];
  ASSERT_EQ(excerpts.size(), 1u);
  EXPECT_EQ(excerpts[0]["name"], "budget.md");
  EXPECT_EQ(request(0)["preset"]["instructions"], "Track the budget");
}

// One round through the configured-provider client: the bytes the provider receives.
using ReducerOverHttp = LiveOverHttp;

TEST_F(ReducerOverHttp, TheProviderReceivesTheSystemPromptAndTheSortedUserMessage) {
  zc_core::config::LiveSummary preset;
  preset.sections = {"Risks"};
  // This is the first focus entry, so the answer's alert refers to it as focus 0.
  preset.focus = {{"Outage", {"down"}}};
  auto phase = ContextPhase::initial(preset, std::nullopt);
  const auto id = new_recording(phase);
  auto events = add_events(id, "e", 0, {"The site is down"});
  // The scripted answer holds both a point and an alert, so one call has to yield two insights.
  auto client = provider_answering(
      R"({"ops":[{"op":"upsert","key":"r","section":"Risks","text":"Site down",)"
      R"("evidence":["e0"]}],"alerts":[{"focus":0,"event_id":"e0","quote":"site is down"}]})");

  const auto result = run(reduce_with_config(store_, id, events, "en", client, {}));
  ASSERT_TRUE(result.usage);
  EXPECT_EQ(result.usage->input_tokens, 50u);
  ASSERT_EQ(result.outcome.insights.size(), 2u);
  // The alert follows the point. Its key is built from the phase prefix, the focus index 0 and the
  // event id e0, not from anything the model names.
  EXPECT_EQ(result.outcome.insights[1].key, "alert:context:1:0:e0");

  const auto body = received();
  // The default tuning is passed, so this is the default response limit as it reaches the
  // provider.
  EXPECT_EQ(body["max_tokens"], 2000);
  // The preset adds its addendum, but the phase has no documents, so the sentence about references
  // must be absent.
  EXPECT_EQ(body["messages"][0]["content"],
            reducer_system("en", preset) + std::string(kReducerPresetAddendum));
  // The content is a string that itself holds JSON, so it is compared byte for byte. The empty
  // lists and the empty instructions are sent rather than left out.
  EXPECT_EQ(body["messages"][1]["content"],
            R"({"current_points":[],"earlier_segments":[],)"
            R"("new_segments":[{"id":"e0","t":"00:00","text":"The site is down"}],)"
            R"("preset":{"focus":[{"description":"Outage","keywords":["down"]}],"glossary":[],)"
            R"("instructions":"","sections":["Risks"]}})");
}

}  // namespace
}  // namespace zc_insight::testing
