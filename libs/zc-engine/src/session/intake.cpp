// The audio step of a recording: every block goes to the archive at its own rate, and a 16 kHz
// copy feeds the waveform and level events, the silence measure, the recent-audio buffer and, in
// live mode, the speech chunker and the preview.
#include <algorithm>
#include <cmath>

#include "task.hpp"
#include "zc_audio/samples.hpp"

namespace zc_engine::session {

namespace {

constexpr std::uint64_t kRate16k = 16000;
constexpr std::uint64_t kPeakWindow = 400;     // 25 ms per waveform peak
constexpr std::size_t kPeakBatch = 8;          // peaks per waveform event
constexpr std::size_t kLevelBlock = 16000;     // 1 s per level event
constexpr float kSilenceDb = -50.0f;           // counts as silence for the automatic stop
constexpr float kSilentFlagDb = -60.0f;        // level events below it are marked silent
constexpr std::uint64_t kRecentWindow = 960000;  // 60 s: the archive closes a segment per minute

}  // namespace

void SessionTask::on_audio(std::vector<float> block) {
  if (handle->wait_for_audio() && samples_in == 0) {
    try {
      engine->store()->set_status(id, "capturing", std::nullopt);
    } catch (const std::exception&) {
    }
    emit_status("capturing", std::nullopt);
  }
  samples_in += block.size();
  std::vector<float> out = resampler.push(block);
  if (recorder) recorder->send_samples(std::move(block));
  samples_16k += out.size();

  for (const float s : out) {
    peak = std::max(peak, std::fabs(s));
    if (++peak_count == kPeakWindow) {
      peaks.push_back(peak);
      peak = 0;
      peak_count = 0;
    }
  }
  if (peaks.size() >= kPeakBatch) {
    engine->emit(zc_core::events::Waveform{
        id, std::exchange(peaks, {}), static_cast<std::int64_t>(samples_16k * 1000 / kRate16k)});
  }

  recent.insert(recent.end(), out.begin(), out.end());
  const std::uint64_t keep = samples_16k % kRecentWindow;
  if (recent.size() > keep) recent.erase(recent.begin(), recent.end() - static_cast<std::ptrdiff_t>(keep));

  level_buf.insert(level_buf.end(), out.begin(), out.end());
  if (level_buf.size() >= kLevelBlock) {
    const float db = zc_audio::rms_db(level_buf);
    if (db < kSilenceDb)
      silence_ms += static_cast<std::int64_t>(level_buf.size() * 1000 / kRate16k);
    else
      silence_ms = 0;
    if (dropout.push(level_buf)) emit_status("capturing", "source_silent");
    engine->emit(zc_core::events::Level{id, db, db < kSilentFlagDb});
    level_buf.clear();
  }

  if (chunker) {
    // Local transcription takes shorter chunks.
    const std::string route = engine->router()->mode();
    chunker->live = route == "fallback" || route == "local";
    for (const auto& chunk : chunker->push(out)) submit(chunk, zc_asr::Pass::live, false);
  }
  push_preview(out);
}

}  // namespace zc_engine::session
