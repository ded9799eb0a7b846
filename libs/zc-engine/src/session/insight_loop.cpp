// The live insight loop: batches in, keyword alerts per batch, insight rounds when due.
#include "zc_engine/session/insight_loop.hpp"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <utility>

#include "../usage_entry.hpp"
#include "zc_core/error.hpp"
#include "zc_engine/engine.hpp"
#include "zc_engine/failure_kind.hpp"
#include "zc_engine/session/model_deadline.hpp"
#include "zc_insight/live/alerts.hpp"
#include "zc_insight/live/report.hpp"
#include "zc_insight/llm/call_context.hpp"
#include "zc_insight/reducer.hpp"
#include "zc_runtime/blocking.hpp"
#include "zc_runtime/errors.hpp"
#include "zc_runtime/log.hpp"
#include "zc_runtime/timer.hpp"

// GCC 12 takes the frame deallocation of Asio's awaitables for a mismatched delete (a false
// positive of its inliner); the frames are allocated and freed by Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zc_engine::session {

namespace {

using Clock = std::chrono::steady_clock;
using zc_core::context::ContextPhase;

// The common CJK blocks, known without a lookup: Han ideographs, Hiragana and Katakana letters.
bool common_unspaced(UChar32 c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3041 && c <= 0x3096) ||
         (c >= 0x30A1 && c <= 0x30FA);
}

// Common CJK punctuation (ideographic comma and full stop, corner and angle brackets, the
// full-width ! ( ) , : ; ?), known without a lookup: it neither makes nor breaks a word.
bool common_cjk_punctuation(UChar32 c) {
  // The range holds four characters that are not punctuation here, 0x3004 to 0x3007 (the iteration
  // mark and the ideographic zero among them). They return false and go on to the caller's slower
  // tests.
  if (c >= 0x3001 && c <= 0x3011) return c <= 0x3003 || c >= 0x3008;
  switch (c) {
    case 0xFF01: case 0xFF08: case 0xFF09: case 0xFF0C: case 0xFF1A: case 0xFF1B: case 0xFF1F:
      return true;
    default:
      return false;
  }
}

// The script lookup catches what the fixed ranges leave out, such as Thai or the rarer Han blocks.
// A failed lookup counts as a script written with spaces.
bool unspaced_script(UChar32 c) {
  if (common_unspaced(c)) return true;
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(c, &status);
  return U_SUCCESS(status) && uscript_breaksBetweenLetters(script);
}

bool has_prompt_parts(const zc_core::config::LiveSummary& p) {
  return !p.sections.empty() || !p.instructions.empty() || !p.glossary.empty() || !p.focus.empty();
}

// What a cycle knows of the recording's context.
struct ContextView {
  // The prompt, revision and interval come from the last phase alone, while `alerts` and
  // `configured` hold once any phase has set them. After a phase with a focus and then an empty
  // one, both flags stay true but the interval is the plain `interval_secs` again.
  bool has_phases = false;
  std::int64_t revision = 0;  // of the last phase
  zc_core::config::LiveSummary prompt;
  bool alerts = false;
  bool configured = false;
  std::uint64_t interval_secs = 0;

  ContextView(const std::vector<ContextPhase>& phases, const zc_core::config::SummaryTuning& t)
      : interval_secs(t.interval_secs) {
    for (const auto& phase : phases) {
      alerts = alerts || !phase.prompt.focus.empty();
      configured = configured || has_prompt_parts(phase.prompt) || !phase.documents.empty();
    }
    if (phases.empty()) return;
    const ContextPhase& last = phases.back();
    has_phases = true;
    revision = last.revision;
    prompt = last.prompt;
    // A focus decides first: a last phase with both a focus and documents runs at the focus
    // interval, not at the configured one.
    if (!last.prompt.focus.empty()) {
      interval_secs = t.focus_interval_secs;
    } else if (has_prompt_parts(last.prompt) || !last.documents.empty()) {
      interval_secs = t.configured_interval_secs;
    }
  }
  // Revisions are compared only when both views have phases; a recording that gains its first
  // phase counts as changed, whatever the revision.
  bool same_context(const ContextView& other) const {
    return has_phases == other.has_phases && (!has_phases || revision == other.revision);
  }
};

