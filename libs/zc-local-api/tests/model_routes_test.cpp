// The model routes over a real engine: transcription through the loopback transcription peer
// (clips made with sox), chat through the scripted fake model; the usage ledger read from zc.db.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "route_client.hpp"
#include "zc_test/fake_llm.hpp"
#include "zc_test/transcription_peer.hpp"

namespace zc_local_api::testing {
namespace {

using zc_insight::llm::testing::FakeLlm;

// One row of usage_ledger, reduced to the columns these tests check; the session id shrinks to
// whether it is set.
struct Ledger {
  std::string provider;
  std::string unit;
  double qty = 0;
  bool has_session = false;
};

// Tests pick their models through start_with_models, which must run before any request. The peer
// lives as long as the fixture, so its address is already known when the configuration is filled
// in.
class ModelRoutes : public RouteTest {
 protected:
  ModelRoutes() : peer_({{"Hello from the clip.", 2000}}) {}

  void start_with_models(bool with_llm) {
    auto c = zc_engine::testing::offline_config();
    c.service.mode = "custom";
    c.local_asr.online = true;
    c.asr.protocol = "local";
    c.asr.provider = "peer";
    c.asr.model = "script";
    c.asr.base_url = peer_.base_url();
    // Both retry lists are emptied so that a failure set with fail_with surfaces at once.
    c.asr.transport.request_retries_secs = {};
    c.asr.transport.fallback_retries_secs = {};
    if (with_llm) {
      fake_ = std::make_shared<FakeLlm>();
      // Both pointers share one fake: the fixture gets it through llm_ before the engine starts,
      // while fake_ keeps the concrete type, so a test can still script answers and read calls
      // afterwards.
      llm_ = fake_;
    }
    start(c);
    start_api();
  }

  // A sine clip made by sox; `length` as sox reads it ("488015s": samples at `rate`).
  std::string clip(const std::string& name, std::uint32_t rate, int channels,
                   const std::string& length, int bits = 16) {
    const auto path = dir_.path() / name;
    const auto r = std::to_string(rate);
    const auto result = run_program({"sox", "-r", r, "-n", "-r", r, "-b", std::to_string(bits),
                                     "-c", std::to_string(channels), path.string(), "synth",
                                     length, "sine", "440", "vol", "0.5"});
    // This check does not stop the test, so a failed sox run shows up here and the caller then
    // gets whatever bytes the file holds, perhaps none.
    EXPECT_EQ(result.exit_code, 0);
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  HttpAnswer transcribe(const std::string& body, const std::string& query = "") {
    return call("POST", "/v1/asr/transcribe" + query, body, "audio/wav");
  }

  std::vector<Ledger> ledger() {
    // The rows are copied out while the connection is locked, so callers compare plain values. The
    // query sets no order; tests should rely on counts or on rows that are alike.
    return engine_->store()->locked([](zc_store::Connection& conn) {
      std::vector<Ledger> rows;
      auto st = conn.prepare("SELECT provider, unit, qty, session_id IS NOT NULL FROM usage_ledger");
      while (st.step()) rows.push_back({st.text(0), st.text(1), st.real(2), st.real(3) != 0});
      return rows;
    });
  }

  zc_test::TranscriptionPeer peer_;
  // Stays null after start_with_models(false).
  std::shared_ptr<FakeLlm> fake_;
};

TEST_F(ModelRoutes, TranscribesAClipAndCountsIt) {
  start_with_models(false);
  // 488015 samples at 16 kHz last about 30.501 s and are still accepted; one sample more is
  // refused in the limits test. The empty lang counts as a valid query.
  const auto answer = transcribe(clip("ok.wav", 16000, 1, "488015s"), "?lang=");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto body = json_of(answer);
  ASSERT_EQ(body["segments"].size(), 1u);
  EXPECT_EQ(body["segments"][0]["text"], "Hello from the clip.");
  // Compared as raw text because parsed JSON would not show that "engine" is written first.
  EXPECT_TRUE(answer.body.starts_with(R"({"engine":")"));
  EXPECT_TRUE(json_of(answer)["segments"][0].contains("end_ms"));
  EXPECT_FALSE(json_of(answer)["segments"][0].contains("lang"));
  const auto rows = ledger();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].provider, body["engine"]);
  EXPECT_EQ(rows[0].unit, "minutes");
  // The clip's own length is counted, about 0.50835 minutes. Starting from a double keeps the
  // divisions from truncating.
  EXPECT_DOUBLE_EQ(rows[0].qty, 488015.0 / 16000 / 60);
  EXPECT_FALSE(rows[0].has_session);
}

TEST_F(ModelRoutes, ClipLimitsAndUnreadableBodies) {
  start_with_models(false);
  // 2,097,152 bytes of 48 kHz stereo: decoded, judged at 16 kHz (10.9 s) and transcribed; one
  // byte more is refused unread.
  auto exact = clip("exact.wav", 48000, 2, "524277s");
  // 524277 frames of 2 channels and 2 bytes make 2,097,108 bytes, and the 44-byte WAV header
  // brings them to exactly 2 MiB.
  ASSERT_EQ(exact.size(), 2'097'152u);
  EXPECT_EQ(transcribe(exact).status, 200);
  const auto over = transcribe(exact + '\0');
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, R"({"error":"audio larger than 2 MB"})");

  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string error;
  };
  // The fixed seed gives the same noise on every run, so its first bytes cannot pass for a WAV
  // header by chance.
  std::mt19937 random(7);
  std::string noise(4'000'000, '\0');
  for (auto& c : noise) c = static_cast<char>(random());
  // The two long clips stay well under the byte limit (the 48 kHz one has about 1,468,800 bytes of
  // samples), so only their duration can refuse them. The noise is over the limit and gets the
  // size error, not the WAV one.
  const std::vector<Case> cases{
      {"16 kHz one sample over", clip("long.wav", 16000, 1, "488016s"), 413,
       "audio longer than 30 s"},
      {"48 kHz, 8 bits, 30.6 s", clip("long48.wav", 48000, 1, "30.6", 8), 413,
       "audio longer than 30 s"},
      {"4 MB reaches the handler", noise, 413, "audio larger than 2 MB"},
  };
  for (const auto& c : cases) {
    const auto answer = transcribe(c.body);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(json_of(answer)["error"], c.error) << c.name;
  }
  const auto random_bytes = transcribe(noise.substr(0, 1000));
  EXPECT_EQ(random_bytes.status, 400);
  EXPECT_TRUE(json_of(random_bytes)["error"].get<std::string>().starts_with("not a WAV file: "));
  // The clip itself was accepted above, so the repeated lang alone causes the refusal.
  const auto twice = transcribe(exact, "?lang=en&lang=de");
  EXPECT_EQ(twice.status, 400);
  EXPECT_TRUE(twice.body.starts_with("Failed to deserialize query string"));
  // Only the exact-size clip reached the peer and was counted; no refused request left a row.
  EXPECT_EQ(ledger().size(), 1u);
  EXPECT_EQ(peer_.answered(), 1u);
}

