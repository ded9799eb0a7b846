// The voice assistant from the page: its relay to a loopback realtime service streams over the
// page's channel in order, ends when the page that asked is gone, and refuses as the engine says.
#include <webkit2/webkit2.h>

#include <algorithm>

#include "harkwell_desktop/shell/web_view.hpp"
#include "window_fixture.hpp"
#include "zc_store/store.hpp"
#include "zc_test/ws_server.hpp"

namespace harkwell_desktop::window_testing {
namespace {

// The type of a JSON frame, or "" when there is none. Parsing runs with exceptions off, so text
// that is not JSON becomes a discarded value, which is not an object and gives "" as an object
// without "type" does. A "type" that is not a string would still throw.
std::string voice_frame_type(const std::string& frame) {
  const auto j = nlohmann::json::parse(frame, nullptr, false);
  return j.is_object() ? j.value("type", std::string()) : std::string();
}

// Counts over the whole list it is given. The tests pass everything the service has received so
// far, so the number grows over a test: 1 after the first question, 2 after the second.
std::size_t voice_frames_of(const std::vector<std::string>& frames, const std::string& type) {
  return static_cast<std::size_t>(std::count_if(
      frames.begin(), frames.end(), [&](const auto& f) { return voice_frame_type(f) == type; }));
}

// Google Test builds a new fixture for each test, so the service's upgrades and received frames
// start empty and the tests can compare exact counts.
class VoiceAssistantTest : public WindowTest {
 protected:
  VoiceAssistantTest() {
    // The service confirms the session and answers every question with sound, text and its end.
    service_.set_responder([](const std::string& frame) -> std::vector<std::string> {
      const auto type = voice_frame_type(frame);
      if (type == "session.update") return {R"({"type":"session.updated"})"};
      // One question gives four frames. The page gets them as one audio, two text and one done
      // message, and the two text pieces join to "Two decisions.", which the panel test compares.
      if (type == "response.create") {
        return {R"({"type":"response.output_audio.delta","delta":"AAAA"})",
                R"({"type":"response.output_audio_transcript.delta","delta":"Two "})",
                R"({"type":"response.output_audio_transcript.delta","delta":"decisions."})",
                R"({"type":"response.done","response":{"status":"completed"}})"};
      }
      // Any other frame goes unanswered. That includes conversation.item.create, which carries the
      // question's text, so a question is answered once, at its response.create.
      return {};
    });
  }

  // The desktop over an engine whose relay goes to the loopback service.
  void start_with_service() {
    main::DesktopOptions options;
    // Takes the place of the usual engine start, so that the settings and the endpoint can be
    // changed first. The engine is also kept in engine_, because the tests make recordings and
    // change settings on it directly, not through the page.
    options.start_engine = [this](boost::asio::any_io_executor executor,
                                  const std::filesystem::path& dir, zc_core::config::Config config,
                                  std::optional<zc_engine::AccountAsr> managed) {
      config.service.env = "local";
      config.service.local_url = "";
      config.local_asr.online = false;
      // The first test looks for this key in the upgrade request, as "Bearer voice-key".
      config.realtime.api_key = "voice-key";
      config.realtime.api_key_env = "";
      zc_engine::EngineOptions engine_options;
      engine_options.capture = capture_;
      // The CA file and the endpoint both come from service_ and belong together: the relay
      // connects to the loopback service and checks its certificate against that file.
      engine_options.realtime_ca_file = service_.ca_file();
      engine_options.realtime_endpoint = service_.url("/v1/realtime");
      engine_ = zc_engine::Engine::start_configured(std::move(executor), dir, std::move(config),
                                                    nullptr, nullptr, std::move(managed),
                                                    std::move(engine_options));
      return engine_;
    };
    start_desktop(std::move(options));
  }

  // Starts a recording on a microphone of its own and returns the session's id, which the page
  // passes as primary or secondary. The mode matters: the assistant accepts only kLive recordings.
  std::string record(const std::string& mic, zc_core::SummaryMode mode) {
    capture_->add_microphone({mic, mic, false, std::nullopt});
    zc_engine::StartOptions options;
    options.source = zc_core::Mic{mic};
    options.summary_mode = mode;
    options.format = {16000, 16};
    options.auto_stop = zc_core::config::AutoStop{0, 0};
    return engine_->start_session_opts(options).row.id;
  }

