// The voice-assistant relay against the loopback wss peer, over two live recordings the engine
// runs: what goes on the wire, what the sink hears, the usage row, and every refusal.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "zc_test/engine_fixture.hpp"
#include "zc_engine/realtime/messages.hpp"
#include "zc_store/store.hpp"
#include "zc_test/ws_server.hpp"

namespace zc_engine::testing {
namespace {

using realtime::VoiceEvent;

// The sink: every event as its JSON text, in order. The sink shares the list, so a relay still
// running while the fixture goes away writes into memory that is still there.
class RelayHeard {
 public:
  // The lambda holds its own reference to the state, not to this object, and locks because events
  // arrive while the test thread reads the list.
  realtime::VoiceSink sink() {
    return [state = state_](const VoiceEvent& e) {
      std::lock_guard lock(state->mu);
      state->events.push_back(e.to_value().dump());
      return true;
    };
  }
  // Returns a copy made under the lock, so callers can walk it while the relay goes on adding
  // events.
  std::vector<std::string> events() const {
    std::lock_guard lock(state_->mu);
    return state_->events;
  }
  // Compares the whole event text, so the expected string needs its keys in sorted order. An event
  // heard before the call also counts; it need not be a new one.
  bool wait_for(const std::string& event, std::chrono::milliseconds timeout = 10s) const {
    return eventually(
        [&] {
          const auto all = events();
          return std::find(all.begin(), all.end(), event) != all.end();
        },
        timeout);
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> events;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A frame without a "type" gives an empty string; a frame that is not JSON throws and fails the
// test.
std::string type_of(const std::string& frame) {
  return nlohmann::json::parse(frame).value("type", std::string());
}

// Keeps the order of arrival, so back() on the result is the latest frame of that type.
std::vector<std::string> of_type(const std::vector<std::string>& frames, const std::string& type) {
  std::vector<std::string> out;
  for (const auto& f : frames) {
    if (type_of(f) == type) out.push_back(f);
  }
  return out;
}

// EVP_DecodeBlock counts padding as decoded bytes, so each '=' is taken off again: "AAA=" decodes
// to 3, less 1 is 2. The text must have at least two characters, since the last two are inspected.
std::size_t decoded_size(const std::string& b64) {
  std::string out(b64.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  const auto pad = std::count(b64.end() - 2, b64.end(), '=');
  return static_cast<std::size_t>(n) - static_cast<std::size_t>(pad);
}

// Times, revision and engine are fixed, so a test can build the same segment twice: once to emit
// it and once to work out the message expected on the wire.
zc_core::TranscriptEvent segment(const std::string& session, const std::string& id,
                                 const std::string& state, const std::string& text) {
  zc_core::TranscriptEvent e;
  e.id = id;
  e.session_id = session;
  e.start_ms = 1000;
  e.end_ms = 2500;
  e.revision = 1;
  e.state = state;
  e.text = text;
  e.engine = "whisper";
  return e;
}

// Joins the engine to a loopback service (server_) and a recording sink (heard_). A test sets the
// service's answers, starts the engine, makes two live recordings and opens a relay between them.
// The answers have to be in place before the relay opens if it is to get past its setup.
class RelayTest : public EngineTest {
 protected:
  // The service's happy answers: confirm the configuration, answer each request.
  void script_service() {
    // Audio and context frames fall through to the empty list: the service takes them without a
    // reply.
    server_.set_responder([](const std::string& frame) -> std::vector<std::string> {
      const auto type = type_of(frame);
      if (type == "session.update") return {R"({"type":"session.updated"})"};
      if (type == "response.create") {
        // One answer is an audio piece, a text piece and the closing frame. Its usage of 1000 and
        // 500 tokens is what the ledger check later expects as 1500 tokens and 0.007320.
        return {R"({"type":"response.output_audio.delta","delta":"AAAA"})",
                R"({"type":"response.output_audio_transcript.delta","delta":"Hi"})",
                R"({"type":"response.done","response":{"status":"completed","usage":{)"
                R"("input_tokens":1000,"output_tokens":500,"input_token_details":)"
                R"({"audio_tokens":400},"output_token_details":{"audio_tokens":100}}}})"};
      }
      return {};
    });
  }

  void start_engine(const std::string& key = "test-key", const std::string& model = "") {
    auto config = offline_config();
    config.realtime.api_key = key;
    // Cleared so that the key passed in is the only one configured; the "no key" case depends on
    // it.
    config.realtime.api_key_env = "";
    // An empty model keeps the configured default, which the upgrade target later shows as
    // gpt-realtime-mini.
    if (!model.empty()) config.realtime.model = model;
    EngineOptions options;
    // The loopback server's certificate is accepted only through this authority file; the
    // unknown_authority ending leaves it out and the connection fails.
    options.realtime_ca_file = server_.ca_file();
    start(config, options);
  }

  std::string live_recording() {
    auto s = spec({16000, 16});
    // A relay accepts only recordings in live mode; a plain spec() is what the "not live" case
    // uses to be refused.
    s.mode = zc_core::SummaryMode::kLive;
    return record(s)->id();
  }

  // The first recording is the primary, whose audio is sent and whose id gets the usage row; the
  // second adds only its transcript. Returns the relay id that asking and stopping need, and
  // throws when the relay is refused.
  std::string open(const std::string& a, const std::string& b) {
    return engine_->start_realtime_at(server_.url("/v1/realtime"), a, b, heard_.sink());
  }

  std::vector<std::string> usage_rows() {
    return engine_->store()->locked([](zc_store::Connection& conn) {
      std::vector<std::string> rows;
      auto st = conn.prepare("SELECT session_id, provider, unit, qty, usd FROM usage_ledger");
      while (st.step()) {
        // std::to_string writes six decimals, so a cost of 0.00732 reads "0.007320" in the
        // expected row.
        rows.push_back(st.text(0) + " " + st.text(1) + " " + st.text(2) + " " +
                       std::to_string(st.real(3)) + " " + std::to_string(st.real(4)));
      }
      return rows;
    });
  }

  zc_test::WsServer server_;
  RelayHeard heard_;
};

// The sessions themselves hand their audio over: what the primary recording captures reaches the
// service, the secondary's never does.
TEST_F(RelayTest, SessionAudioOfThePrimaryRecordingReachesTheService) {
  script_service();
  start_engine();
  // Keeps the session objects instead of calling live_recording(), because the samples are pushed
  // into the sessions themselves here.
  auto s = spec({16000, 16});
  s.mode = zc_core::SummaryMode::kLive;
  auto a = record(s);
  auto b = record(s);
  open(a->id(), b->id());
  ASSERT_TRUE(heard_.wait_for(R"({"type":"connected"})"));

  const std::vector<float> block(1600, 0.25f);
  for (int i = 0; i < 10; ++i) {
    b->push_samples(block);
    a->push_samples(block);
    std::this_thread::sleep_for(5ms);
  }
  // Adds up bytes rather than messages, so the check does not depend on how the audio is cut into
  // frames. The lower bound of 43,200 is nine blocks of 4800, which allows the last one to be
  // outstanding.
  auto appended = [&] {
    std::size_t bytes = 0;
    for (const auto& f : of_type(server_.received(), "input_audio_buffer.append"))
      bytes += decoded_size(nlohmann::json::parse(f)["audio"].get<std::string>());
    return bytes;
  };
  // Ten 100 ms blocks are 48,000 bytes of 24 kHz 16-bit audio; both recordings would be twice that.
  ASSERT_TRUE(eventually([&] { return appended() >= 43200; }));
  // Gives surplus audio time to arrive; without the pause the upper bound could pass before the
  // secondary's blocks showed up.
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(appended(), 48000u);
}

TEST_F(RelayTest, RelaysAudioContextAndAnswersBetweenTwoLiveRecordings) {
  script_service();
  start_engine();
  const auto a = live_recording();
  const auto b = live_recording();
  const auto relay = open(a, b);
  ASSERT_TRUE(heard_.wait_for(R"({"type":"connected"})"));

  const auto upgrade = server_.upgrades().at(0);
  EXPECT_EQ(upgrade.target, "/v1/realtime?model=gpt-realtime-mini");
  EXPECT_EQ(upgrade.header("Authorization"), "Bearer test-key");
  // The configuration has to be the very first frame, ahead of any audio or context.
  EXPECT_EQ(server_.received().at(0), realtime::message(realtime::session_update({})));

  // Audio: only the primary recording's blocks go out, one message per 100 ms block.
  const std::vector<float> block(1600, 0.25f);
  // The secondary's blocks go in first, so if they were relayed they would push the count below
  // past ten.
  for (int i = 0; i < 10; ++i) engine_->realtime_audio(b, block);
  for (int i = 0; i < 10; ++i) {
    engine_->realtime_audio(a, block);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(server_.wait_for([](const auto& frames) {
    return of_type(frames, "input_audio_buffer.append").size() >= 9;
  }));
  std::this_thread::sleep_for(200ms);
  const auto audio = of_type(server_.received(), "input_audio_buffer.append");
  EXPECT_LE(audio.size(), 10u);
  // 100 ms is 1600 samples at 16 kHz and 2400 at 24 kHz, which at two bytes each makes 4800. The
  // first message may be larger; the loop after this one holds the others to exactly 4800.
  for (const auto& f : audio) {
    EXPECT_GE(decoded_size(nlohmann::json::parse(f)["audio"].get<std::string>()), 4800u);
  }
  for (std::size_t i = 1; i < audio.size(); ++i) {
    EXPECT_EQ(decoded_size(nlohmann::json::parse(audio[i])["audio"].get<std::string>()), 4800u);
  }

  // Context: final and corrected segments of A and B, labelled; nothing else.
  engine_->emit(zc_core::events::Transcript{a, segment(a, "a1", "final", "from A")});
  engine_->emit(zc_core::events::Transcript{b, segment(b, "b1", "corrected", "from B")});
  engine_->emit(zc_core::events::Transcript{b, segment(b, "b2", "partial", "not sent")});
  engine_->emit(zc_core::events::Transcript{"other", segment("other", "o1", "final", "no")});
  ASSERT_TRUE(server_.wait_for([](const auto& frames) {
    return of_type(frames, "conversation.item.create").size() >= 2;
  }));
  // Leaves time for the partial segment or the foreign recording's segment to turn up, so that the
  // exact count of two means something.
  std::this_thread::sleep_for(100ms);
  const auto items = of_type(server_.received(), "conversation.item.create");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], realtime::message(realtime::context_item("A", segment(a, "a1", "final", "from A"))));
  EXPECT_EQ(items[1], realtime::message(realtime::context_item("B", segment(b, "b1", "corrected", "from B"))));

  // A question: a text item, then a response request; the answer reaches the sink.
  engine_->ask_realtime(relay, "  What did B say?  ");
  ASSERT_TRUE(heard_.wait_for(R"({"type":"done"})"));
  const auto frames = server_.received();
  const auto creates = of_type(frames, "response.create");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0], R"({"response":{"max_output_tokens":300},"type":"response.create"})");
  // The question was asked with spaces around it and goes out trimmed.
  EXPECT_EQ(of_type(frames, "conversation.item.create").back(),
            realtime::message(realtime::text_item("What did B say?")));
  // Only the last three events are compared, since "connected" was heard before them. They keep
  // the order in which the service sent them.
  const auto events = heard_.events();
  EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
            (std::vector<std::string>{R"({"delta":"AAAA","type":"audio"})",
                                      R"({"delta":"Hi","type":"text"})", R"({"type":"done"})"}));
  // The whole answer is charged to the primary recording in one row.
  EXPECT_EQ(usage_rows(),
            std::vector<std::string>{a + " openai:gpt-realtime-mini tokens 1500.000000 0.007320"});