TEST_F(ModelRoutes, PeerFailuresMapToCreditsOrUnavailable) {
  start_with_models(false);
  const auto short_clip = clip("short.wav", 16000, 1, "1.5");
  peer_.fail_with(402);
  const auto credits = transcribe(short_clip);
  EXPECT_EQ(credits.status, 402);
  EXPECT_TRUE(credits.body.starts_with(R"({"code":"insufficient_credits","error":)"));
  peer_.fail_with(503);
  const auto down = transcribe(short_clip);
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(json_of(down)["code"], "asr_unavailable");
  // Neither failed attempt is charged to the ledger.
  EXPECT_TRUE(ledger().empty());
}

TEST_F(ModelRoutes, ChatCallsTheModelWithCappedTokensAndCountsIt) {
  start_with_models(true);
  struct Case {
    std::string body;
    std::uint32_t max_tokens;
  };
  // A missing max_tokens becomes 2000 and 9000 is cut to 4000, while 0 and 12 pass unchanged. A
  // JSON array is read by position: system, user, max_tokens.
  const std::vector<Case> cases{{R"({"system":"s","user":"u"})", 2000},
                                {R"({"system":"s","user":"u","max_tokens":9000})", 4000},
                                {R"({"system":"s","user":"u","max_tokens":0})", 0},
                                {R"(["s","u"])", 2000},
                                {R"(["s","u",12])", 12}};
  for (const auto& c : cases) {
    // The keys are scripted as z, a and must come back sorted. The 10 and 5 tokens are reported,
    // and later counted, as their sum, 15.
    fake_->answer(zc_core::json::parse(R"({"z":1,"a":[2]})"), {"prov", "mod", 10, 5, 0.25});
    const auto answer = call("POST", "/v1/llm/chat", c.body);
    // Must stop the test on failure: calls().back() below needs a call to have been made.
    ASSERT_EQ(answer.status, 200) << c.body << answer.body;
    EXPECT_EQ(answer.body,
              R"({"out":{"a":[2],"z":1},"usage":{"model":"mod","provider":"prov","tokens":15}})");
    EXPECT_EQ(fake_->calls().back().max_tokens, c.max_tokens) << c.body;
  }
  const auto rows = ledger();
  ASSERT_EQ(rows.size(), cases.size());
  EXPECT_EQ(rows[0].provider, "prov:mod");
  EXPECT_EQ(rows[0].unit, "tokens");
  EXPECT_DOUBLE_EQ(rows[0].qty, 15);

  // max_tokens may be left out but not be null or negative; a missing user, a missing system and a
  // repeated key are refused as well.
  for (const std::string body : {R"({"user":"u"})", R"({"system":"s","user":"u","max_tokens":null})",
                                 R"({"system":"s","user":"u","max_tokens":-1})", R"(["s"])",
                                 R"({"system":"s","system":"t","user":"u"})"}) {
    const auto refused = call("POST", "/v1/llm/chat", body);
    EXPECT_EQ(refused.status, 422) << body;
    EXPECT_TRUE(refused.body.starts_with("Failed to deserialize the JSON body into the target type"));
  }
  // Blanks alone are not valid JSON either, so 413 instead of 422 shows that size is judged first.
  EXPECT_EQ(call("POST", "/v1/llm/chat", std::string(4'000'000, ' ')).status, 413);
  fake_->fail("model exploded");
  const auto failed = call("POST", "/v1/llm/chat", R"({"system":"s","user":"u"})");
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.body, R"({"code":"llm_unavailable","error":"model exploded"})");
  // Still one row per successful chat: refused bodies and the failed model call add none.
  EXPECT_EQ(ledger().size(), cases.size());
}

// With no fake installed the route answers with the same status and code as a failing model; only
// the error text tells them apart.
TEST_F(ModelRoutes, ChatWithoutAModelIsUnavailableAndUncounted) {
  start_with_models(false);
  const auto answer = call("POST", "/v1/llm/chat", R"({"system":"s","user":"u"})");
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body,
            R"({"code":"llm_unavailable","error":"no model provider with an API key is configured"})");
  EXPECT_TRUE(ledger().empty());
}

}  // namespace
}  // namespace zc_local_api::testing
