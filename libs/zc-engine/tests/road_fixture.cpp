/*
 * Builds the speech, settings and recordings that tests of a transcribed recording start from. The
 * sentences are synthesised once per sample rate and cached; the 16 kHz versions give the loopback
 * peer its script of texts and durations, and the same samples, joined with pauses, are fed to
 * recordings as audio. The engine is then configured to send its transcription to that peer. The
 * remaining helpers read the store to show what a recording left behind.
 */
#include "road_fixture.hpp"

#include <cmath>
#include <map>
#include <mutex>

#include "zc_test/test_audio.hpp"

namespace zc_engine::testing {

const std::vector<std::string> kSentences = {
    "Good morning everyone.",
    "The quarterly revenue grew by twelve percent this year.",
    "Please send the archive report to the finance team before Friday afternoon, and copy the "
    "auditors as well.",
};

const std::vector<Spoken>& spoken(std::uint32_t rate);

namespace {

// The first sample louder than a whisper.
std::int64_t onset_of(const std::vector<float>& samples, std::uint32_t rate) {
  // The index becomes milliseconds, so sample 4000 at 16000 Hz gives 250. Audio that never gets
  // louder than the threshold gives 0, the same as speech starting at once.
  for (std::size_t i = 0; i < samples.size(); ++i)
    if (std::fabs(samples[i]) > 0.01f) return static_cast<std::int64_t>(i * 1000 / rate);
  return 0;
}

std::vector<zc_test::ScriptLine> script_lines() {
  std::vector<zc_test::ScriptLine> lines;
  // At 16 kHz a millisecond is 16 samples, so 32000 samples make a line of 2000 ms.
  for (const auto& s : spoken(16000))
    lines.push_back({s.text, static_cast<std::int64_t>(s.samples.size() / 16)});
  return lines;
}

}  // namespace

RoadTest::RoadTest() : peer_(script_lines()) {}

const std::vector<Spoken>& spoken(std::uint32_t rate) {
  static std::mutex mu;
  static std::map<std::uint32_t, std::vector<Spoken>> cache;
  // Held during synthesis too, so a second caller waits for the finished list. The returned
  // reference stays valid after unlocking: map nodes do not move and a filled list is not changed
  // again.
  std::lock_guard lock(mu);
  auto& out = cache[rate];
  if (out.empty()) {
    for (const auto& text : kSentences) {
      auto samples = zc_test::speech(text, rate);
      // Must come before the push_back below, which moves the samples away.
      const auto onset = onset_of(samples, rate);
      out.push_back({text, std::move(samples), onset});
    }
  }
  return out;
}

std::vector<float> script_audio(std::uint32_t rate, double pause_s,
                                          std::vector<std::int64_t>* onsets_ms) {
  std::vector<float> out;
  for (const auto& s : spoken(rate)) {
    // Taken before the sentence is appended, while the size of `out` is still its start. With
    // 32000 samples and a 1 s pause before it at 16000 Hz, the second sentence starts at 3000 ms
    // plus its own onset.
    if (onsets_ms)
      onsets_ms->push_back(static_cast<std::int64_t>(out.size() * 1000 / rate) + s.onset_ms);
    out.insert(out.end(), s.samples.begin(), s.samples.end());
    out.insert(out.end(), static_cast<std::size_t>(pause_s * rate), 0.0f);
  }
  return out;
}

// Queues audio into a recording in 100 ms blocks, as a capture would.
void feed(session::SessionHandle& handle, const std::vector<float>& samples) {
  // 1600 samples at 16000 Hz; the last block may be shorter. Blocks are pushed without waiting
  // between them, so faster than real time.
  const std::size_t block = handle.rate() / 10;
  for (std::size_t at = 0; at < samples.size(); at += block) {
    const auto end = std::min(at + block, samples.size());
    handle.push_audio(std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                         samples.begin() + static_cast<std::ptrdiff_t>(end)));
  }
}

std::vector<float> silence(double seconds) {
  return std::vector<float>(static_cast<std::size_t>(seconds * 16000), 0.0f);
}

zc_core::config::Config RoadTest::peer_config(std::uint64_t concurrency) const {
  auto c = offline_config();
  c.service.mode = "custom";
  c.local_asr.online = true;
  c.asr.protocol = "local";
  c.asr.provider = "peer";
  c.asr.model = "script";
  c.asr.base_url = peer_.base_url();
  c.asr.concurrency = concurrency;
  c.asr.transport.request_retries_secs = {};
  c.asr.transport.fallback_retries_secs = {};
  return c;
}

void RoadTest::start_with_peer(std::uint64_t concurrency) { start(peer_config(concurrency)); }

std::shared_ptr<session::SessionHandle> RoadTest::recording(zc_core::SummaryMode mode,
                                                            zc_core::RecordingFormat format,
                                                            bool wait_for_audio) {
  auto s = spec(format, wait_for_audio);
  s.mode = mode;
  return record(s);
}

std::shared_ptr<session::SessionHandle> RoadTest::live_recording_with_script() {
  auto handle = recording(zc_core::SummaryMode::kLive);
  feed(*handle, script_audio(16000, 1.0, nullptr));
  // The count must match the number of kSentences, one entry each.
  const bool heard = eventually(
      [&] { return engine_->store()->transcript(handle->id()).size() == 3; }, 20s);
  return heard ? handle : nullptr;
}

std::int64_t RoadTest::rows_of(const std::string& id) const {
  return engine_->store()->locked([&](zc_store::Connection& conn) {
    std::vector<std::string> tables;
    // Views are left out, so their rows are not counted twice. Table names cannot be bound as
    // parameters, hence the quoted name in the count below.
    auto list = conn.prepare(
        "SELECT m.name FROM sqlite_master m JOIN pragma_table_info(m.name) p "
        "WHERE m.type = 'table' AND p.name = 'session_id'");
    while (list.step()) tables.push_back(list.text(0));
    std::int64_t total = 0;
    for (const auto& t : tables) {
      auto count = conn.prepare("SELECT count(*) FROM \"" + t + "\" WHERE session_id = ?1");
      count.bind(1, id);
      if (count.step()) total += count.int64(0);
    }
    // This table is keyed by `id`, so its row is counted separately.
    auto own = conn.prepare("SELECT count(*) FROM capture_sessions WHERE id = ?1");
    own.bind(1, id);
    if (own.step()) total += own.int64(0);
    return total;
  });
}

std::vector<std::string> RoadTest::transcript_texts(const std::string& id) const {
  std::vector<std::string> out;
  for (const auto& e : engine_->store()->transcript(id)) out.push_back(e.text);
  return out;
}

}  // namespace zc_engine::testing