class Loop {
 public:
  Loop(std::string id, std::shared_ptr<Engine> engine,
       std::shared_ptr<ModelDeadline> deadline = nullptr)
      : id_(std::move(id)),
        engine_(std::move(engine)),
        tuning_(engine_->config().summary_tuning),
        deadline_(std::move(deadline)) {}

  // Each pass reads the context, waits for one batch at most, then decides whether the pending
  // events are due. It ends after the queue has closed, with a last round if anything is still
  // pending.
  boost::asio::awaitable<void> run(zc_runtime::QueueReceiver<TranscriptBatch>& batches) {
    auto last_round = Clock::now();
    bool open = true;
    while (open) {
      const ContextView view = co_await read_context();
      const auto interval = std::chrono::seconds(view.interval_secs);
      auto wait = Clock::duration(interval);
      // With events pending, only the rest of the interval is waited: at 60 s, with the last round
      // 45 s ago, that is 15 s. An idle loop waits the whole interval and then only reads the
      // context again.
      if (!pending_.empty()) wait = std::max(Clock::duration::zero(), interval - (Clock::now() - last_round));

      std::optional<TranscriptBatch> batch;
      try {
        if (wait > Clock::duration::zero()) {
          batch = co_await zc_runtime::with_timeout(batches.receive(), wait);
        } else {
          // The interval is already over, so a batch that is ready is still taken along, but
          // nothing is waited for.
          batch = batches.try_receive();
        }
      } catch (const zc_runtime::ChannelClosed&) {
        // No early exit here: events still pending must reach the round below, which a closed
        // queue makes due.
        open = false;
      }
      if (batch) co_await on_batch(view, std::move(*batch));

      if (pending_.empty()) continue;
      // The context may have changed during the wait. A change makes the pending events due at
      // once, and their round still gets the prompt and flag read before it.
      const bool changed = !view.same_context(co_await read_context());
      // One reason is enough. `last_round` stands still while the loop idles, so the first batch
      // after a long silence is usually due by time alone, however few words it has.
      const bool due = pending_words(pending_) >= tuning_.trigger_words ||
                       Clock::now() - last_round >= interval || !open || changed;
      if (!due) continue;
      // A round that did not run leaves `last_round` alone. It has also emptied `pending_`, so the
      // next pass waits a whole interval instead of spinning.
      if (co_await round(view.prompt, view.configured)) last_round = Clock::now();
    }
  }

  // One round over `events` transcribed again after a recovery: plain batches whatever the
  // recording's context, whatever the day's spending; a failed batch is skipped.
  boost::asio::awaitable<void> recovery_round(std::vector<zc_core::TranscriptEvent> events) {
    // round() takes its input from `pending_`, so the events go there first. Without a model they
    // are dropped there and nothing is reported.
    pending_ = std::move(events);
    const zc_core::config::LiveSummary none;  // a named local: GCC 12 frees temporaries early here
    co_await round(none, false, Round::recovery);
  }

 private:
  boost::asio::awaitable<ContextView> read_context() {
    auto read = [store = engine_->store(), id = id_] {
      try {
        return store->recording_context(id);
      } catch (const std::exception&) {
        // A context that cannot be read is taken for none, so a store error does not end the loop.
        return std::vector<ContextPhase>{};
      }
    };
    co_return ContextView(co_await zc_runtime::blocking(std::move(read)), tuning_);
  }