  // Starts the assistant from the page with a new channel whose messages go to window[list].
  nlohmann::json start_from_page(const std::string& primary, const std::string& secondary,
                                 const std::string& list) {
    // The list is emptied on each call, so what heard() returns later belongs to the latest start
    // under that name. A rejected command is caught and becomes {"error": message}, so callers
    // compare refusals as plain JSON. The ids go through dump() to become quoted JavaScript
    // strings.
    const auto text = page(
        "window." + list + " = []; const ch = ipc.channel((m) => window." + list + ".push(m));" +
        "try { return {ok: await ipc.invoke('start_realtime', {primary: " +
        nlohmann::json(primary).dump() + ", secondary: " + nlohmann::json(secondary).dump() +
        ", channel: ch})}; } catch (e) { return {error: e.message}; }");
    // Text that is not JSON gives a discarded value here instead of an exception. contains("ok")
    // is then false, and the caller's assertion fails and prints it.
    return nlohmann::json::parse(text, nullptr, false);
  }

  nlohmann::json heard(const std::string& list) {
    return nlohmann::json::parse(page("return window." + list + ";"));
  }

  // True as soon as one message of the type is in the list, and it stays true. It cannot wait for
  // a second message of the same type; that needs a count.
  bool page_heard(const std::string& list, const std::string& type) {
    return page_until("return String(window." + list + ".some((m) => m.type === '" + type + "'));");
  }

