// The final report's hot paths: the number tokenizer, the evidence check of 200 bullets, excerpts
// of 200 KB and 3.5 MB of reference text for a 120-term query, and the report of a three-hour
// recording (2,160 events, two phases, 400 insights) against a model that answers at once,
// without and with 3.5 MB of cached reference text per phase.
#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "generated_text.hpp"
#include "zc_core/ids.hpp"
#include "zc_core/json/writer.hpp"
#include "zc_insight/context_documents/excerpts.hpp"
#include "zc_insight/numbers.hpp"
#include "zc_insight/report.hpp"
#include "zc_runtime/runtime.hpp"
#include "zc_store/store.hpp"
#include "zc_test/documents.hpp"

namespace {

namespace asio = boost::asio;
using namespace zc_insight;
using zc_core::json::Value;

// Transcript-like sentences with a number now and then.
std::string sentence(const std::vector<std::string>& vocabulary, std::mt19937_64& rng, int words) {
  std::string s = make_sentence(vocabulary, rng, words);
  // About one sentence in three ends in a decimal between 0.0 and 499.9, such as " at 317.4", so
  // numbers turn up scattered through prose rather than in each sentence.
  if (rng() % 3 == 0) s += " at " + std::to_string(rng() % 500) + "." + std::to_string(rng() % 10);
  return s;
}

// The vocabulary and the words are drawn from one generator started at `seed`, so equal arguments
// give equal text, and two calls with the same seed share their vocabulary whatever their sizes.
std::string text_of(std::size_t bytes, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const auto vocabulary = make_vocabulary_of(rng);
  std::string out;
  while (out.size() < bytes) out += sentence(vocabulary, rng, 14) + ". ";
  // The loop overshoots by up to one sentence. The cut brings the text to exactly `bytes`, so it
  // can end in the middle of a word.
  out.resize(bytes);
  return out;
}

void BM_NumbersExtract(benchmark::State& state) {
  // 8u << 20 is 8,388,608 bytes. The text is built before the loop, so its generation is not
  // timed.
  const std::string text = text_of(8u << 20, 1);
  std::size_t tokens = 0;
  for (auto _ : state) tokens += numbers::extract(text).size();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  // `tokens` has summed up over all passes, so dividing by the iterations gives the count of one
  // pass over the text.
  state.counters["tokens"] = static_cast<double>(tokens / state.iterations());
}
BENCHMARK(BM_NumbersExtract)->Unit(benchmark::kMillisecond);

// Bullet b cites the three neighbouring events 3b, 3b + 1 and 3b + 2, so the 200 bullets use each
// of the 600 events once.
void BM_CheckedBullets200x3(benchmark::State& state) {
  std::mt19937_64 rng(2);
  const auto vocabulary = make_vocabulary_of(rng);
  std::vector<zc_core::TranscriptEvent> events(600);
  for (std::size_t i = 0; i < events.size(); ++i) {
    events[i].id = zc_core::new_id();
    events[i].start_ms = static_cast<std::int64_t>(i) * 5000;
    // Event i ends in the number 7i + 11, and bullet b states the number of its first cited event.
    // For b = 2 that is event 6, and both texts end in 53, so the number in the bullet can be
    // found in its evidence.
    events[i].text = sentence(vocabulary, rng, 14) + " and " + std::to_string(i * 7 + 11);
  }
  // The index is built once ahead of the loop, which leaves the check of the bullets as the timed
  // work.
  const auto by_id = index_events(events);
  Value bullets = Value::array();
  for (std::size_t b = 0; b < 200; ++b)
    bullets.push_back(
        Value{{"text", make_sentence(vocabulary, rng, 12) + " " + std::to_string((3 * b) * 7 + 11)},
              {"evidence", {events[3 * b].id, events[3 * b + 1].id, events[3 * b + 2].id}}});
  std::size_t kept = 0;
  for (auto _ : state) kept = checked_bullets(bullets, by_id).size();
  // Shows how many of the 200 bullets came through the check, so that a run which drops them early
  // is not mistaken for a fast one.
  state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_CheckedBullets200x3)->Unit(benchmark::kMicrosecond);

// Reference documents of `bytes` in all, as pages of about 3 KB cached in `saved`.
std::vector<zc_core::context::ContextDocument> reference_documents(
    std::size_t bytes, context_documents::PageMap& saved, std::uint64_t seed) {
  std::vector<zc_core::context::ContextDocument> docs;
  const std::size_t per_doc = 500'000;
  // Documents hold 500,000 bytes, the last one whatever remains: 3,500,000 bytes make seven
  // documents, 200,000 bytes make a single short one.
  for (std::size_t made = 0, n = 0; made < bytes; made += per_doc, ++n) {
    zc_core::context::ContextDocument d;
    d.id = "doc" + std::to_string(seed) + "-" + std::to_string(n);
    d.name = d.id + ".md";
    d.path = "/bench/" + d.name;
    d.status = "ready";
    // The digest is of the id, not of the text. Here it serves as the key that leads from a
    // document to its pages in `saved`, so ids must differ between documents; the seed in the id
    // keeps two sets apart in one map.
    d.hash = context_documents::digest(d.id);
    // Each document gets a text seed of its own: set 7 uses 700, 701 and so on, set 8 starts at
    // 800. The ranges stay apart while a set has at most 100 documents.
    const std::string text = text_of(std::min(per_doc, bytes - made), seed * 100 + n);
    auto& pages = saved[*d.hash];
    // Pages are cut by bytes and numbered from "1". A full document gives 167 pages, the last one
    // of 2,000 bytes.
    for (std::size_t at = 0; at < text.size(); at += 3000)
      pages.push_back({std::to_string(pages.size() + 1), text.substr(at, 3000)});
    docs.push_back(std::move(d));
  }
  return docs;
}

// A query of 120 distinct words of the documents' vocabulary.
std::string query_of_120_terms() {
  // Seed 100 is the text seed of the first document in set 1 (1 * 100 + 0), so the query's words
  // come from that document's vocabulary. Changing either seed alone would break this match.
  std::mt19937_64 rng(100);
  const auto vocabulary = make_vocabulary_of(rng);
  std::string q;
  // Takes each third word, at most 134 of them, and stops once the query has reached 2,000 bytes.
  // The vocabulary must hold 400 words unless the length ends the loop sooner.
  for (std::size_t i = 0; i < 400 && q.size() < 2000; i += 3) q += vocabulary[i] + " ";
  return q;
}

void excerpts_over(benchmark::State& state, std::size_t bytes) {
  context_documents::PageMap saved;
  const auto docs = reference_documents(bytes, saved, 1);
  const std::string query = query_of_120_terms();
  std::size_t chosen = 0;
  // Each pass starts again from the documents and their pages, with no index handed over from the
  // pass before. That is the difference from the indexed query benchmark below.
  for (auto _ : state) chosen = context_documents::excerpts(docs, query, saved).excerpts.size();
  state.counters["terms"] = static_cast<double>(context_documents::query_terms(query).size());
  state.counters["excerpts"] = static_cast<double>(chosen);
}
void BM_Excerpts200KB(benchmark::State& state) {
  excerpts_over(state, 200'000);
}
void BM_Excerpts3_5MB(benchmark::State& state) {
  excerpts_over(state, 3'500'000);
}
BENCHMARK(BM_Excerpts200KB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Excerpts3_5MB)->Unit(benchmark::kMillisecond)->Iterations(5);

// One more query against fragments already indexed, as the later parts of a report run it.
void BM_Excerpts3_5MBIndexedQuery(benchmark::State& state) {
  context_documents::PageMap saved;
  const auto docs = reference_documents(3'500'000, saved, 1);
  context_documents::FragmentIndex index(docs, saved);
  const std::string query = query_of_120_terms();
  // One query is run before timing, so that any work the index leaves to its first use stays out
  // of the measured passes.
  index.excerpts(query);
  for (auto _ : state) benchmark::DoNotOptimize(index.excerpts(query));
}
BENCHMARK(BM_Excerpts3_5MBIndexedQuery)->Unit(benchmark::kMillisecond)->Iterations(5);

// A model that answers at once. Until frozen it writes answers from the request (bullets citing
// the part's segments, merges of the partial bullets) and keeps them; afterwards it replays them,
// so the measured runs pay nothing for the model.
class InstantModel final : public llm::Llm {
 public:
  asio::awaitable<llm::Answer> chat_json(std::string system, std::string user,
                                         std::uint32_t max_tokens) const override {
    // Counted ahead of the lock and of the frozen check, so recorded and replayed calls count
    // alike.
    sent_ += system.size() + user.size();
    ++calls_;
    // Nothing below awaits, so the coroutine never suspends while it holds the mutex.
    std::lock_guard lock(mu_);
    // Replay goes by the order of calls, not by the content of the request. The modulo starts over
    // after the last answer, so a run that makes as many calls as the recorded one begins again at
    // the first answer. At least one answer must be recorded before freezing.
    if (frozen_) co_return answers_[next_++ % answers_.size()];
    const Value request = zc_core::json::parse(user);
    Value sections = Value::array();
    // The token limit tells the two kinds of request apart: 4000 means a part with "segments", and
    // any other value is read as a merge with "parts". If the report's limit for parts changes,
    // this number must follow.
    if (max_tokens == 4000) {
      const auto& segments = request["segments"];
      for (std::size_t s = 0; s < 4; ++s) {
        Value bullets = Value::array();
        for (std::size_t b = 0; b < 4; ++b) {
          // The sixteen bullets walk through the segments and wrap around when there are fewer.
          // With ten segments, s = 2 and b = 3 give 11 % 10 = 1, so that bullet cites segments 1
          // and 2. The part must have at least one segment.
          const std::size_t i = (s * 4 + b) % segments.size();
          const std::string first_word = segments[i]["text"].get<std::string>().substr(0, 12);
          bullets.push_back(
              Value{{"text", "Point on " + first_word},
                    {"evidence", {segments[i]["id"], segments[(i + 1) % segments.size()]["id"]}}});
        }
        sections.push_back(
            Value{{"heading", "Section " + std::to_string(s)}, {"bullets", bullets}});
      }
    } else {
      // Bullet ids are gathered across all parts in request order, so a merged bullet can join
      // bullets of different parts.
      std::vector<std::string> ids;
      for (const auto& part : request["parts"])
        for (const auto& section : part["sections"])
          for (const auto& b : section["bullets"]) ids.push_back(b["id"]);
      // Each merged section uses up two ids, and the bound stops before an incomplete pair. Five
      // ids give two sections and leave the fifth unused; one id or none gives no section.
      for (std::size_t s = 0; s < 4 && 2 * s + 1 < ids.size(); ++s)
        sections.push_back(
            Value{{"heading", "Merged " + std::to_string(s)},
                  {"bullets",
                   {Value{{"text", "Merged point"}, {"from", {ids[2 * s], ids[2 * s + 1]}}}}}});
    }
    answers_.push_back(llm::Answer{
        Value{{"title", "Bench recording"}, {"summary", "Gist."}, {"sections", sections}},
        llm::Usage{"bench", "instant", 1000, 100, 0.001}});
    co_return answers_.back();
  }

  // Call this after a complete recording run. Setting `next_` to zero makes the first replayed
  // answer the one that the first recorded call received.
  void freeze() {
    std::lock_guard lock(mu_);
    frozen_ = true;
    next_ = 0;
  }
  void reset_counts() {
    sent_ = 0;
    calls_ = 0;
  }
  std::size_t sent() const { return sent_; }
  std::size_t calls() const { return calls_; }

 private:
  // chat_json is const, so what it changes must be mutable. The mutex guards the answers, the
  // position and the frozen flag, while the two counters are atomic because they are updated
  // outside it.
  mutable std::mutex mu_;
  mutable std::vector<llm::Answer> answers_;
  mutable std::size_t next_ = 0;
  bool frozen_ = false;
  mutable std::atomic<std::size_t> sent_{0}, calls_{0};
};

// A three-hour recording: an event every 5 s (2,160, about 180 KB of text), a second phase from
// 90 minutes on, 200 insights per phase; with `reference_bytes`, each phase has that much cached
// reference text.
struct Recording {
  explicit Recording(std::size_t reference_bytes) {
    std::mt19937_64 rng(3);
    const auto vocabulary = make_vocabulary_of(rng);
    const auto source = store->create_source(zc_store::NewSource{
        "mic", "Bench", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    auto first = zc_core::context::ContextPhase::initial({}, std::nullopt);
    context_documents::PageMap saved;
    // Sets 7 and 8 give the two phases different documents, and both put their pages into the one
    // map that is stored further down.
    if (reference_bytes) first.documents = reference_documents(reference_bytes, saved, 7);
    id = store->begin_context_session(source, "after", 16000, 16, {}, first, std::nullopt);
    auto second = first;
    second.start_ms = 90 * 60'000;
    second.project_name = "Second half";
    if (reference_bytes) second.documents = reference_documents(reference_bytes, saved, 8);
    store->commit_context_edit(id, second, first, 1, true);
    for (const auto& [hash, pages] : saved)
      store->save_context_document_text(hash, zc_core::json::to_compact(pages));

    std::vector<zc_core::TranscriptEvent> events;
    // 2,160 events at 5,000 ms make 10,800 seconds. Each lasts 4.8 s, which leaves a gap of 0.2 s
    // before the next.
    for (int i = 0; i < 2160; ++i) {
      zc_core::TranscriptEvent e;
      e.id = zc_core::new_id();
      e.session_id = id;
      e.start_ms = i * 5000;
      e.end_ms = e.start_ms + 4800;
      e.revision = 1;
      e.state = "final";
      e.text = sentence(vocabulary, rng, 13);
      e.engine = "bench";
      // The size must be added before the event is moved into the vector below.
      transcript_bytes += e.text.size();
      store->insert_transcript(e, "live");
      events.push_back(std::move(e));
    }
    for (int i = 0; i < 400; ++i) {
      // Insights cite each fifth event. The first 200 use events 0 to 995; from i = 200 the offset
      // of 80 leads to event 1080, which starts at 5,400,000 ms, exactly where the second phase
      // begins. The last one cites event 2075, still inside the recording.
      const auto& e = events[static_cast<std::size_t>(i) * 5 + (i < 200 ? 0 : 80)];
      zc_core::Insight insight;
      insight.id = zc_core::new_id();
      insight.session_id = id;
      insight.key = (i < 200 ? "k" : "context:2:k") + std::to_string(i);
      insight.revision = 1;
      insight.kind = i % 10 == 0 ? "alert" : "key_point";
      insight.state = "confirmed";
      insight.text = make_sentence(vocabulary, rng, 10);
      insight.evidence = {{e.id, e.start_ms, e.end_ms}};
      insight.created_at = "2024-05-01T10:00:00Z";
      store->insert_insight(insight);
    }
  }

  // The folder must be declared before the store: the store's initializer opens its database
  // inside it, and members are destroyed in reverse order, so the store goes before its folder.
  zc_test::TempDir dir;
  std::shared_ptr<zc_store::Store> store = zc_store::Store::open((dir.path() / "zc.db").string());
  std::string id;
  std::size_t transcript_bytes = 0;
};

void report_of_three_hours(benchmark::State& state, std::size_t reference_bytes) {
  Recording recording(reference_bytes);
  zc_runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 2});
  rt.start();
  auto model = std::make_shared<InstantModel>();
  const auto run = [&] {
    return rt.block_on(report(recording.store, model, recording.id, "en", "Bench recording"));
  };
  // This untimed run makes the model write its answers. Freezing then switches to replay, and
  // resetting the counts last keeps this run out of the counters.
  run();
  model->freeze();
  model->reset_counts();
  std::size_t runs = 0;
  for (auto _ : state) {
    run();
    ++runs;
  }
  // A whole-number division: the calls of one report, rounded down should runs differ.
  state.counters["calls"] = static_cast<double>(model->calls() / runs);
  // Characters of prompts sent to the model for each byte of transcript, averaged over the runs; a
  // value of 2 would mean that the transcript's size was sent twice over.
  state.counters["sent_per_transcript_byte"] =
      static_cast<double>(model->sent()) / static_cast<double>(runs * recording.transcript_bytes);
  state.counters["transcript_bytes"] = static_cast<double>(recording.transcript_bytes);
  rt.stop();
}
void BM_Report3Hours(benchmark::State& state) {
  report_of_three_hours(state, 0);
}
void BM_Report3HoursWith3_5MBReferencesPerPhase(benchmark::State& state) {
  report_of_three_hours(state, 3'500'000);
}
BENCHMARK(BM_Report3Hours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Report3HoursWith3_5MBReferencesPerPhase)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