  boost::asio::awaitable<void> on_batch(const ContextView& view, TranscriptBatch batch) {
    bool alerts = view.alerts;
    // The view dates from before the wait, so a focus may have been set since. The second read is
    // spared when alerts are already on, as no later phase turns them off.
    if (!alerts) alerts = (co_await read_context()).alerts;
    if (alerts) {
      try {
        auto found = co_await zc_insight::live::keyword_alerts_with_cooldown(
            engine_->store(), id_, view.prompt, batch, tuning_.alert_cooldown_ms);
        for (auto& insight : found) engine_->emit(zc_core::events::InsightEvent{id_, std::move(insight)});
        // The loop above moved the insights out but left the vector's size, so this test still
        // tells whether there were any.
        if (!found.empty()) co_await write_live_report(view.prompt, std::nullopt);
      } catch (const std::exception& e) {
        zc_runtime::logger("zc_engine")
            ->warn("could not record keyword alerts session={} error={}", id_, e.what());
      }
    }
    // This stands outside the try block: events whose alerts failed still go to the next round.
    for (auto& event : batch) pending_.push_back(std::move(event));
  }

  boost::asio::awaitable<void> write_live_report(const zc_core::config::LiveSummary& prompt,
                                                 std::optional<zc_insight::llm::Usage> usage) {
    try {
      co_await zc_insight::live::write_report(engine_->store(), id_, prompt,
                                              engine_->config().output_lang, std::move(usage));
      engine_->emit(zc_core::events::Report{id_, false});
    } catch (const std::exception&) {
      // The next round writes it again.
    }
  }

  // A recovery round ignores the daily cap and leaves the engine's model state and the status
  // events alone; its failures are only logged and their usage recorded.
  enum class Round { live, recovery };

