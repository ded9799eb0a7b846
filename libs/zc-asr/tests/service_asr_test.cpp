/*
 * Drives the client for the transcription service against scripted peers on the loopback address
 * and checks what goes out and what comes back. A typical test scripts the peer's replies together
 * with a request check, builds an adapter from a retry schedule and a time-out, runs a
 * transcription to its end, then compares segments or error text and counts the requests that
 * arrived. The request count is what tells a retry from a final failure, so tests that reuse the
 * peer for several calls clear its records in between or add up a running total. Later tests swap
 * the peer for one that is silent, resets connections or is gone, and the fixed token for an
 * account session that can refresh.
 */
#include <cmath>

#include "asr_peer.hpp"
#include "zc_asr/from_config.hpp"
#include "zc_asr/service_asr.hpp"
#include "zc_net/http_error.hpp"
#include "zc_runtime/log.hpp"
#include "zc_runtime/timer.hpp"
#include "zc_test/silent_peer.hpp"

#include <spdlog/sinks/ostream_sink.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <thread>

namespace zc_asr::testing {
namespace {

using zc_core::config::AsrTransport;
using zc_test::RecordedRequest;
using zc_test::Reply;

// The end of 500 ms equals the length of an 8000-sample chunk at 16 samples per ms, so a test that
// compares the whole segment must send at least that much audio. With the 1600 samples used
// elsewhere the chunk lasts 100 ms and the end would be clamped.
constexpr char kServiceOk[] = R"({"segments":[{"start_ms":0,"end_ms":500,"text":"ok"}]})";

// The schedule's length sets how many retries are possible, and its values set the seconds waited
// before them. An empty list means one attempt, {0, 0} allows three attempts without a pause, and
// {1, 2} allows three with waits of 1 s and then 2 s.
AsrTransport transport(std::vector<std::uint64_t> delays, std::uint64_t timeout_secs = 20) {
  AsrTransport t;
  t.request_retries_secs = std::move(delays);
  t.timeout_secs = timeout_secs;
  return t;
}

// What the product service checks: method, path, content type, job id, bearer token, the WAV.
PeerFixture::Check service_check(std::vector<std::string> tokens) {
  // The tokens are captured by value because the check runs later, when requests arrive, after
  // this function's argument is gone. Comparisons run in order and the first mismatch is returned
  // as text, so a wrong path hides a wrong job id behind it. The WAV itself is judged last.
  return [tokens](const RecordedRequest& r) -> std::string {
    if (r.method != "POST") return "method " + r.method;
    if (r.path != "/v1/asr/transcribe") return "path " + r.path;
    if (r.header("Content-Type") != "audio/wav") return "content type";
    // The job id is derived from the body alone: the first 32 hex digits of its SHA-256 after a
    // fixed prefix. Sending the same audio again therefore carries the same id, and a change to
    // the WAV encoding changes the id with it.
    if (r.header("X-Job-Id") != "wav_" + sha256_hex(r.body).substr(0, 32)) return "job id";
    const auto auth = r.header("Authorization");
    // One matching entry is enough, so {"t1", "t2"} accepts either token, and a test that cares
    // about their order has to read the recorded requests. An empty entry matches only a request
    // with no Authorization header at all; a header without a token would still be refused.
    bool auth_ok = false;
    for (const auto& t : tokens)
      auth_ok = auth_ok || (t.empty() ? !auth.has_value() : auth == "Bearer " + t);
    if (!auth_ok) return "authorization";
    return wav_problem(r.body, kServiceMaxSamples);
  };
}

class ServiceAsrTest : public PeerFixture {
 protected:
  std::shared_ptr<ServiceAsr> fixed(std::vector<std::uint64_t> delays, std::uint64_t timeout = 20) {
    return ServiceAsr::with_transport(executor(), server_.base_url(), "tok", "cloud",
                                      transport(std::move(delays), timeout));
  }
  // Goes through the single-attempt call, which leaves the retry schedule out. Tests use it where
  // a failure should surface from the first answer.
  std::vector<AsrSegment> once(ServiceAsr& a, std::span<const float> pcm,
                               std::optional<std::string> lang = std::nullopt) {
    return run(a.transcribe_once(pcm, std::move(lang)));
  }
};

// The base URL ends in extra slashes and the token has blanks around it on purpose: the adapter
// must join the path with one slash and send the bare token, or the URL comparison and the request
// check fail.
TEST_F(ServiceAsrTest, SendsTheChunkAsTheServiceExpects) {
  auto adapter = ServiceAsr::with_transport(executor(), server_.base_url() + "//", "  tok \n",
                                            "cloud", transport({}));
  EXPECT_EQ(adapter->id(), "service:cloud");
  EXPECT_EQ(adapter->usd_per_minute(), 0.0);
  EXPECT_EQ(adapter->url(), server_.base_url() + "/v1/asr/transcribe");
  script(
      "/v1/asr/transcribe", service_check({"tok"}),
      {Reply::json(200, R"({"segments":[{"start_ms":100,"end_ms":900,"text":" hallo ","lang":"de"},
                                           {"start_ms":0,"end_ms":99999,"text":"x","id":7}],"model":"m"})")});

  // 320,000 samples at 16 per ms make 20,000 ms, which is why the answer's end of 99,999 comes
  // back as 20,000. The first segment lies inside the chunk and keeps its times; only its text is
  // trimmed.
  const auto twenty = audio(320'000);
  EXPECT_EQ(once(*adapter, twenty),
            (std::vector<AsrSegment>{{"hallo", 100, 900, "de"}, {"x", 0, 20'000, std::nullopt}}));
  // The body is a 44-byte WAV header followed by two bytes per sample, so 320,000 samples give
  // 640,044 bytes. Samples are scaled by 32768 and cut towards zero, not rounded; the loop looks
  // near the start, further in and at the very last sample.
  auto sent = server_.requests().at(0);
  EXPECT_EQ(sent.query, "");
  ASSERT_EQ(sent.body.size(), 44u + 640'000u);
  for (std::size_t i : {1u, 1999u, 319'999u})
    EXPECT_EQ(wav_sample(sent.body, i), static_cast<std::int16_t>(std::trunc(twenty[i] * 32768.0)));

  // Beyond 30 s nothing is sent and segments are clamped to the 30 s that were.
  const auto forty = audio(640'000);
  EXPECT_EQ(once(*adapter, forty)[1].end_ms, 30'000);
  EXPECT_EQ(run(adapter->transcribe(forty, std::nullopt))[1].end_ms, 30'000);
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // 960,044 is the header plus 480,000 samples of two bytes, the 30 s limit at 16 samples per ms.
  // Both calls with the long chunk cut it to the same bytes, so their job ids agree, while the 20
  // s chunk has another.
  EXPECT_EQ(reqs[1].body.size(), 960'044u);
  EXPECT_EQ(reqs[1].header("X-Job-Id"), reqs[2].header("X-Job-Id"));
  EXPECT_NE(reqs[0].header("X-Job-Id"), reqs[1].header("X-Job-Id"));
  EXPECT_EQ(wav_job_id(std::vector<std::uint8_t>{}), "wav_" + sha256_hex("").substr(0, 32));
}

TEST(ServiceSegments, DropsTrimsAndClamps) {
  const std::optional<std::string> de = "de";
  // 1,000 ms chunk.
  EXPECT_EQ(service_segments({{-50, 400, " hi ", std::nullopt},
                              {500, 500, "x", std::nullopt},
                              {900, 99'999, "", "en"},
                              {700, 600, "reversed", std::nullopt},
                              {300, 800, "\xE3\x80\x80\n\t", std::nullopt}},
                             1000, de),
            (std::vector<AsrSegment>{{"hi", 0, 400, "de"}}));
  // A segment wholly past the end is kept as the chunk's last millisecond: the start is clamped to
  // 999, one below the length, which leaves room for an end of 1000. Its language is present
  // though empty, so the default does not replace it.
  EXPECT_EQ(service_segments({{5000, 6000, "late", ""}}, 1000, de),
            (std::vector<AsrSegment>{{"late", 999, 1000, ""}}));
  // Order, overlaps and gaps stay; an end clamped onto the start moves one past it.
  EXPECT_EQ(service_segments({{600, 900, "b", std::nullopt},
                              {-20, -10, "neg", std::nullopt},
                              {100, 700, "a", std::nullopt}},
                             1000, std::nullopt),
            (std::vector<AsrSegment>{{"b", 600, 900, std::nullopt},
                                     {"neg", 0, 1, std::nullopt},
                                     {"a", 100, 700, std::nullopt}}));
  // With a chunk of 0 ms the rule that an end lies past its start wins over the clamp to the
  // length, so the segment ends at 1.
  EXPECT_EQ(service_segments({{0, 5, "tiny", std::nullopt}}, 0, std::nullopt),
            (std::vector<AsrSegment>{{"tiny", 0, 1, std::nullopt}}));
  EXPECT_TRUE(service_segments({}, 1000, de).empty());
}

TEST_F(ServiceAsrTest, ReadsAnswersStrictly) {
  // The handler shares this string and reads it when a request arrives, so one registration serves
  // the whole table. The loop changes it only between calls, after the previous run has returned.
  auto body = std::make_shared<std::string>();
  server_.on("POST", "/v1/asr/transcribe",
             [body](const RecordedRequest&) { return Reply::json(200, *body); });
  // Two retries without a wait are on offer, so the single request expected after each case shows
  // that the adapter declined to use them, not that it had none.
  auto adapter = fixed({0, 0});
  const auto pcm = audio(16'000);
  // The table marks where tolerance ends. Unknown fields, a missing segment list and trailing
  // blanks are accepted; a null list, repeated keys, trailing text, fractional times and missing
  // or mistyped text are refused. The value 9223372036854775808 is one more than a signed 64-bit
  // integer can hold, so it must be refused and not wrap to a negative time.
  const struct {
    const char* answer;
    std::optional<std::size_t> segments;  // none: the answer is refused
  } cases[] = {
      {"{}", 0},
      {R"({"segments":[]} )", 0},
      {R"({"segments":[{"start_ms":1,"end_ms":2,"text":"a","lang":null,"speaker":"S1"}],"x":{}})",
       1},
      {R"([[[1,2,"a",null]]])", 1},  // records also read from arrays of their fields
      {R"({"segments":null})", std::nullopt},
      {R"({"segments":[],"segments":[]})", std::nullopt},
      {R"({"segments":[{"start_ms":1,"start_ms":1,"end_ms":2,"text":"a"}]})", std::nullopt},
      {R"({"segments":[]} x)", std::nullopt},
      {R"({"segments":[{"start_ms":1.5,"end_ms":2,"text":"a"}]})", std::nullopt},
      {R"({"segments":[{"start_ms":1,"end_ms":2}]})", std::nullopt},
      {R"({"segments":[{"start_ms":1,"end_ms":2,"text":7}]})", std::nullopt},
      {R"({"segments":[{"start_ms":1,"end_ms":9223372036854775808,"text":"a"}]})", std::nullopt},
      {"", std::nullopt},
      {"\"segments\"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    *body = c.answer;
    server_.clear_requests();
    if (c.segments) {
      EXPECT_EQ(run(adapter->transcribe(pcm, std::nullopt)).size(), *c.segments);
    } else {
      // Searching backwards from position 0 can match only at the very start, so this tests for
      // the prefix and leaves the parser's own wording after it free.
      EXPECT_EQ(error_text([&] {
                  run(adapter->transcribe(pcm, std::nullopt));
                }).rfind("invalid transcription answer: ", 0),
                0u);
    }
    EXPECT_EQ(server_.request_count(), 1u) << "an answer is never retried";
  }
}

// An answer whose body breaks off counts by its status, with an empty detail; a success whose
// body breaks off ends the call with the client's read error.
TEST_F(ServiceAsrTest, RetriesOnlyTransportFailuresAnd429And5xx) {
  // The expected outcome decides which assertions run below. A retried case ends in success after
  // two requests; the other kinds throw after one. They differ in the exception's type, and a read
  // error is compared by its kind instead of its text.
  enum Kind { kRetried, kPlain, kQuota, kNonRetryable, kReadError };
  using zc_test::Drop;
  const Reply dropped = cut_off(Reply::text(200, ""), Drop::BeforeResponse);
  const Reply headers_only = cut_off(Reply::json(200, kServiceOk), Drop::AfterHeaders);
  auto cut = [](Reply reply) { return cut_off(std::move(reply), Drop::MidBody); };
  // What matters is whether a status arrived. A drop before the response has none and is retried,
  // as are 429 and statuses from 500 to 599, even with the body cut short. A redirect is reported
  // as an ordinary failure and not followed. Status 499 has no standard reason phrase, so its
  // message goes straight from the number to the detail.
  const struct {
    Reply first;
    Kind kind;
    const char* message;
  } cases[] = {
      {Reply::text(503, "busy"), kRetried, ""},
      {Reply::text(429, "slow down"), kRetried, ""},
      {Reply::text(500, ""), kRetried, ""},
      {Reply::text(599, ""), kRetried, ""},
      {dropped, kRetried, ""},
      {cut(Reply::text(503, "busy busy")), kRetried, ""},
      {cut(Reply::json(200, kServiceOk)), kReadError, ""},
      {headers_only, kReadError, ""},
      {cut(Reply::text(404, "no route")), kPlain, "Harkwell service HTTP 404 Not Found: "},
      {cut(Reply::text(402, "pay up")), kQuota,
       "Online transcription credits are unavailable (HTTP 402)"},
      {Reply::text(404, "no route"), kPlain, "Harkwell service HTTP 404 Not Found: no route"},
      {Reply::text(400, "bad"), kPlain, "Harkwell service HTTP 400 Bad Request: bad"},
      {Reply::text(403, "denied"), kPlain, "Harkwell service HTTP 403 Forbidden: denied"},
      {Reply::redirect(302, "https://127.0.0.1:1/v1/asr/transcribe"), kPlain,
       "Harkwell service HTTP 302 Found: moved"},
      {Reply::text(499, "odd"), kPlain, "Harkwell service HTTP 499: odd"},
      {Reply::text(402, "pay"), kQuota, "Online transcription credits are unavailable (HTTP 402)"},
      {Reply::text(401, "who"), kNonRetryable, "Harkwell service HTTP 401: who"},
  };
  const auto pcm = audio(8000);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first.status) + " " + c.message);
    // A fresh client each time: curl itself re-sends once when a reused connection drops.
    auto adapter = fixed({0, 0});
    // The second reply is a success, so a case that is wrongly retried returns normally and fails
    // on its kind, instead of throwing an error that might look right.
    script("/v1/asr/transcribe", service_check({"tok"}), {c.first, Reply::json(200, kServiceOk)});
    server_.clear_requests();
    try {
      auto segs = run(adapter->transcribe(pcm, std::nullopt));
      EXPECT_EQ(c.kind, kRetried);
      EXPECT_EQ(segs, (std::vector<AsrSegment>{{"ok", 0, 500, std::nullopt}}));
      EXPECT_EQ(server_.request_count(), 2u);
    } catch (const std::exception& e) {
      EXPECT_NE(c.kind, kRetried) << e.what();
      if (c.kind == kReadError) {
        const auto* read = dynamic_cast<const zc_net::HttpError*>(&e);
        ASSERT_NE(read, nullptr) << e.what();
        EXPECT_EQ(read->kind(), zc_net::HttpErrorKind::ConnectionLost);
      } else {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
      EXPECT_EQ(server_.request_count(), 1u);
      // Type and message are checked separately because they can disagree: a 403 is thrown as an
      // ordinary error, yet its text must still be recognised as one that a later retry cannot
      // cure.
      EXPECT_EQ(dynamic_cast<const QuotaExceeded*>(&e) != nullptr, c.kind == kQuota);
      EXPECT_EQ(dynamic_cast<const NonRetryableAsrError*>(&e) != nullptr, c.kind == kNonRetryable);
      // The engine's retry pass gives up on refused credentials and quota, not on a missing route.
      EXPECT_EQ(is_non_retryable_failure_message(e.what()),
                c.kind == kQuota || c.kind == kNonRetryable || c.first.status == 403);
    }
  }
}

TEST_F(ServiceAsrTest, RetryScheduleWaitsThenGivesUp) {
  script("/v1/asr/transcribe", service_check({"tok"}), {Reply::text(503, "overloaded")});
  auto adapter = fixed({1, 2});
  const auto pcm = audio(1600);
  try {
    run(adapter->transcribe(pcm, std::nullopt));
    FAIL() << "no error";
  } catch (const RetryableUpstreamError& e) {
    EXPECT_EQ(e.status(), 503);
    EXPECT_EQ(e.detail(), "overloaded");
    EXPECT_STREQ(e.what(), "ASR upstream HTTP 503: overloaded");
    EXPECT_FALSE(is_non_retryable_failure_message(e.what()));
  }
  // Each wait is at least its step of the schedule, in order. A busy machine makes a wait
  // longer, never shorter, so only a far longer one is a fault.
  auto at = arrivals();
  // Three arrivals are the first attempt plus one for each delay of 1 s and 2 s. The upper bound
  // of 13 s leaves 10 s of slack over the 3 s schedule. The script holds a single reply, which the
  // peer repeats for the later attempts.
  ASSERT_EQ(at.size(), 3u);
  EXPECT_GE(at[1] - at[0], 1s);
  EXPECT_GE(at[2] - at[1], 2s);
  EXPECT_LT(at[2] - at[0], 13s);

  // A single attempt gives up on the first 503, whatever the schedule: with a minute's wait in
  // it, the attempt still ends at once.
  server_.clear_requests();
  auto slow = fixed({60});
  const auto t0 = Clock::now();
  EXPECT_THROW(run(slow->transcribe_once(pcm, std::nullopt)), RetryableUpstreamError);
  // Half of the scheduled minute is enough to tell the two behaviours apart: had the attempt
  // entered the wait, it would have lasted at least 60 s.
  EXPECT_LT(Clock::now() - t0, 30s);
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(ServiceAsrTest, TransportFailuresAfterTheLastAttempt) {
  Reply dropped = Reply::text(200, "");
  dropped.drop = zc_test::Drop::BeforeResponse;
  script("/v1/asr/transcribe", service_check({"tok"}), {dropped});
  auto adapter = fixed({0});
  const auto pcm = audio(1600);
  try {
    run(adapter->transcribe(pcm, std::nullopt));
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Harkwell service is not reachable");
    auto* cause = find_in_chain<zc_net::HttpError>(e);
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->kind(), zc_net::HttpErrorKind::ConnectionLost);
  }
  EXPECT_EQ(server_.request_count(), 2u);

  // Nobody listening.
  zc_test::HttpServer gone;
  // Starting and stopping a server yields a port that was free a moment ago and now has no
  // listener, so connecting to it is refused at once instead of running into a time-out.
  gone.start();
  const std::string base = gone.base_url();
  gone.stop();
  auto nowhere = ServiceAsr::with_transport(executor(), base, "", "x", transport({}));
  try {
    run(nowhere->transcribe(pcm, std::nullopt));
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Harkwell service is not reachable");
    auto* cause = find_in_chain<zc_net::HttpError>(e);
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->kind(), zc_net::HttpErrorKind::ConnectFailed);
  }
}

TEST_F(ServiceAsrTest, WarnsOnlyOfTransportFailuresItRetries) {
  std::ostringstream log;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  zc_runtime::add_log_sink(sink);
  auto logger = zc_runtime::logger("zc_asr");
  // The logger is shared by the whole process, so its level is saved and put back, and the sink is
  // taken out before the stream it writes to goes out of scope.
  const auto level = logger->level();
  logger->set_level(spdlog::level::warn);
  auto adapter = fixed({0});
  const auto pcm = audio(1600);
  Reply dropped = Reply::text(200, "");
  dropped.drop = zc_test::Drop::BeforeResponse;
  // The adapter's first request (a pooled connection that drops is re-tried by curl itself).
  script("/v1/asr/transcribe", service_check({"tok"}), {dropped, Reply::json(200, kServiceOk)});
  run(adapter->transcribe(pcm, std::nullopt));
  EXPECT_EQ(server_.request_count(), 2u);
  EXPECT_NE(log.str().find("[warning] service ASR request failed, retrying: POST"),
            std::string::npos)
      << log.str();
  // The length of the log so far is the baseline. A retry after a 503 must add nothing to it,
  // since only failures without an answer are worth a warning here.
  const auto logged = log.str().size();
  script("/v1/asr/transcribe", service_check({"tok"}),
         {Reply::text(503, ""), Reply::json(200, kServiceOk)});
  run(adapter->transcribe(pcm, std::nullopt));
  zc_runtime::remove_log_sink(sink);
  logger->set_level(level);
  EXPECT_EQ(log.str().size(), logged);
}

TEST_F(ServiceAsrTest, TotalTimeOutEndsTheAttempt) {
  Reply slow = Reply::json(200, kServiceOk);
  // The answer would be valid but comes after 4 s, while the client allows 1 s in total. Ending
  // within 2.5 s shows that the client gave up by itself and did not wait for the late reply.
  slow.delay = 4s;
  script("/v1/asr/transcribe", service_check({"tok"}), {slow});
  auto adapter = fixed({}, 1);
  const auto pcm = audio(1600);
  const auto t0 = Clock::now();
  try {
    run(adapter->transcribe(pcm, std::nullopt));
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Harkwell service is not reachable");
    auto* cause = find_in_chain<zc_net::HttpError>(e);
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->kind(), zc_net::HttpErrorKind::TimedOut);
  }
  EXPECT_LT(Clock::now() - t0, 2500ms);
}

TEST_F(ServiceAsrTest, AbandonedCallEndsItsRetryWait) {
  script("/v1/asr/transcribe", service_check({"tok"}), {Reply::text(503, "busy")});
  auto adapter = fixed({60});
  const auto pcm = audio(1600);
  const auto t0 = Clock::now();
  // The 503 arrives quickly and puts the call into its 60 s wait, where the 500 ms limit abandons
  // it. An empty result within 5 s, with one request seen, means the wait was cancelled and no
  // retry followed.
  auto result = run(zc_runtime::with_timeout(adapter->transcribe(pcm, std::nullopt), 500ms));
  EXPECT_FALSE(result.has_value());
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(ServiceAsrTest, OversizedAnswerIsRefusedWithoutRetry) {
  script("/v1/asr/transcribe", service_check({"tok"}),
         {Reply::json(200, R"({"segments":[],"pad":")" + std::string(9u << 20, 'a') + "\"}")});
  auto adapter = fixed({0, 0});
  const auto pcm = audio(1600);
  EXPECT_NE(
      error_text([&] { run(adapter->transcribe(pcm, std::nullopt)); }).find("exceeds the limit"),
      std::string::npos);
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(ServiceAsrTest, ErrorDetailIsCutToThreeHundredCharacters) {
  // The limit counts characters, not bytes: 400 of these take 800 bytes, and the expected 300 take
  // 600. A cut at 300 bytes would leave only 150.
  std::string e400;
  for (int i = 0; i < 400; ++i) e400 += "\xC3\xA9";  // é, two bytes each
  std::string e300;
  for (int i = 0; i < 300; ++i) e300 += "\xC3\xA9";
  auto adapter = fixed({});
  const auto pcm = audio(1600);
  script("/v1/asr/transcribe", service_check({"tok"}), {Reply::text(400, e400)});
  EXPECT_EQ(error_text([&] { once(*adapter, pcm); }),
            "Harkwell service HTTP 400 Bad Request: " + e300);
  // Error texts travel as JSON later on: bytes that are not UTF-8 become U+FFFD.
  script("/v1/asr/transcribe", service_check({"tok"}), {Reply::text(409, "\xFF\xC3ok")});
  EXPECT_EQ(error_text([&] { once(*adapter, pcm); }),
            "Harkwell service HTTP 409 Conflict: \xEF\xBF\xBD\xEF\xBF\xBDok");
}

TEST_F(ServiceAsrTest, QuotaStaysRecognisableThroughWrapping) {
  script("/v1/asr/transcribe", service_check({"tok"}), {Reply::text(402, "")});
  auto adapter = fixed({0, 0});
  const auto pcm = audio(1600);
  try {
    // The rethrow has to happen inside the inner handler, because the nested exception is the one
    // being handled at that moment. The outer handler then sees a general error and must find the
    // quota error by walking the chain.
    try {
      run(adapter->transcribe_output(pcm, std::nullopt));
    } catch (const QuotaExceeded&) {
      std::throw_with_nested(zc_core::Error("chunk 3 failed"));
    }
    FAIL() << "no quota error";
  } catch (const std::exception& outer) {
    EXPECT_NE(find_in_chain<QuotaExceeded>(outer), nullptr);
  }
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(ServiceAsrTest, LoopbackServerFromSettingsSendsLanguageAndNoToken) {
  zc_core::config::AsrConfig config;
  config.protocol = "local";
  config.provider = "local";
  config.model = "base";
  // Blanks around the address are trimmed, and a base that already ends in /v1/ must not lead to a
  // doubled /v1 in the final URL.
  config.base_url = " " + server_.base_url() + "/v1/ ";
  config.language = "de";
  config.transport = transport({});
  auto adapter = std::dynamic_pointer_cast<ServiceAsr>(from_config(config, executor()));
  ASSERT_TRUE(adapter);
  EXPECT_EQ(adapter->id(), "local:base");
  EXPECT_EQ(adapter->url(), server_.base_url() + "/v1/asr/transcribe");
  script("/v1/asr/transcribe", service_check({""}),
         {Reply::json(200, R"({"segments":[{"start_ms":0,"end_ms":10,"text":"a"}]})")});
  const auto pcm = audio(1600);
  // The argument wins over the configured language, and an empty argument switches the language
  // off instead of falling back to it. The query is percent-encoded, so the & and = in the last
  // case stay part of the value, while the segment, which came without a language, gets the plain
  // text.
  const struct {
    std::optional<std::string> arg;
    const char* query;
    std::optional<std::string> lang;
  } cases[] = {
      {std::nullopt, "lang=de", "de"},
      {"", "", std::nullopt},
      {"zh-CN", "lang=zh-CN", "zh-CN"},
      {"a b&c=d", "lang=a%20b%26c%3Dd", "a b&c=d"},
  };
  for (const auto& c : cases) {
    server_.clear_requests();
    auto out = run(adapter->transcribe_output(pcm, c.arg));
    EXPECT_EQ(server_.requests().at(0).query, c.query);
    ASSERT_EQ(out.segments.size(), 1u);
    EXPECT_EQ(out.segments[0].lang, c.lang);
    EXPECT_EQ(out.adapter, "local:base");
    EXPECT_EQ(out.usd_per_minute, 0.0);
  }
}

// A server of the user's own that takes the request and never answers is named as timed out,
// also after a retry, and keeps the client's time-out as the cause; the product service's own
// time-out stays "not reachable" (TotalTimeOutEndsTheAttempt).
TEST_F(ServiceAsrTest, ASilentLoopbackServerTimesOutUnderItsProviderName) {
  zc_test::SilentPeer silent;
  silent.start();
  const struct {
    std::string provider;
    std::vector<std::uint64_t> delays;
    std::string message;
    std::size_t attempts;
  } cases[] = {
      {"whisper-box", {}, "whisper-box timed out", 1},
      {" whisper-box ", {0}, "whisper-box timed out", 2},
      {"  ", {}, "Transcription server timed out", 1},
  };
  const auto pcm = audio(1600);
  // The silent peer lives through the whole table and its count of connections keeps growing, so
  // the expectation is a running total: 1 after the first case, 3 after the second with its retry,
  // and 4 at the end.
  std::size_t used = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    zc_core::config::AsrConfig config;
    config.protocol = "local";
    config.provider = c.provider;
    config.model = "base";
    config.base_url = silent.base_url();
    config.transport = transport(c.delays, 1);
    auto adapter = from_config(config, executor());
    try {
      run(adapter->transcribe(pcm, std::nullopt));
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      auto* cause = find_in_chain<zc_net::HttpError>(e);
      ASSERT_NE(cause, nullptr);
      EXPECT_EQ(cause->kind(), zc_net::HttpErrorKind::TimedOut);
    }
    used += c.attempts;
    EXPECT_TRUE(silent.wait_for_used(used, 5s));
    EXPECT_EQ(silent.connections_used(), used);
  }
}

// A loopback listener that takes each connection, waits for the request to start and resets the
// connection (a close with a zero linger sends RST instead of FIN).
class ResettingListener {
 public:
  // The address leaves the port at zero, so the system picks a free one and getsockname reads it
  // back. The thread starts last, once the socket listens and the port is stored.
  ResettingListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
      throw std::runtime_error("cannot listen on the loopback address");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the shutdown makes the pending accept fail, the join waits for the loop to
  // return, and only then is the descriptor closed. Closing it earlier could let its number be
  // reused while the thread still accepts on it.
  ~ResettingListener() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    ::close(fd_);
  }
  ResettingListener(const ResettingListener&) = delete;
  ResettingListener& operator=(const ResettingListener&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      const linger reset{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(c);
    }
  }

  int fd_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A server of the user's own that refuses, resets or drops the connection is named with what it
// did, the client's error kept as the cause; the product service in the same plight keeps its
// own text (TransportFailuresAfterTheLastAttempt).
TEST_F(ServiceAsrTest, ALoopbackServerThatFailsTheConnectionIsNamed) {
  ResettingListener resetting;
  zc_test::HttpServer gone;
  gone.start();
  const std::string nobody = gone.base_url();
  gone.stop();
  Reply dropped = Reply::text(200, "");
  dropped.drop = zc_test::Drop::BeforeResponse;
  script("/v1/asr/transcribe", service_check({""}), {dropped});
  // The three peers fail at different points: nobody accepts, the connection is reset once the
  // request has begun, or it is dropped before a response. The first is a refusal and the other
  // two a lost connection. The provider name is trimmed, and a blank one falls back to a general
  // name.
  const struct {
    std::string base_url;
    std::string provider;
    std::string message;
    zc_net::HttpErrorKind kind;
  } cases[] = {
      {nobody, "whisper-box", "whisper-box refused the connection",
       zc_net::HttpErrorKind::ConnectFailed},
      {resetting.base_url(), " whisper-box ", "whisper-box closed the connection",
       zc_net::HttpErrorKind::ConnectionLost},
      {server_.base_url(), "  ", "Transcription server closed the connection",
       zc_net::HttpErrorKind::ConnectionLost},
  };
  const auto pcm = audio(1600);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    zc_core::config::AsrConfig config;
    config.protocol = "local";
    config.provider = c.provider;
    config.model = "base";
    config.base_url = c.base_url;
    config.transport = transport({});
    auto adapter = from_config(config, executor());
    try {
      run(adapter->transcribe(pcm, std::nullopt));
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      auto* cause = find_in_chain<zc_net::HttpError>(e);
      ASSERT_NE(cause, nullptr);
      EXPECT_EQ(cause->kind(), c.kind);
    }
  }
  // Only the last case talks to this server, and an empty schedule allows it one attempt.
  EXPECT_EQ(server_.request_count(), 1u);
}

// An account session: the first token is "t1"; a refresh yields "t2".
class FakeTokens : public ServiceToken {
 public:
  // The coroutine does not suspend between taking the lock and returning, so the lock is not held
  // across a wait. The call is counted before the failure is thrown, so failed calls count as
  // well.
  Task<std::string> token() override {
    std::lock_guard lock(mu_);
    ++token_calls;
    if (fail_token) throw zc_core::Error("Sign in to use Harkwell cloud transcription");
    co_return current;
  }
  Task<std::string> refresh_token(std::string rejected_token) override {
    std::lock_guard lock(mu_);
    // The rejected token is recorded before the failure is thrown, so a refresh that fails still
    // counts as one in the table below.
    rejected.push_back(rejected_token);
    if (fail_refresh) throw zc_core::Error("Could not refresh the Harkwell account session");
    current = "t2";
    co_return current;
  }

  std::mutex mu_;
  std::string current = "t1";
  int token_calls = 0;
  std::vector<std::string> rejected;
  bool fail_token = false;
  bool fail_refresh = false;
};

TEST_F(ServiceAsrTest, AccountRefreshesOnceOn401) {
  const auto pcm = audio(1600);
  {
    auto tokens = std::make_shared<FakeTokens>();
    auto adapter = ServiceAsr::with_account(executor(), server_.base_url(), tokens, transport({}));
    EXPECT_EQ(adapter->id(), "service:account");
    script("/v1/asr/transcribe", service_check({"t1", "t2"}),
           {Reply::text(401, "expired"), Reply::json(200, kServiceOk)});
    // The resend after a refresh happens even in a single attempt with an empty schedule, so it
    // does not depend on a retry being left. The one token call shows that the second request uses
    // the token the refresh returned and does not ask the session again.
    EXPECT_EQ(once(*adapter, pcm).size(), 1u);
    auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer t1");
    EXPECT_EQ(reqs[1].header("Authorization"), "Bearer t2");
    EXPECT_EQ(tokens->rejected, std::vector<std::string>{"t1"});
    EXPECT_EQ(tokens->token_calls, 1);
  }
  // A second 401 is final, since one refresh is the limit. When the refresh itself fails, the
  // caller sees the service's 401 and not the refresh error. When no token can be had, the
  // session's own message comes through and nothing is sent.
  const struct {
    const char* name;
    std::vector<std::uint64_t> delays;
    std::vector<Reply> replies;
    bool fail_token, fail_refresh;
    std::string message;
    std::size_t requests, refreshes;
  } cases[] = {
      {"second 401",
       {},
       {Reply::text(401, "expired")},
       false,
       false,
       "Harkwell service HTTP 401: expired",
       2,
       1},
      {"refresh fails",
       {5},
       {Reply::text(401, "expired")},
       false,
       true,
       "Harkwell service HTTP 401: expired",
       1,
       1},
      {"signed out",
       {5},
       {Reply::json(200, kServiceOk)},
       true,
       false,
       "Sign in to use Harkwell cloud transcription",
       0,
       0},
      // The 401 attempt spent the only delay: the 503 after the refresh is final.
      {"refresh spends a delay",
       {0},
       {Reply::text(401, ""), Reply::text(503, "busy")},
       false,
       false,
       "ASR upstream HTTP 503: busy",
       2,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tokens = std::make_shared<FakeTokens>();
    tokens->fail_token = c.fail_token;
    tokens->fail_refresh = c.fail_refresh;
    auto adapter =
        ServiceAsr::with_account(executor(), server_.base_url(), tokens, transport(c.delays));
    script("/v1/asr/transcribe", service_check({"t1", "t2"}), c.replies);
    server_.clear_requests();
    EXPECT_EQ(error_text([&] { run(adapter->transcribe(pcm, std::nullopt)); }), c.message);
    EXPECT_EQ(server_.request_count(), c.requests);
    EXPECT_EQ(tokens->rejected.size(), c.refreshes);
  }
}

}  // namespace
}  // namespace zc_asr::testing