  // Reloads the page and waits until the new one takes commands.
  void reload_page() {
    // Read before the reload is asked for, since the reload finishes later and only a changed
    // number shows that a new page has taken over.
    const auto before = desktop_->web_view().generation();
    // WebKitGTK objects may only be used on the UI thread, and the test runs on another.
    UiThread::get().run([this] { webkit_web_view_reload(desktop_->web_view().view()); });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (desktop_->web_view().generation() == before &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    // The loop also ends at its deadline, so this decides whether the page really changed. A
    // failure here leaves only this helper; the calling test goes on.
    ASSERT_NE(desktop_->web_view().generation(), before);
    wait_page_ready();
  }

  zc_test::WsServer service_;
};

TEST_F(VoiceAssistantTest, TheFiveKindsOfEventReachThePageInOrder) {
  start_with_service();
  const auto a = record("mic-a", zc_core::SummaryMode::kLive);
  const auto b = record("mic-b", zc_core::SummaryMode::kLive);

  const auto started = start_from_page(a, b, "__voice");
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const auto relay = started["ok"].get<std::string>();
  EXPECT_FALSE(relay.empty());
  // The wait also protects the next line: at(0) would throw if the service had no upgrade yet.
  ASSERT_TRUE(page_heard("__voice", "connected"));
  EXPECT_EQ(service_.upgrades().at(0).header("Authorization"), "Bearer voice-key");

  // The command returns null once the question is accepted. The answer comes separately, through
  // the channel.
  EXPECT_EQ(invoke("ask_realtime", {{"id", relay}, {"question", "What was decided?"}}),
            nlohmann::json({{"ok", nullptr}}));
  // The answer must be complete before the service hangs up, or the close could cut it short and
  // the list below would differ.
  ASSERT_TRUE(page_heard("__voice", "done"));
  // The service hangs up: the relay says why, last.
  service_.close_connection();
  ASSERT_TRUE(page_heard("__voice", "closed"));

  // Comparing the whole list checks order and also that nothing extra came: six messages of five
  // kinds, as text comes twice.
  EXPECT_EQ(heard("__voice"), nlohmann::json::parse(R"([
    {"type": "connected"},
    {"type": "audio", "delta": "AAAA"},
    {"type": "text", "delta": "Two "},
    {"type": "text", "delta": "decisions."},
    {"type": "done"},
    {"type": "closed", "reason": "Realtime connection closed"}
  ])"));
  EXPECT_EQ(invoke("ask_realtime", {{"id", relay}, {"question", "And then?"}}),
            nlohmann::json({{"error", "The voice session has closed"}}));
}

TEST_F(VoiceAssistantTest, AReloadedPageEndsTheRelayAtItsNextEvent) {
  start_with_service();
  const auto a = record("mic-a", zc_core::SummaryMode::kLive);
  const auto b = record("mic-b", zc_core::SummaryMode::kLive);
  const auto started = start_from_page(a, b, "__voice");
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  // Kept on the test's side because the reload discards the old page's window, while the relay
  // goes on in the engine under this id.
  const auto relay = started["ok"].get<std::string>();
  ASSERT_TRUE(page_heard("__voice", "connected"));

  reload_page();
  // The new page's first channel has the number the old page's had; nothing meant for the old
  // page may reach it.
  page("window.__stale = []; ipc.channel((m) => window.__stale.push(m)); return 'ok';");
  // The relay stays until it has something to deliver: the answer to this question.
  EXPECT_EQ(invoke("ask_realtime", {{"id", relay}, {"question", "Still there?"}}),
            nlohmann::json({{"ok", nullptr}}));
  // Shows that the question reached the service, so an answer is on its way to a page that no
  // longer exists.
  ASSERT_TRUE(service_.wait_for([](const auto& frames) {
    return voice_frames_of(frames, "response.create") == 1;
  }));

  // Once the relay has ended, the one voice session may start again (the refusal until then is
  // "A voice session is already active").
  nlohmann::json again;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The relay ends at a moment the test cannot see, so the start is tried every 20 ms. Only the
  // "already active" refusal may be repeated; any other error fails at once.
  do {
    again = start_from_page(a, b, "__again");
    if (again.contains("ok")) break;
    ASSERT_EQ(again, nlohmann::json({{"error", "A voice session is already active"}}));
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  // A new id keeps the two sessions apart: below, the old id is refused although a session is
  // active again.
  EXPECT_NE(again["ok"], relay);
  ASSERT_TRUE(page_heard("__again", "connected"));
  EXPECT_EQ(invoke("ask_realtime", {{"id", relay}, {"question", "Old session?"}}),
            nlohmann::json({{"error", "The voice session has closed"}}));
  // Checked after the old relay has ended, when the answer's events have had their chance to
  // arrive on the reused channel number.
  EXPECT_EQ(heard("__stale"), nlohmann::json::array());
  EXPECT_EQ(invoke("stop_realtime", {{"id", again["ok"]}}), nlohmann::json({{"ok", nullptr}}));
}

TEST_F(VoiceAssistantTest, RefusalsAreTheEnginesAndSendNothing) {
  start_with_service();
  const auto a = record("mic-a", zc_core::SummaryMode::kLive);
  const auto b = record("mic-b", zc_core::SummaryMode::kLive);
  const auto after = record("mic-c", zc_core::SummaryMode::kAfter);

  struct Case {
    std::string primary, secondary, error;
  };
  // The same recording twice, one without live summary, and an unknown id, which is refused in the
  // same words as a recording that is not live.
  const std::vector<Case> refused = {
      {a, a, "Choose two different live recordings"},
      {a, after, "Both recordings must use live summary"},
      {"no-such-recording", b, "Both recordings must use live summary"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(start_from_page(c.primary, c.secondary, "__refused"),
              nlohmann::json({{"error", c.error}}))
        << c.primary << " " << c.secondary;
    EXPECT_EQ(heard("__refused"), nlohmann::json::array());
  }
  EXPECT_TRUE(service_.upgrades().empty());

  // Unusable realtime settings, checked before anything connects.
  const auto settings_case = [&](const std::function<void(zc_core::config::Config&)>& change,
                                 const std::string& error) {
    // Each change stays in the running engine's settings, so the cases build on each other. The
    // second must put the key back before it spoils the model, and the third must give a valid
    // model before it spoils the key, or the earlier refusal would come again.
    engine_->update_config(change);
    EXPECT_EQ(start_from_page(a, b, "__refused"), nlohmann::json({{"error", error}}));
  };
  settings_case([](auto& c) { c.realtime.api_key = ""; },
                "Set an OpenAI Realtime API key in Settings");
  settings_case([](auto& c) { c.realtime.api_key = "voice-key"; c.realtime.model = "gpt realtime"; },
                "Invalid Realtime model name");
  settings_case([](auto& c) { c.realtime.model = "gpt-realtime-mini"; c.realtime.api_key = "a\nb"; },
                "Invalid Realtime API key");
  // A usable key again, so that the next refusal can only come from the spending limit.
  engine_->update_config([](auto& c) { c.realtime.api_key = "voice-key"; });
  // Today's model spending is over the cap; a higher cap lets the assistant start again.
  engine_->store()->add_usage(std::nullopt, "earlier", "tokens", 1, 5.0);
  EXPECT_EQ(start_from_page(a, b, "__refused"),
            nlohmann::json({{"error", "Daily model spending limit reached"}}));
  // The 5.0 recorded above is under a cap of 100, so the start further down goes through.
  engine_->update_config([](auto& c) { c.daily_usd_cap = 100.0; });
  EXPECT_TRUE(service_.upgrades().empty());

  // Questions: nothing to ask before a session, then the length limit counts characters.
  EXPECT_EQ(invoke("ask_realtime", {{"id", "none"}, {"question", "Hello?"}}),
            nlohmann::json({{"error", "The voice session has closed"}}));
  const auto started = start_from_page(a, b, "__voice");
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const auto relay = started["ok"].get<std::string>();
  ASSERT_TRUE(page_heard("__voice", "connected"));
  // The refused second start leaves the first session alone; the questions below still go to it.
  EXPECT_EQ(start_from_page(a, b, "__second"),
            nlohmann::json({{"error", "A voice session is already active"}}));
  EXPECT_EQ(heard("__second"), nlohmann::json::array());

  std::string longest;
  for (int i = 0; i < 1000; ++i) longest += "\xC3\xA9";  // "é": two bytes, one character
  // 1001 characters in 2001 bytes is refused, and 1000 characters in 2000 bytes is accepted next.
  // A limit of 1000 bytes would refuse both.
  EXPECT_EQ(invoke("ask_realtime", {{"id", relay}, {"question", longest + "e"}}),
            nlohmann::json({{"error", "Voice questions are limited to 1000 characters"}}));
  EXPECT_EQ(invoke("ask_realtime", {{"id", relay}, {"question", longest}}),
            nlohmann::json({{"ok", nullptr}}));
  ASSERT_TRUE(service_.wait_for([&](const auto& frames) {
    return std::any_of(frames.begin(), frames.end(), [&](const auto& f) {
      return voice_frame_type(f) == "conversation.item.create" &&
             f.find(longest) != std::string::npos;
    });
  }));
  ASSERT_TRUE(page_heard("__voice", "done"));

  // Stopping another id changes nothing; stopping this one ends it.
  EXPECT_EQ(invoke("stop_realtime", {{"id", "unknown"}}), nlohmann::json({{"ok", nullptr}}));
  // An empty question is accepted and asks for a response too. With the 1000-character one that
  // makes two response.create frames; the refused question sent none.
  EXPECT_EQ(invoke("ask_realtime", {{"id", relay}, {"question", ""}}),
            nlohmann::json({{"ok", nullptr}}));
  ASSERT_TRUE(service_.wait_for([](const auto& frames) {
    return voice_frames_of(frames, "response.create") == 2;
  }));
  // Counted, because the first answer's done is still in the list and page_heard would return at
  // once.
  ASSERT_TRUE(page_until("return String(window.__voice.filter((m) => m.type === 'done').length === 2);"));
  EXPECT_EQ(invoke("stop_realtime", {{"id", relay}}), nlohmann::json({{"ok", nullptr}}));
  EXPECT_EQ(invoke("ask_realtime", {{"id", relay}, {"question", "Gone?"}}),
            nlohmann::json({{"error", "The voice session has closed"}}));
}

// The panel under the Record view: the recordings come from their status events, the answer
// streams into the page as text, and Stop frees the one voice session for the next start.
TEST_F(VoiceAssistantTest, ThePanelStartsAsksShowsTheAnswerAndStops) {
  start_with_service();
  // The panel learns of recordings that start while it is there.
  ASSERT_TRUE(page_until("return String(Boolean(document.getElementById('assistant-primary')));"));
  const auto a = record("mic-a", zc_core::SummaryMode::kLive);
  const auto b = record("mic-b", zc_core::SummaryMode::kLive);
  const std::string ids = nlohmann::json({b, a}).dump();
  // The options are filled in as status events arrive. Setting a select to a value it does not
  // offer would leave nothing chosen, so both ids must be there before Start.
  ASSERT_TRUE(page_until(
      "const ids = [...document.getElementById('assistant-primary').options].map((o) => o.value);"
      "return String(" + ids + ".every((id) => ids.includes(id)));"));
  // Put in front of each script that clicks, since a const in one script is not seen by the next.
  // A label that matches no button makes the script throw.
  const std::string click =
      "const click = (label) => [...document.querySelectorAll('.assistant button')]"
      ".find((e) => e.textContent === label).click();";
  const std::string state = "document.getElementById('assistant-state').textContent";
  page(click + "document.getElementById('assistant-primary').value = " + nlohmann::json(b).dump() +
       "; document.getElementById('assistant-secondary').value = " + nlohmann::json(a).dump() +
       "; click('Start'); return 'ok';");
  ASSERT_TRUE(page_until("return String(" + state + " === 'Listening — ask a question');"))
      << page("return " + state + ";");

  page(click + "document.getElementById('assistant-question').value = 'What was decided?';"
       "click('Ask'); return 'ok';");
  ASSERT_TRUE(page_until(
      "return String(document.getElementById('assistant-answers').textContent === "
      "'Two decisions.');"))
      << page("return document.getElementById('assistant-answers').textContent;");
  // The state read the same before the question, so this says something only after the answer has
  // been seen: the panel is ready again and has emptied the question box.
  EXPECT_TRUE(page_until("return String(" + state + " === 'Listening — ask a question' && "
                         "document.getElementById('assistant-question').value === '');"));
  EXPECT_EQ(voice_frames_of(service_.received(), "response.create"), 1u);

  page(click + "click('Stop'); return 'ok';");
  ASSERT_TRUE(page_until("return String(" + state + " === 'Stopped');"));
  // The recordings are not chosen again; the second start uses what the two lists still hold.
  page(click + "click('Start'); return 'ok';");
  ASSERT_TRUE(page_until("return String(" + state + " === 'Listening — ask a question');"))
      << page("return " + state + " + ' ' + document.querySelector('.assistant .error').textContent;");
  // Each start opens a connection of its own: one before Stop and one after.
  EXPECT_EQ(service_.upgrades().size(), 2u);
}

}  // namespace
}  // namespace harkwell_desktop::window_testing