  // Runs a due round; false when none ran (no model, or a live round over the daily cap).
  boost::asio::awaitable<bool> round(const zc_core::config::LiveSummary& prompt, bool configured,
                                     Round kind = Round::live) {
    std::shared_ptr<const zc_insight::llm::Llm> client = engine_->llm();
    if (!client || (kind == Round::live && engine_->over_budget())) {
      // Dropped rather than kept: a recording without a model or budget would otherwise pile up
      // its whole transcript here.
      pending_.clear();
      co_return false;
    }
    // The last round of a finishing recording shares the finish's one limit with its report.
    if (deadline_) client = deadline_->bound(std::move(client));
    // Batches need not arrive in the order of their time in the recording. Events with the same
    // start keep their order of arrival.
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const auto& a, const auto& b) { return a.start_ms < b.start_ms; });
    const std::vector<zc_core::TranscriptEvent> taken = std::move(pending_);
    pending_.clear();
    const std::string lang = engine_->config().output_lang;
    // At least 1, since a step of 0 would never move the loop on. With a step of 10, 25 events
    // make slices of 10, 10 and 5.
    const std::size_t step = std::max<std::uint64_t>(tuning_.batch_segments, 1);
    for (std::size_t at = 0; at < taken.size(); at += step) {
      // Each slice spends, so a configured round checks the cap before every one; the slices left
      // are dropped with `taken`. Other rounds are checked at most once, at the start.
      if (configured && engine_->over_budget()) break;
      const auto end = taken.begin() + static_cast<std::ptrdiff_t>(std::min(taken.size(), at + step));
      std::vector<zc_core::TranscriptEvent> slice(taken.begin() + static_cast<std::ptrdiff_t>(at), end);
      // A handler cannot contain co_await, so the exception is kept and dealt with after the try
      // block.
      std::exception_ptr failure;
      try {
        auto result = co_await reduce(std::move(slice), lang, client, configured);
        if (result.usage) co_await record_usage(*result.usage);
        for (auto& insight : result.outcome.insights) {
          engine_->emit(zc_core::events::InsightEvent{id_, std::move(insight)});
        }
        if (configured) co_await write_live_report(prompt, result.usage);
        if (kind == Round::live) co_await round_succeeded();
        if (!result.outcome.rejected.empty()) {
          zc_runtime::logger("zc_engine")
              ->debug("insight ops rejected session={} n={}", id_, result.outcome.rejected.size());
        }
      } catch (const std::exception&) {
        failure = std::current_exception();
      }
      if (failure) co_await round_failed(failure, kind == Round::live);
      // Past the limit every further slice would fail the same way at once.
      if (failure && deadline_ && deadline_->passed()) break;
    }
    co_return true;
  }

  boost::asio::awaitable<zc_insight::ReduceResult> reduce(
      std::vector<zc_core::TranscriptEvent> slice, const std::string& lang,
      std::shared_ptr<const zc_insight::llm::Llm> client, bool configured) {
    auto call = zc_insight::llm::with_summary_context(
        id_, "live_summary",
        zc_insight::reduce_with_config(engine_->store(), id_, std::move(slice), lang,
                                       std::move(client), tuning_));
    // Only a configured recording has this time limit of its own; other calls are held here by
    // nothing but the deadline bound to the client, if there is one.
    if (!configured) co_return co_await std::move(call);
    const auto limit = std::chrono::seconds(tuning_.configured_timeout_secs);
    auto result = co_await zc_runtime::with_timeout(std::move(call), limit);
    // Running out of time is turned into an exception, so that it takes the same path as any other
    // failed batch.
    if (!result) {
      throw zc_core::Error("the model did not answer within " +
                           std::to_string(tuning_.configured_timeout_secs) + " s");
    }
    co_return std::move(*result);
  }

  // Logs a failed batch and records what its completed calls spent; a live round also reports it
  // in a status event.
  boost::asio::awaitable<void> round_failed(std::exception_ptr failure, bool report) {
    std::string message;
    std::optional<zc_insight::llm::Usage> spent;
    // Rethrown to learn its type. Handlers are tried in order, so the one that carries usage has
    // to stand before the general one.
    try {
      std::rethrow_exception(failure);
    } catch (const zc_insight::llm::FailureWithUsage& e) {
      message = e.what();
      spent = e.usage();
    } catch (const std::exception& e) {
      message = e.what();
    }
    // Calls that completed before the failure were paid for.
    if (spent) co_await record_usage(*spent);
    // Logged before the note below moves the message away.
    zc_runtime::logger("zc_engine")->warn("insight round failed session={} error={}", id_, message);
    if (!report) co_return;
    engine_->set_llm_failed(true);
    model_failed_ = true;
    auto note = [engine = engine_, id = id_, message = std::move(message),
                 kind = failure_kind(failure)] {
      engine->note(id, "model_error: " + message, kind);
    };
    co_await zc_runtime::blocking(std::move(note));
  }

  // A live round that worked after a failed one says so ("model_ok"), once.
  boost::asio::awaitable<void> round_succeeded() {
    engine_->set_llm_failed(false);
    // The exchange clears the flag as it reads it: two failed batches followed by two good ones
    // give two "model_error" notes and a single "model_ok".
    if (!std::exchange(model_failed_, false)) co_return;
    auto note = [engine = engine_, id = id_] { engine->note(id, "model_ok"); };
    co_await zc_runtime::blocking(std::move(note));
  }

  boost::asio::awaitable<void> record_usage(zc_insight::llm::Usage usage) {
    auto add = [store = engine_->store(), id = id_, usage = std::move(usage)] {
      // A failure to store the usage is swallowed, or a batch whose insights are already stored
      // would be reported as failed.
      try {
        add_model_usage(*store, id, usage);
      } catch (const std::exception&) {
      }
    };
    co_await zc_runtime::blocking(std::move(add));
  }

  const std::string id_;
  const std::shared_ptr<Engine> engine_;
  // A copy taken when the loop starts, so later configuration changes do not reach it. It is
  // initialised from `engine_`, which must therefore be declared before it.
  const zc_core::config::SummaryTuning tuning_;
  const std::shared_ptr<ModelDeadline> deadline_;
  // Events received but not yet taken by a round. Only the loop's own coroutine touches them, one
  // step after another, so they need no lock.
  std::vector<zc_core::TranscriptEvent> pending_;
  bool model_failed_ = false;
};

