// A transcription outage in the middle of a live recording, and the recovery from its archive,
// with the retry loop running as it does in the program.
#include <algorithm>
#include <set>
#include <span>
#include <thread>

#include "../src/archive_segments.hpp"
#include "retry_fixture.hpp"
#include "zc_audio/wav.hpp"
#include "zc_recorder/archive_reader.hpp"

namespace zc_engine::testing {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr int kSeconds = 150;
constexpr int kEverySeconds = 10;  // one sentence starts every 10 s, the three in turn

TEST_F(RetryTest, SpeechLostInAnOutageIsRecoveredFromTheArchive) {
  start(retry_config(1));
  EventLog log(rt_, *engine_);
  auto handle = recording(zc_core::SummaryMode::kLive, {kRate, 24});
  const auto id = handle->id();

  std::vector<float> audio(static_cast<std::size_t>(kSeconds) * kRate, 0.0f);
  std::vector<std::string> said;
  for (int k = 0; k * kEverySeconds + 5 < kSeconds; ++k) {
    const auto& s = spoken(kRate)[static_cast<std::size_t>(k) % kSentences.size()];
    std::copy(s.samples.begin(), s.samples.end(),
              audio.begin() + static_cast<std::ptrdiff_t>((k * kEverySeconds + 1) * kRate));
    said.push_back(s.text);
  }

  // Fed at ten times real time: a 100 ms block every 10 ms; the service is out from 30 s to 70 s.
  std::set<std::pair<std::int64_t, std::int64_t>> failed;
  bool degraded = false;
  const std::size_t block = kRate / 10;
  for (std::size_t at = 0; at < audio.size(); at += block) {
    const auto second = at / kRate;
    if (at % kRate == 0) {
      if (second == 30) {
        // What was said before the outage is transcribed before it begins, however far the
        // engine runs behind the audio.
        ASSERT_TRUE(eventually([&] { return transcript_texts(id).size() == 3; }, 30s))
            << transcript_texts(id).size() << " sentences before the outage";
        peer_.fail_with(503, R"({"error":"maintenance"})");
      }
      if (second == 70) {
        // The outage shows once a chunk sent during it has failed; nothing recovers meanwhile.
        degraded = eventually([&] { return engine_->asr_health(id).state == "degraded"; }, 30s);
        for (const auto& f : failures(id)) failed.emplace(f.start_ms, f.end_ms);
        peer_.fail_with(std::nullopt);
      }
      for (const auto& f : failures(id)) failed.emplace(f.start_ms, f.end_ms);
    }
    handle->push_audio(std::vector<float>(audio.begin() + static_cast<std::ptrdiff_t>(at),
                                          audio.begin() + static_cast<std::ptrdiff_t>(at + block)));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(degraded);
  ASSERT_FALSE(failed.empty());
  for (const auto& [start, end] : failed) {
    EXPECT_GE(end, 30000);
    EXPECT_LE(start, 71000);
  }
  // Ranges inside the first closed segment are back while the recording still runs.
  ASSERT_TRUE(eventually([&] {
    const auto left = failures(id);
    return std::none_of(left.begin(), left.end(), [](const auto& f) { return f.end_ms <= 60000; });
  }));
  EXPECT_TRUE(engine_->is_active(id));
  const auto events = log.events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const zc_core::EngineEvent& e) {
    const auto* s = std::get_if<zc_core::events::Status>(&e);
    return s && s->session_id == id && s->detail &&
           s->detail->starts_with("asr_unavailable: ");
  }));

  handle.reset();
  stop(id);
  ASSERT_TRUE(eventually([&] { return failures(id).empty(); }, 30s));
  // Announced with the status the recording had when its last range came back.
  EXPECT_TRUE(eventually([&] {
    const auto s = log.statuses(id);
    return std::any_of(s.begin(), s.end(), [](const std::string& t) {
      return t == "capturing/asr_recovered" || t == "stopped/asr_recovered";
    });
  }));
  EXPECT_EQ(engine_->asr_health(id), (retry::AsrHealth{"ok", 0, 0, 0}));
  EXPECT_EQ(transcript_texts(id), said);

  // Every retried request carried the archived audio of its range.
  const auto segments = segment_infos(engine_->store()->segments(id));
  std::set<std::string> bodies;
  for (const auto& r : peer_.received()) bodies.insert(r.body);
  for (const auto& [start, end] : failed) {
    const auto wav = zc_audio::encode_wav(zc_recorder::read_range(segments, start, end));
    EXPECT_TRUE(bodies.contains(std::string(wav.begin(), wav.end())))
        << "range " << start << "-" << end;
  }
}

}  // namespace
}  // namespace zc_engine::testing