  // Stopping sends nothing more; the relay id is gone.
  engine_->stop_realtime(relay);
  // A late event would arrive during this pause. The last one is still "done", so a requested stop
  // does not announce itself with a "closed" event.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(heard_.events().back(), R"({"type":"done"})");
  EXPECT_EQ(error_of([&] { engine_->ask_realtime(relay, "again"); }),
            "The voice session has closed");
}

TEST_F(RelayTest, RefusesToOpenWithTheFirstFailingCheck) {
  struct Case {
    std::string name;
    std::string key;
    std::string model;
    // A function and not a ready pair, because the recordings can be made only once the case's own
    // engine has been started.
    std::function<std::pair<std::string, std::string>()> pair;
    std::string error;
  };
  const auto two_live = [this] {
    return std::pair{live_recording(), live_recording()};
  };
  const std::vector<Case> cases = {
      {"same recording", "k", "", [this] {
         const auto a = live_recording();
         return std::pair{a, a};
       }, "Choose two different live recordings"},
      {"not live", "k", "", [this] {
         const auto a = live_recording();
         return std::pair{a, record(spec({16000, 16}))->id()};
       }, "Both recordings must use live summary"},
      {"unknown recording", "k", "", [this] {
         return std::pair{live_recording(), std::string("missing")};
       }, "Both recordings must use live summary"},
      {"no key", "", "", two_live, "Set an OpenAI Realtime API key in Settings"},
      {"model with a slash", "k", "a/b", two_live, "Invalid Realtime model name"},
      {"model too long", "k", std::string(101, 'm'), two_live, "Invalid Realtime model name"},
      {"key with a line break", "k\nX-Evil: 1", "", two_live, "Invalid Realtime API key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_engine(c.key, c.model);
    const auto [a, b] = c.pair();
    EXPECT_EQ(error_of([&] { open(a, b); }), c.error);
    // The refusal comes before any connection attempt, so the server has seen no upgrade request.
    EXPECT_TRUE(server_.upgrades().empty());
    // Ends the case's recordings before the next engine start. The is_active check skips the id
    // "missing", and the second turn when both ids are the same recording.
    for (const auto& id : {a, b}) {
      if (engine_->is_active(id)) stop(id);
    }
  }
}

TEST_F(RelayTest, OneRelayAtATimeAndOneQuestionInFlight) {
  server_.set_responder([](const std::string& frame) -> std::vector<std::string> {
    if (type_of(frame) == "session.update") return {R"({"type":"session.updated"})"};
    return {};  // never answers a question
  });
  // Both values sit just inside the limits: a tab in the key is accepted where a line break is
  // refused, and 100 characters of model name where 101 are refused.
  start_engine("key\twith tab", std::string(100, 'm'));
  const auto a = live_recording();
  const auto b = live_recording();
  const auto relay = open(a, b);
  ASSERT_TRUE(heard_.wait_for(R"({"type":"connected"})"));
  EXPECT_EQ(error_of([&] { open(a, b); }), "A voice session is already active");
  // A question refused for its length takes up no place; the one asked after it is still accepted.
  EXPECT_EQ(error_of([&] { engine_->ask_realtime(relay, std::string(1001, 'q')); }),
            "Voice questions are limited to 1000 characters");
  // Each "é" is two bytes in UTF-8, so this is 2000 bytes but 1000 characters: the limit counts
  // characters.
  std::string thousand;
  for (int i = 0; i < 1000; ++i) thousand += "é";
  engine_->ask_realtime(relay, thousand);
  ASSERT_TRUE(server_.wait_for(
      [](const auto& frames) { return !of_type(frames, "response.create").empty(); }));
  engine_->ask_realtime(relay, "   ");  // waits in the queue while the answer is pending
  EXPECT_EQ(error_of([&] { engine_->ask_realtime(relay, "third"); }),
            "Wait for the current response");
  // The end of the first answer releases the queued question, which makes the second
  // response.create.
  server_.send(R"({"type":"response.done"})");
  ASSERT_TRUE(server_.wait_for(
      [](const auto& frames) { return of_type(frames, "response.create").size() == 2; }));
  // The blank question was replaced by the default one when it was sent.
  EXPECT_EQ(of_type(server_.received(), "conversation.item.create").back(),
            realtime::message(realtime::text_item(realtime::kDefaultQuestion)));
  EXPECT_EQ(usage_rows().size(), 1u);  // a done without usage still records a zero row
  EXPECT_EQ(error_of([&] { engine_->ask_realtime("other-id", "hi"); }),
            "The voice session has closed");
}

// Each way a relay ends, with the reason the sink hears last.
struct Ending {
  std::string name;
  std::string reason;
};

// One test body serves every ending and branches on the case's name, so the names in the list at
// the end must match the strings compared here. A name that matches no branch gets the ordinary
// service answers.
class RelayEndTest : public RelayTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(RelayEndTest, EndsWithTheReasonAsTheLastEvent) {
  const auto& c = GetParam();
  // Builds its own configuration instead of using start_engine(), which would set the authority
  // file in every case.
  auto config = offline_config();
  config.realtime.api_key = "k";
  EngineOptions options;
  if (c.name != "unknown_authority") options.realtime_ca_file = server_.ca_file();
  start(config, options);
  const auto a = live_recording();
  const auto b = live_recording();
  // Has to be set before open(), since the refusal answers the upgrade request itself.
  if (c.name == "upgrade_refused") server_.refuse_upgrades(401);
  if (c.name == "error_frame") {
    // Answers whatever comes first, which is the configuration, so this relay ends before it was
    // ever connected.
    server_.set_responder([](const std::string&) -> std::vector<std::string> {
      return {R"({"type":"error","error":{"message":"no"}})"};
    });
  } else if (c.name == "failed_response") {
    server_.set_responder([](const std::string& f) -> std::vector<std::string> {
      if (type_of(f) == "session.update") return {R"({"type":"session.updated"})"};
      if (type_of(f) == "response.create") {
        return {R"({"type":"response.done","response":{"status":"failed","usage":{"input_tokens":7}}})"};
      }
      return {};
    });
  } else {
    script_service();
  }
  const auto relay = open(a, b);
  // These three endings need a relay that is already connected; the others fail during setup and
  // act without further help.
  if (c.name == "failed_response" || c.name == "recording_ends" || c.name == "service_closes") {
    ASSERT_TRUE(heard_.wait_for(R"({"type":"connected"})"));
    if (c.name == "failed_response") engine_->ask_realtime(relay, "q");
    if (c.name == "recording_ends") stop(a);
    if (c.name == "service_closes") server_.close_connection();
  }
  // The object's keys are dumped in sorted order, "reason" before "type", which gives the same
  // text the sink stores.
  const auto closed = nlohmann::json{{"reason", c.reason}, {"type", "closed"}}.dump();
  ASSERT_TRUE(heard_.wait_for(closed, 15s)) << heard_.events().size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(heard_.events().back(), closed);
  // Two events when the relay got as far as "connected", otherwise "closed" alone. A failed
  // response therefore adds no "done" event of its own.
  EXPECT_EQ(heard_.events().size(), 1u +
                                        (c.name == "failed_response" ||
                                                 c.name == "recording_ends" ||
                                                 c.name == "service_closes"
                                             ? 1u
                                             : 0u));
  // Tokens of a failed response are recorded too: its usage reports 7 input tokens.
  if (c.name == "failed_response") {
    EXPECT_EQ(usage_rows().size(), 1u);
  }
  EXPECT_EQ(error_of([&] { engine_->ask_realtime(relay, "late"); }),
            "The voice session has closed");
}

INSTANTIATE_TEST_SUITE_P(
    Endings, RelayEndTest,
    ::testing::Values(Ending{"upgrade_refused", "Realtime connection failed (HTTP 401)"},
                      Ending{"unknown_authority", "Realtime connection failed"},
                      Ending{"error_frame", "Realtime model rejected the session or request"},
                      Ending{"failed_response", "Realtime model could not complete the response"},
                      Ending{"recording_ends", "A selected live recording ended"},
                      Ending{"service_closes", "Realtime connection closed"}),
    [](const auto& info) { return info.param.name; });

// No responder is set at first, so the configuration is never confirmed and the relay has to give
// up by itself, within the 20 s allowed.
TEST_F(RelayTest, SetupTimesOutWithoutConfirmation) {
  start_engine();
  const auto a = live_recording();
  const auto b = live_recording();
  open(a, b);
  ASSERT_TRUE(heard_.wait_for(R"({"reason":"Realtime setup timed out","type":"closed"})", 20s));
  // A finished relay is replaced by the next one.
  script_service();
  open(a, b);
  EXPECT_TRUE(heard_.wait_for(R"({"type":"connected"})"));
}

}  // namespace
}  // namespace zc_engine::testing