enum class AsciiClass : std::uint8_t { other, space, letter };

constexpr std::array<AsciiClass, 128> ascii_classes() {
  // Value-initialised, so each entry starts as `other`, the enumerator with value 0; only spaces,
  // digits and letters are set below.
  std::array<AsciiClass, 128> table{};
  for (int c = 0; c < 128; ++c) {
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) {
      table[static_cast<std::size_t>(c)] = AsciiClass::space;
    } else if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      table[static_cast<std::size_t>(c)] = AsciiClass::letter;
    }
  }
  return table;
}
constexpr std::array<AsciiClass, 128> kAscii = ascii_classes();

}  // namespace

// Estimates the words of UTF-8 text: runs of letters and digits count one each, characters of
// scripts written without spaces half each. "Hello 世界" gives 1 + 2/2 = 2, and "don't" is one word
// because the apostrophe leaves `in_word` as it is.
std::uint64_t text_words(std::string_view text) {
  std::uint64_t words = 0;
  std::uint64_t unspaced = 0;
  bool in_word = false;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  // ICU's offsets are 32-bit signed, so anything beyond INT32_MAX bytes is not counted.
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = s[i];
    if (c < 0x80) {
      ++i;
      const AsciiClass kind = kAscii[c];
      // Counts a word at its first character only, so it has to run before `in_word` is updated.
      words += kind == AsciiClass::letter && !in_word;
      if (kind != AsciiClass::other) in_word = kind == AsciiClass::letter;
      continue;  // ASCII punctuation neither makes nor breaks a word
    }
    // Moves `i` past the whole sequence and makes `c` negative for ill-formed UTF-8, which then
    // counts as part of a word.
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      if (!in_word) ++words;
      in_word = true;
    } else if (common_unspaced(c)) {
      ++unspaced;
      // Such a character also ends a word in progress: "ab世cd" has two words, and its single
      // ideograph adds 1/2 = 0.
      in_word = false;
    } else if (common_cjk_punctuation(c)) {
      continue;
    } else if (u_isUWhiteSpace(c)) {
      in_word = false;
    } else if (unspaced_script(c)) {
      ++unspaced;
      in_word = false;
    } else if (!u_ispunct(c)) {
      // Whatever is left and is not punctuation belongs to a word, accented letters included: the
      // last letter of "café" continues the word begun in ASCII.
      if (!in_word) ++words;
      in_word = true;
    }
  }
  return words + unspaced / 2;
}

// Halves are rounded down per event, not over the sum: two events of three ideographs each give 1
// + 1 = 2, not 3.
std::uint64_t pending_words(std::span<const zc_core::TranscriptEvent> events) {
  std::uint64_t total = 0;
  for (const auto& event : events) total += text_words(event.text);
  return total;
}

boost::asio::awaitable<void> insight_loop(std::string id, std::shared_ptr<Engine> engine,
                                          zc_runtime::QueueReceiver<TranscriptBatch> batches,
                                          std::shared_ptr<ModelDeadline> deadline) {
  // The loop and the queue's receiving end both live in this coroutine's frame, so the reference
  // given to run() stays valid until it ends.
  Loop loop(std::move(id), std::move(engine), std::move(deadline));
  co_await loop.run(batches);
}

boost::asio::awaitable<void> rebuild_insights(std::string id, std::shared_ptr<Engine> engine,
                                              std::vector<zc_core::TranscriptEvent> events) {
  if (events.empty()) co_return;
  // No deadline is passed, so the model calls of a rebuild are not bound to a finishing
  // recording's limit.
  Loop loop(std::move(id), std::move(engine));
  co_await loop.recovery_round(std::move(events));
}

}  // namespace zc_engine::session
