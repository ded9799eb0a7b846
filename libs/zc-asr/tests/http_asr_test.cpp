#include "zc_asr/http_asr.hpp"
#include "asr_peer.hpp"
#include "zc_asr/from_config.hpp"
#include "zc_net/http_error.hpp"
#include "zc_test/multipart.hpp"

namespace zc_asr::testing {
namespace {

using zc_core::config::AsrConfig;
using zc_test::RecordedRequest;
using zc_test::Reply;

constexpr char kPath[] = "/v1/audio/transcriptions";
constexpr char kOk[] = R"({"text":"ok","segments":[{"start":0,"end":0.5,"text":"ok"}]})";

AsrConfig config(std::string base, std::string protocol = "openai",
                 std::vector<std::uint64_t> delays = {}) {
  AsrConfig c;
  c.provider = protocol == "moss" ? "moss" : "acme";
  c.protocol = std::move(protocol);
  c.base_url = std::move(base);
  if (c.protocol != "moss") c.model = "whisper-1";
  c.transport.request_retries_secs = std::move(delays);
  c.transport.timeout_secs = 20;
  return c;
}

// The form fields as "name=value" (the file as "file=<filename>;<type>"), in order.
std::vector<std::string> fields(const RecordedRequest& r) {
  std::vector<std::string> out;
  for (const auto& p : zc_test::parse_multipart(r))
    out.push_back(p.filename ? p.name + "=" + *p.filename + ";" + p.content_type.value_or("")
                             : p.name + "=" + p.body);
  return out;
}

// What an OpenAI-compatible endpoint checks: method, path, no query, the bearer key, a multipart
// body whose first parts are the model and a valid WAV file.
PeerFixture::Check endpoint_check(std::string key) {
  return [key](const RecordedRequest& r) -> std::string {
    if (r.method != "POST") return "method " + r.method;
    if (r.path != kPath || !r.query.empty()) return "target " + r.target;
    if (r.header("Authorization") != "Bearer " + key) return "authorization";
    if (!r.header("Content-Type") ||
        r.header("Content-Type")->rfind("multipart/form-data;", 0) != 0)
      return "content type";
    std::vector<zc_test::MultipartPart> parts;
    try {
      parts = zc_test::parse_multipart(r);
    } catch (const std::exception& e) {
      return std::string("multipart: ") + e.what();
    }
    if (parts.size() < 3 || parts[0].name != "model" || parts[1].name != "file") return "parts";
    if (parts[1].filename != "chunk.wav" || parts[1].content_type != "audio/wav")
      return "file part";
    return wav_problem(parts[1].body, SIZE_MAX);
  };
}

class HttpAsrTest : public PeerFixture {};

TEST_F(HttpAsrTest, EndpointFromBaseAddress) {
  const struct {
    std::string base, url;
  } cases[] = {
      {"https://api.example.test/v1/", "https://api.example.test/v1/audio/transcriptions"},
      {"https://api.example.test", "https://api.example.test/v1/audio/transcriptions"},
      {"https://api.example.test///", "https://api.example.test/v1/audio/transcriptions"},
      {"http://127.0.0.1:8000/openai/v1", "http://127.0.0.1:8000/openai/v1/audio/transcriptions"},
      {"", "/v1/audio/transcriptions"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HttpAsr::create(executor(), config(c.base), "k")->url(), c.url) << c.base;
  auto moss = HttpAsr::create(executor(), AsrConfig{}, "k");
  EXPECT_EQ(moss->id(), "moss:moss-transcribe-diarize-pro");
  EXPECT_EQ(moss->usd_per_minute(), 0.005);
  EXPECT_TRUE(moss->limited());
}

TEST_F(HttpAsrTest, SendsTheFormEachProtocolExpects) {
  const struct {
    std::string protocol, timestamps, language;
    std::optional<std::string> arg;
    std::vector<std::string> tail;  // fields after model and file
  } cases[] = {
      {"openai",
       "segment",
       "",
       "zh-CN",
       {"response_format=verbose_json", "timestamp_granularities[]=segment", "language=zh"}},
      {"openai",
       "segment",
       "",
       std::nullopt,
       {"response_format=verbose_json", "timestamp_granularities[]=segment"}},
      {"openai", "chunk", "pt-BR", "", {"response_format=json", "language=pt"}},
      {"openai",
       "words",
       "en",
       std::nullopt,
       {"response_format=verbose_json", "timestamp_granularities[]=segment", "language=en"}},
      {"moss", "segment", "de", "fr", {"response_format=diarized_json", "diarize=true"}},
      {"moss", "chunk", "de", std::nullopt, {"response_format=json"}},
  };
  script(kPath, endpoint_check("sk-1"), {Reply::json(200, kOk)});
  const auto pcm = audio(24'000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.timestamps);
    auto cfg = config(server_.base_url(), c.protocol);
    cfg.timestamps = c.timestamps;
    cfg.language = c.language;
    auto adapter = HttpAsr::create(executor(), cfg, "sk-1");
    server_.clear_requests();
    run(adapter->transcribe_once(pcm, c.arg));
    auto sent = server_.requests().at(0);
    std::vector<std::string> expected{"model=" + cfg.model, "file=chunk.wav;audio/wav"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(fields(sent), expected);
    EXPECT_EQ(zc_test::parse_multipart(sent)[1].body.size(), 44u + 48'000u);
  }
}

TEST(TranscriptSegments, DropsRoundsAndClamps) {
  const std::optional<std::string> en = "en";
  Transcript t;
  t.text = "all of it";
  t.segments = {{1.2345, 1.2345, "same"}, {-0.4, 0.0004, "early"}, {1.9999, 7, " late "},
                {0.5, 1.5, " \t"},        {1.0, 0.5, "reversed"},  {0.0005, 0.0015, "halves"},
                {-1e300, 1e300, "huge"}};
  // 2 s of audio.
  EXPECT_EQ(transcript_segments(t, 2000, en, true),
            (std::vector<AsrSegment>{{"early", 0, 1, "en"},
                                     {"late", 1999, 2000, "en"},
                                     {"halves", 1, 2, "en"},
                                     {"huge", 0, 2000, "en"}}));
  // The answer's language wins, even an empty one.
  t.language = "";
  EXPECT_EQ(transcript_segments(t, 2000, en, true)[0].lang, "");
  // Timestamps off: the whole text over the chunk.
  EXPECT_EQ(transcript_segments(t, 2000, en, false),
            (std::vector<AsrSegment>{{"all of it", 0, 2000, ""}}));
  // Segments present but all dropped: empty, the text is not used.
  Transcript dropped{"text", {{1, 1, "x"}}, std::nullopt};
  EXPECT_TRUE(transcript_segments(dropped, 2000, en, true).empty());
  // No segments: the text; no text either: nothing.
  EXPECT_EQ(transcript_segments(Transcript{" hi ", {}, std::nullopt}, 1, std::nullopt, true),
            (std::vector<AsrSegment>{{"hi", 0, 1, std::nullopt}}));
  EXPECT_TRUE(transcript_segments(Transcript{"\n", {}, std::nullopt}, 5, en, true).empty());
}

TEST_F(HttpAsrTest, ReadsAnswersStrictly) {
  auto body = std::make_shared<std::string>();
  server_.on("POST", kPath, [body](const RecordedRequest&) { return Reply::json(200, *body); });
  auto adapter = HttpAsr::create(executor(), config(server_.base_url(), "openai", {0}), "k");
  const auto pcm = audio(16'000);  // 1 s
  const struct {
    const char* answer;
    std::optional<std::vector<AsrSegment>> segments;  // none: refused
  } cases[] = {
      {"{}", std::vector<AsrSegment>{}},
      {R"({"text":" hej ","language":"sv","duration":1.0})",
       std::vector<AsrSegment>{{"hej", 0, 1000, "sv"}}},
      {R"({"text":"x","language":null,"segments":[{"id":0,"start":0.25,"end":0.75,"text":"y","speaker":"A","words":[]}]})",
       std::vector<AsrSegment>{{"y", 250, 750, std::nullopt}}},
      {R"({"text":null})", std::nullopt},
      {R"({"segments":null})", std::nullopt},
      {R"({"text":"a","text":"b"})", std::nullopt},
      {R"({"segments":[{"start":0,"end":1,"end":2,"text":"a"}]})", std::nullopt},
      {R"({"segments":[{"start":0,"text":"a"}]})", std::nullopt},
      {R"({"segments":[{"start":"0","end":1,"text":"a"}]})", std::nullopt},
      {R"({"text":"a"}{})", std::nullopt},
      {R"({"text":"a"} trailing)", std::nullopt},
      {R"({"text":"a"}   )", std::vector<AsrSegment>{{"a", 0, 1000, std::nullopt}}},
      {"<html>busy</html>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    *body = c.answer;
    server_.clear_requests();
    if (c.segments) {
      EXPECT_EQ(run(adapter->transcribe(pcm, std::nullopt)), *c.segments);
    } else {
      EXPECT_EQ(error_text([&] {
                  run(adapter->transcribe(pcm, std::nullopt));
                }).rfind("invalid transcription answer: ", 0),
                0u);
    }
    EXPECT_EQ(server_.request_count(), 1u);
  }
}

// An answer whose body breaks off counts by its status, with an empty detail; a success whose
// body breaks off ends the call with the client's read error (an empty `message` below).
TEST_F(HttpAsrTest, RetriesOnlyTransportFailuresAnd429And5xx) {
  using zc_test::Drop;
  const Reply dropped = cut_off(Reply::text(200, ""), Drop::BeforeResponse);
  const Reply headers_only = cut_off(Reply::json(200, kOk), Drop::AfterHeaders);
  auto cut = [](Reply reply) { return cut_off(std::move(reply), Drop::MidBody); };
  const struct {
    Reply first;
    bool retried;
    const char* message;
  } cases[] = {
      {Reply::text(500, "oops"), true, ""},
      {Reply::text(429, ""), true, ""},
      {Reply::text(502, ""), true, ""},
      {dropped, true, ""},
      {cut(Reply::text(503, "later later")), true, ""},
      {cut(Reply::json(200, kOk)), false, ""},
      {headers_only, false, ""},
      {cut(Reply::text(404, "no such")), false, "ASR HTTP 404 Not Found: "},
      {cut(Reply::text(402, "pay up")), false,
       "Online transcription credits are unavailable (HTTP 402)"},
      {Reply::text(401, "bad key"), false, "ASR HTTP 401 Unauthorized: bad key"},
      {Reply::text(403, "nope"), false, "ASR HTTP 403 Forbidden: nope"},
      {Reply::text(413, "big"), false, "ASR HTTP 413 Payload Too Large: big"},
      {Reply::text(402, "pay"), false, "Online transcription credits are unavailable (HTTP 402)"},
  };
  const auto pcm = audio(8000);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first.status) + " " + c.message);
    // A fresh client each time: curl itself re-sends once when a reused connection drops.
    auto adapter = HttpAsr::create(executor(), config(server_.base_url(), "openai", {0, 0}), "k");
    script(kPath, endpoint_check("k"), {c.first, Reply::json(200, kOk)});
    server_.clear_requests();
    try {
      EXPECT_EQ(run(adapter->transcribe(pcm, std::nullopt)).size(), 1u);
      EXPECT_TRUE(c.retried);
      EXPECT_EQ(server_.request_count(), 2u);
    } catch (const std::exception& e) {
      EXPECT_FALSE(c.retried) << e.what();
      if (std::string(c.message).empty()) {
        const auto* read = dynamic_cast<const zc_net::HttpError*>(&e);
        ASSERT_NE(read, nullptr) << e.what();
        EXPECT_EQ(read->kind(), zc_net::HttpErrorKind::ConnectionLost);
      } else {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
      EXPECT_EQ(server_.request_count(), 1u);
      EXPECT_EQ(dynamic_cast<const QuotaExceeded*>(&e) != nullptr, c.first.status == 402);
      if (c.first.status == 401 || c.first.status == 403) {
        EXPECT_TRUE(is_non_retryable_failure_message(e.what()));
      }
    }
  }
}

TEST_F(HttpAsrTest, RetryScheduleThenTheLastFailureAsItIs) {
  const auto pcm = audio(8000);
  // 500 twice, then 200: waits of the schedule between.
  script(kPath, endpoint_check("k"),
         {Reply::text(500, ""), Reply::text(500, ""), Reply::json(200, kOk)});
  auto adapter = HttpAsr::create(executor(), config(server_.base_url(), "openai", {1, 1}), "k");
  EXPECT_EQ(run(adapter->transcribe(pcm, std::nullopt)).size(), 1u);
  auto at = arrivals();
  ASSERT_EQ(at.size(), 3u);
  EXPECT_GE(at[1] - at[0], 1s);
  EXPECT_GE(at[2] - at[1], 1s);
  EXPECT_LT(at[2] - at[0], 3s);

  // Still 503 after the last delay: RetryableUpstreamError; a single attempt gives up at once.
  script(kPath, endpoint_check("k"), {Reply::text(503, "later")});
  auto quick = HttpAsr::create(executor(), config(server_.base_url(), "openai", {0, 0}), "k");
  server_.clear_requests();
  try {
    run(quick->transcribe(pcm, std::nullopt));
    FAIL() << "no error";
  } catch (const RetryableUpstreamError& e) {
    EXPECT_STREQ(e.what(), "ASR upstream HTTP 503: later");
  }
  EXPECT_EQ(server_.request_count(), 3u);
  server_.clear_requests();
  EXPECT_THROW(run(quick->transcribe_once(pcm, std::nullopt)), RetryableUpstreamError);
  EXPECT_EQ(server_.request_count(), 1u);

  // A transport failure after the last attempt is the client's error, unwrapped. (A fresh client:
  // curl itself re-sends once when a reused connection drops.)
  Reply dropped = Reply::json(200, kOk);
  dropped.drop = zc_test::Drop::BeforeResponse;
  script(kPath, endpoint_check("k"), {dropped});
  auto fresh = HttpAsr::create(executor(), config(server_.base_url(), "openai", {0, 0}), "k");
  server_.clear_requests();
  try {
    run(fresh->transcribe(pcm, std::nullopt));
    FAIL() << "no error";
  } catch (const zc_net::HttpError& e) {
    EXPECT_EQ(e.kind(), zc_net::HttpErrorKind::ConnectionLost);
  }
  EXPECT_EQ(server_.request_count(), 3u);
}

TEST_F(HttpAsrTest, TimeOutAndOversizedAnswer) {
  const auto pcm = audio(8000);
  Reply slow = Reply::json(200, kOk);
  slow.delay = 4s;
  script(kPath, endpoint_check("k"), {slow});
  auto cfg = config(server_.base_url());
  cfg.transport.timeout_secs = 1;
  auto adapter = HttpAsr::create(executor(), cfg, "k");
  const auto t0 = Clock::now();
  try {
    run(adapter->transcribe(pcm, std::nullopt));
    FAIL() << "no error";
  } catch (const zc_net::HttpError& e) {
    EXPECT_EQ(e.kind(), zc_net::HttpErrorKind::TimedOut);
  }
  EXPECT_LT(Clock::now() - t0, 2500ms);

  script(kPath, endpoint_check("k"),
         {Reply::json(200, R"({"text":")" + std::string(9u << 20, 'a') + "\"}")});
  auto retrying = HttpAsr::create(executor(), config(server_.base_url(), "openai", {0, 0}), "k");
  server_.clear_requests();
  try {
    run(retrying->transcribe(pcm, std::nullopt));
    FAIL() << "no error";
  } catch (const zc_net::HttpError& e) {
    EXPECT_EQ(e.kind(), zc_net::HttpErrorKind::SizeLimit);
  }
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(HttpAsrTest, DiarizeProModelsSendAtMostTwoAtOnce) {
  Reply slow = Reply::json(200, R"({"text":"x"})");
  slow.delay = 700ms;
  script(kPath, endpoint_check("k"), {slow});
  const auto pcm = audio(8000);
  const struct {
    std::string protocol, model;
    std::size_t first_wave;
  } cases[] = {
      {"moss", "moss-transcribe-diarize-pro", 2},
      {"moss", "moss-transcribe-diarize-pro-2", 2},
      {"moss", "moss-transcribe", 3},
      {"openai", "moss-transcribe-diarize-pro", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.model);
    auto cfg = config(server_.base_url(), c.protocol);
    cfg.model = c.model;
    auto adapter = HttpAsr::create(executor(), cfg, "k");
    server_.clear_requests();
    std::vector<std::future<std::vector<AsrSegment>>> calls;
    for (int i = 0; i < 3; ++i)
      calls.push_back(
          asio::co_spawn(io_, adapter->transcribe(pcm, std::nullopt), asio::use_future));
    ASSERT_TRUE(server_.wait_for_requests(c.first_wave, 30s));
    std::this_thread::sleep_for(350ms);
    EXPECT_EQ(server_.request_count(), c.first_wave);
    for (auto& f : calls) EXPECT_EQ(f.get().size(), 1u);
    EXPECT_EQ(server_.request_count(), 3u);
  }
}

TEST_F(HttpAsrTest, FromSettingsNeedsAKey) {
  auto cfg = config(server_.base_url());
  cfg.api_key_env = "ZC_ASR_TEST_KEY_VAR";
  cfg.api_key = "  inline-key ";
  ::unsetenv("ZC_ASR_TEST_KEY_VAR");
  auto adapter = from_config(cfg, executor());
  EXPECT_EQ(adapter->id(), "acme:whisper-1");
  script(kPath, endpoint_check("inline-key"), {Reply::json(200, kOk)});
  EXPECT_EQ(run(adapter->transcribe_output(audio(8000), std::nullopt)).adapter, "acme:whisper-1");

  ::setenv("ZC_ASR_TEST_KEY_VAR", " env-key\n", 1);
  script(kPath, endpoint_check("env-key"), {Reply::json(200, kOk)});
  EXPECT_EQ(run(from_config(cfg, executor())->transcribe(audio(8000), std::nullopt)).size(), 1u);

  ::setenv("ZC_ASR_TEST_KEY_VAR", "   ", 1);
  cfg.api_key = " ";
  EXPECT_EQ(error_text([&] { from_config(cfg, executor()); }),
            "no API key for ASR provider acme (set ZC_ASR_TEST_KEY_VAR or api_key)");
  ::unsetenv("ZC_ASR_TEST_KEY_VAR");
  cfg.protocol = "moss";
  EXPECT_EQ(error_text([&] { from_config(cfg, executor()); }),
            "no API key for ASR provider acme (set ZC_ASR_TEST_KEY_VAR or api_key)");
}

}  // namespace
}  // namespace zc_asr::testing
