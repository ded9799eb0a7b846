// Engine events and page channels on their way to the page: in order, counted when the page
// falls behind, and never delivered to a page that replaced the one that asked.
#include <webkit2/webkit2.h>

#include "harkwell_desktop/shell/web_view.hpp"
#include "window_fixture.hpp"
#include "zc_test/test_audio.hpp"
#include "zc_test/transcription_peer.hpp"

namespace harkwell_desktop::window_testing {
namespace {

class EventsTest : public WindowTest {};

TEST_F(EventsTest, AStalledPageGetsOneLagCountAndTheRestInOrder) {
  start_desktop();
  // The page stalls for 600 ms on one event, as a busy page would; nothing reaches it meanwhile.
  page(R"(
    window.__seen = []; window.__lagged = [];
    ipc.listen('engine', (e) => {
      if (e.session_id === 'stall') { const t = performance.now(); while (performance.now() - t < 600) {} }
      if (e.session_id === 'lag') window.__seen.push(e.pending_chunks);
    });
    ipc.listen('engine_lagged', (n) => window.__lagged.push(n));
    return 'ok';
  )");
  const auto taken = desktop_->events()->batches_taken();
  engine_->emit(zc_core::events::Backlog{"stall", 0});
  // Once the batch holding it has gone to the page, the next one waits for the page.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (desktop_->events()->batches_taken() == taken && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  constexpr int kEmitted = 6000;
  for (int i = 0; i < kEmitted; ++i)
    engine_->emit(zc_core::events::Backlog{"lag", static_cast<std::uint64_t>(i)});
  ASSERT_TRUE(page_until(
      "const lost = window.__lagged.reduce((a, b) => a + b, 0);"
      "return String(window.__seen.length + lost === " + std::to_string(kEmitted) + ");"));
  const auto seen = nlohmann::json::parse(page(
      "return {lagged: window.__lagged, ordered: window.__seen.every((v, i, a) => i === 0 || "
      "a[i - 1] < v), last: window.__seen[window.__seen.length - 1]};"));
  ASSERT_EQ(seen["lagged"].size(), 1u) << seen.dump();
  EXPECT_GT(seen["lagged"][0].get<int>(), 0);
  EXPECT_TRUE(seen["ordered"].get<bool>());
  // What was lost is reported; the newest events still arrive.
  EXPECT_EQ(seen["last"], kEmitted - 1);
}

TEST_F(EventsTest, AChannelReachesItsPageAndFailsAfterAReload) {
  start_desktop();
  const auto id = std::stoull(page(
      "window.__got = []; const ch = ipc.channel((m) => window.__got.push(m)); return String(ch.id);"));
  auto channel = desktop_->shared().open_channel(id);
  EXPECT_TRUE(channel->send({{"type", "connected"}}));
  EXPECT_TRUE(channel->send({{"type", "text"}, {"delta", "hi"}}));
  ASSERT_TRUE(page_until("return String(window.__got.length === 2);"));
  EXPECT_EQ(nlohmann::json::parse(page("return window.__got;")),
            nlohmann::json::parse(R"([{"type":"connected"},{"type":"text","delta":"hi"}])"));

  const auto before = desktop_->web_view().generation();
  UiThread::get().run([this] { webkit_web_view_reload(desktop_->web_view().view()); });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (desktop_->web_view().generation() == before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_NE(desktop_->web_view().generation(), before);
  wait_page_ready();
  EXPECT_FALSE(channel->send({{"type", "done"}}));
}

// A recording's live news in the page, as the store keeps it.
class RecordingEventsTest : public WindowTest {
 protected:
  void adjust_config(zc_core::config::Config& c) override {
    transcribe_with_peer(c, peer_.base_url());
  }
  zc_test::TranscriptionPeer peer_{{{"The window shows what the store keeps.", 2500}},
                                   zc_test::ScriptOrder::kInTurn};
};

TEST_F(RecordingEventsTest, StatusLevelAndTranscriptReachThePageAsStored) {
  capture_->add_microphone({"desk-mic", "Desk microphone", true, std::nullopt});
  start_desktop();
  page(R"(
    window.__events = [];
    ipc.listen('engine', (e) => window.__events.push(e));
    return 'ok';
  )");
  zc_engine::StartOptions options;
  options.source = zc_core::Mic{"desk-mic"};
  options.summary_mode = zc_core::SummaryMode::kLive;
  options.format = {16000, 16};
  options.auto_stop = zc_core::config::AutoStop{0, 0};
  const auto id = engine_->start_session_opts(options).row.id;
  auto voice = zc_test::speech("The window shows what the store keeps.", 16000);
  std::vector<float> audio(8000, 0.0f);
  audio.insert(audio.end(), voice.begin(), voice.end());
  audio.resize(audio.size() + 32000, 0.0f);
  capture_->play("desk-mic", audio, 16000);

  const std::string of = "window.__events.filter((e) => e.session_id === '" + id + "')";
  ASSERT_TRUE(page_until("return String(" + of + ".some((e) => e.type === 'level'));"));
  ASSERT_TRUE(page_until("return String(" + of + ".some((e) => e.type === 'status' && e.status === 'capturing'));"));
  ASSERT_TRUE(page_until("return String(" + of + ".some((e) => e.type === 'transcript'));", 60s));

  // The page's transcript text is what the store holds, and "transcript" answers it too.
  const auto stored = engine_->transcript(id);
  ASSERT_FALSE(stored.empty());
  const auto shown = nlohmann::json::parse(page(
      "const t = " + of + ".filter((e) => e.type === 'transcript').map((e) => e.event.text);"
      "return t;"));
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), stored.back().text);
}

}  // namespace
}  // namespace harkwell_desktop::window_testing
