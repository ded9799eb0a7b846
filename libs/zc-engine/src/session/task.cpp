// What the session task does with each message and each tick.
#include "task.hpp"

#include <fmt/format.h>

#include "overloaded.hpp"
#include "zc_core/error.hpp"

namespace zc_engine::session {

namespace {

constexpr std::int64_t kMinuteMs = 60000;

}  // namespace

// The parameters are named apart from the members so that `engine` and `id` in the initializer of
// `jobs` mean the members, already filled. Both must stay declared before `jobs` in the class,
// since members are initialized in declaration order.
SessionTask::SessionTask(std::shared_ptr<Engine> engine_ref, std::string id_text,
                         std::string title_text, std::filesystem::path archive_folder,
                         zc_core::SummaryMode summary_mode,
                         RecorderThread recorder_thread, std::shared_ptr<SessionHandle> handle_ref,
                         zc_audio::StreamResampler resampler_16k)
    : recorder(std::move(recorder_thread)),
      id(std::move(id_text)),
      title(std::move(title_text)),
      folder(std::move(archive_folder)),
      resampler(std::move(resampler_16k)),
      engine(std::move(engine_ref)),
      handle(std::move(handle_ref)),
      jobs(std::make_shared<ChunkJobs>(engine, id)),
      mode(summary_mode) {
  // Runs in the body, once all members are set. Nothing has been recorded yet, so there is nothing
  // to backfill.
  if (mode == zc_core::SummaryMode::kLive) start_live(false);
}

// The order of the tests is the precedence: a pause hides waiting, and waiting hides an outage.
// Waiting ends for good with the first counted sample.
std::string SessionTask::current_status() const {
  if (paused) return "paused";
  if (handle->wait_for_audio() && samples_in == 0) return "waiting";
  if (handle->in_outage()) return "reconnecting";
  return "capturing";
}

void SessionTask::emit_status(const std::string& status, std::optional<std::string> detail) const {
  handle->announce(*engine, status, std::move(detail));
}

void SessionTask::record_gap(const msg::Gap& gap) {
  try {
    engine->store()->add_gap(id, gap.start_ms, gap.end_ms, gap.cause);
  } catch (const std::exception&) {
  }
  // Sent even when the store refused the gap, so listeners still learn of it.
  engine->emit(zc_core::events::Gap{id, gap.start_ms, gap.end_ms, gap.cause});
}

std::optional<std::string> SessionTask::on_message(SessionMsg message) {
  // Both audio requests end here; only one of them insists on a pause. The request joins the same
  // queue as the audio blocks, so the answer includes the blocks handed to the recorder before it.
  auto answer_audio = [&](PausedAudioReply reply, bool needs_pause) {
    if (needs_pause && !paused) {
      reply.send(std::make_exception_ptr(
          zc_core::Error("Pause this recording to review its audio")));
      return;
    }
    // Without the writer the reply slot is dropped: the recording is finishing.
    if (recorder) recorder->send_paused_audio(std::move(reply));
  };
  // Each handler spells out its return type because std::visit needs one common type; a bare
  // std::nullopt would deduce another. Only a stop yields a value.
  return std::visit(
      Overloaded{
          [&](msg::Audio& m) -> std::optional<std::string> {
            on_audio(std::move(m.samples));
            return std::nullopt;
          },
          [&](msg::SetMode& m) -> std::optional<std::string> {
            set_mode(m.mode);
            return std::nullopt;
          },
          [&](msg::SetPaused& m) -> std::optional<std::string> {
            set_paused(m.paused);
            return std::nullopt;
          },
          [&](msg::PausedAudio& m) -> std::optional<std::string> {
            answer_audio(std::move(m.reply), true);
            return std::nullopt;
          },
          [&](msg::RecordedAudio& m) -> std::optional<std::string> {
            answer_audio(std::move(m.reply), false);
            return std::nullopt;
          },
          [&](msg::CommitContext& m) -> std::optional<std::string> {
            // An edit takes effect no earlier than the audio already received.
            auto& edit = *m.edit;
            // Multiplying before dividing keeps the milliseconds: 72000 samples at 48000 Hz give
            // 1500, where dividing first would give 1000.
            const auto received = static_cast<std::int64_t>(samples_in * 1000 / handle->rate());
            edit.phase.start_ms = std::max(received, edit.base.start_ms);
            // A refused edit is the requester's error: it travels back through the reply and the
            // session goes on.
            try {
              m.reply.send(engine->commit_recording_context(id, std::move(edit.phase), edit.base,
                                                            edit.expected_revision, true));
            } catch (const std::exception&) {
              m.reply.send(std::current_exception());
            }
            return std::nullopt;
          },
          [&](msg::Gap& m) -> std::optional<std::string> {
            record_gap(m);
            return std::nullopt;
          },
          [&](msg::Status& m) -> std::optional<std::string> {
            const std::string current = current_status();
            // The message's own status counts only while capturing. One that arrives during a
            // pause is stored and announced as "paused", though its detail is still passed on.
            const std::string status = current == "capturing" ? m.status : current;
            if (m.store) (void)store_status(status, std::nullopt);
            emit_status(status, std::move(m.detail));
            return std::nullopt;
          },
          [&](msg::Stop& m) -> std::optional<std::string> { return std::move(m.reason); },
          [&](msg::Caption& m) -> std::optional<std::string> {
            on_caption(*m.line);
            return std::nullopt;
          },
          [&](msg::CaptionState& m) -> std::optional<std::string> {
            on_caption_state(*m.change);
            return std::nullopt;
          },
      },
      message);
}

void SessionTask::on_tick() {
  // Audio the queue refused since the last tick is a gap where the producer stood then.
  const Drops drops = handle->take_drops();
  // The total is cumulative, so the difference is what is new. At 48000 Hz, 24000 new drops first
  // seen at sample 96000 become a gap from 2000 to 2500 ms.
  if (drops.total > dropped_seen) {
    const auto rate = handle->rate();
    const auto start = static_cast<std::int64_t>(drops.first_at * 1000 / rate);
    const auto length = static_cast<std::int64_t>((drops.total - dropped_seen) * 1000 / rate);
    try {
      engine->store()->add_gap(id, start, start + length, "backpressure");
    } catch (const std::exception&) {
    }
    // Advanced even when the store refused the gap, so the same drops are not reported again on
    // the next tick.
    dropped_seen = drops.total;
  }

  // The budget is asked last, and only for a live recording that is neither paused nor still
  // waiting for its first audio.
  if (!paused && mode == zc_core::SummaryMode::kLive &&
      (samples_in > 0 || !handle->wait_for_audio()) && engine->over_budget()) {
    emit_status("capturing", "budget_exceeded: switched to after");
    try {
      engine->store()->set_summary_mode(id, "after");
    } catch (const std::exception&) {
    }
    // Done whether or not the store accepted the new mode, so a failing store cannot keep live
    // work running over budget.
    set_mode(zc_core::SummaryMode::kAfter);
  }

  if (const std::size_t pending = engine->scheduler()->pending(id); pending > 0)
    engine->emit(zc_core::events::Backlog{id, pending});

  if (handle->tab_audio_overdue(std::chrono::steady_clock::now(),
                                engine->options().tab_audio_timeout))
    emit_status(current_status(), "no_tab_audio");
}

std::optional<std::string> SessionTask::auto_stop_due() {
  std::optional<std::string> warning;
  // While paused or waiting no limit is checked and `warning` stays empty, so a warning announced
  // earlier is cleared below.
  if (!paused && !(handle->wait_for_audio() && samples_in == 0)) {
    const auto limits = handle->auto_stop();
    // Elapsed time is counted from received samples, not from a clock.
    const auto elapsed = static_cast<std::int64_t>(samples_in * 1000 / handle->rate());
    const std::int64_t max_ms = std::int64_t{limits.max_minutes} * kMinuteMs;
    const std::int64_t silence_limit_ms = std::int64_t{limits.silence_minutes} * kMinuteMs;
    // A limit of 0 is switched off. The maximum length is tested first, so it names the reason
    // when both limits are reached.
    if (limits.max_minutes > 0 && elapsed >= max_ms)
      return fmt::format("auto_stop_max:{}", limits.max_minutes);
    if (limits.silence_minutes > 0 && silence_ms >= silence_limit_ms)
      return fmt::format("auto_stop_silence:{}", limits.silence_minutes);
    // Warns during the last minute: a limit of 90 minutes stops at 5400000 ms and warns from
    // 5340000. Limits under 2 get no warning, since a 1-minute limit would warn from the very
    // start.
    if (limits.max_minutes >= 2 && elapsed >= max_ms - kMinuteMs)
      warning = "max";
    else if (limits.silence_minutes >= 2 && silence_ms >= silence_limit_ms - kMinuteMs)
      warning = "silence";
  }
  if (warning) {
    // Announced only on a change, or every tick would repeat it. A move from "max" to "silence" is
    // announced directly, without a clearing in between.
    if (warning != auto_stop_warning) {
      auto_stop_warning = warning;
      emit_status(current_status(), "auto_stop_soon:" + *warning);
    }
  } else if (auto_stop_warning) {
    auto_stop_warning.reset();
    emit_status(current_status(), "auto_stop_cleared");
  }
  return std::nullopt;
}

}  // namespace zc_engine::session
