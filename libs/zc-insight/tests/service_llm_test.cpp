/*
 * Runs ServiceLlm against a local peer and checks both sides: what the peer received and what the
 * caller got back. A test scripts the peer's replies for kPath, makes a call through the fixture's
 * helpers, then compares the recorded requests, the answer or error text, and sometimes the log.
 * Where several cases share one test, the recorded requests are cleared between them, so the
 * counts apply to a single case. Token handling is driven by ScriptedAuth, whose state carries
 * over from one call to the next. The last two tests use a peer that does not answer, to check how
 * time limits end a call.
 */
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "llm_peer.hpp"
#include "zc_core/json/writer.hpp"
#include "zc_insight/llm/call_context.hpp"
#include "zc_insight/llm/service_llm.hpp"
#include "zc_net/http_error.hpp"
#include "zc_runtime/timer.hpp"
#include "zc_test/silent_peer.hpp"

namespace zc_insight::llm::testing {
namespace {

namespace asio = boost::asio;
using zc_test::RecordedRequest;
using zc_test::Reply;

// The second value is the wait before a retry. At 30 ms, a case that uses up its retries still
// ends quickly.
constexpr LlmOptions kServiceQuick{std::chrono::seconds(5), std::chrono::milliseconds(30)};
constexpr char kPath[] = "/v1/llm/chat";
const Reply kAnswer = Reply::json(
    200, R"({"out":{"points":["a"]},"usage":{"provider":"openai","model":"gpt-4o","tokens":321}})");

// Tokens handed out in order ("tok-1", "tok-2", ...), every call recorded.
class ScriptedAuth final : public LlmAuth {
 public:
  std::optional<std::string> token_error;
  std::optional<std::string> refresh_error;

  // Hands out the current token without issuing a new one, so after a refresh later calls start
  // with the refreshed token. The call is recorded before the error is thrown, so failed attempts
  // show up in calls() too. Nothing is awaited while the lock is held; keep it so, or the mutex
  // could be released on another thread.
  asio::awaitable<std::string> token() override {
    std::lock_guard lock(mu_);
    calls_.push_back("token");
    if (token_error) throw zc_core::Error(*token_error);
    co_return current_;
  }
  // Records the token it was given, which lets a test check that the refused one was passed on.
  // The first success yields "tok-1", since the counter is raised before use. A failure throws
  // before that point and leaves the current token as it was.
  asio::awaitable<std::string> refresh_token(std::string refused) override {
    std::lock_guard lock(mu_);
    calls_.push_back("refresh " + refused);
    if (refresh_error) throw zc_core::Error(*refresh_error);
    current_ = "tok-" + std::to_string(++issued_);
    co_return current_;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // Guards the three members below. The error fields above are set by the test without it, so
  // change them only while no call is running.
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::string current_ = "tok-0";
  int issued_ = 0;
};

class ServiceLlmTest : public PeerTest {
 protected:
  // The default token also appears in some scripted reply bodies, which is how the redaction cases
  // can tell that it was removed.
  std::shared_ptr<ServiceLlm> fixed(std::string token = "static-token") {
    return ServiceLlm::create(rt_.executor(), server_.base_url(), token, kServiceQuick);
  }
  Answer chat(const std::shared_ptr<ServiceLlm>& llm) {
    return run(llm->chat_json("sys", "usr", 300));
  }
  // The call inside a call context.
  Answer chat_in(const std::shared_ptr<ServiceLlm>& llm, std::string id, std::string kind) {
    // An asio awaitable does not start until it is awaited, so the call can be built first and
    // still run inside the context. Everything is captured by copy, so the coroutine does not
    // refer to the arguments of chat_in.
    return run([=]() -> asio::awaitable<Answer> {
      auto call = llm->chat_json("sys", "usr", 300);
      co_return co_await with_summary_context(id, kind, std::move(call));
    });
  }
};

TEST_F(ServiceLlmTest, LabelsCallsWithTheirContextAndTier) {
  script(kPath, {kAnswer});
  // The doubled slash and the blanks around the token and the tiers are deliberate: the URL, the
  // header and the bodies checked below must come out without them.
  auto llm = ServiceLlm::create(rt_.executor(), server_.base_url() + "//", " static-token\n",
                                kServiceQuick)
                 ->with_tiers(" fast ", "\tdeep");
  EXPECT_EQ(llm->url(), server_.base_url() + kPath);
  // with_tiers gives a separate client and leaves llm unchanged: the rec-7 call below still sends
  // "deep". A blank tier leaves model_tier out of the body altogether.
  auto no_report_tier = llm->with_tiers("fast", " ");

  // Made outside a context, this call is expected to go out as "live_summary" with the fast tier
  // and no report id.
  const auto answer = chat(llm);
  EXPECT_EQ(zc_core::json::dump_compact(answer.value), R"({"points":["a"]})");
  EXPECT_EQ(answer.usage, (Usage{"openai", "gpt-4o", 321, 0, 0.0}));
  chat_in(llm, "rec-7", "final_report");
  chat_in(llm, "rec-8", "live_summary");
  chat_in(no_report_tier, "rec-9", "final_report");

  const auto r = server_.requests();
  // Must stop the test on a mismatch: the loop below indexes expected by request, and a fifth
  // request would read past its four rows.
  ASSERT_EQ(r.size(), 4u);
  // Rows stand in the order of the calls above. Bodies are compared as exact text, so the
  // alphabetical order of the keys matters.
  const struct {
    const char* body;
    std::optional<std::string> report_id;
  } expected[] = {
      {R"({"max_tokens":300,"model_tier":"fast","system":"sys","task":"live_summary","user":"usr"})",
       std::nullopt},
      {R"({"max_tokens":300,"model_tier":"deep","system":"sys","task":"final_report","user":"usr"})",
       "rec-7"},
      {R"({"max_tokens":300,"model_tier":"fast","system":"sys","task":"live_summary","user":"usr"})",
       "rec-8"},
      {R"({"max_tokens":300,"system":"sys","task":"final_report","user":"usr"})", "rec-9"},
  };
  for (std::size_t i = 0; i < r.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r[i].method, "POST");
    EXPECT_EQ(r[i].target, kPath);
    EXPECT_EQ(r[i].body, expected[i].body);
    EXPECT_EQ(r[i].header("X-Report-Id"), expected[i].report_id);
    EXPECT_EQ(r[i].header("Authorization"), "Bearer static-token");
    EXPECT_EQ(r[i].header("Content-Type"), "application/json");
  }

  // Without a token no Authorization is sent.
  server_.clear_requests();
  chat(fixed(" "));
  EXPECT_FALSE(server_.requests().at(0).header("Authorization"));
}

TEST_F(ServiceLlmTest, ReadsTheServicesAnswer) {
  // Each usage field falls back separately when it is absent or has the wrong type: provider to
  // "service", model to empty, tokens to 0. So provider 7, model null and tokens -4 give
  // "service//0", and 12.5 tokens also count as 0. A result of false is a valid answer, while null
  // counts as none.
  const struct {
    const char* body;
    std::string outcome;  // the answer and usage, or the failure's message
  } cases[] = {
      {R"({"out":[1,"x"]})", R"([1,"x"] service//0)"},
      {R"({"out":"text","usage":{"provider":7,"model":null,"tokens":-4}})", R"("text" service//0)"},
      {R"({"out":false,"usage":{"tokens":12.5}})", "false service//0"},
      {R"({"out":{},"usage":{"provider":"p","model":"m","tokens":9}})", "{} p/m/9"},
      {R"({"out":null,"usage":{"tokens":3}})", "Harkwell service returned no result"},
      {R"({"result":{}})", "Harkwell service returned no result"},
      {R"([{"out":1}])", "Harkwell service returned no result"},
      {"static-token is not JSON",
       "error decoding response body: syntax error at line 1, "
       "column 1: invalid literal"},
  };
  auto llm = fixed();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    script(kPath, {Reply::json(200, c.body)});
    server_.clear_requests();
    std::string outcome;
    try {
      const auto a = chat(llm);
      outcome = zc_core::json::dump_compact(a.value) + " " + a.usage.provider + "/" +
                a.usage.model + "/" + std::to_string(a.usage.input_tokens);
      EXPECT_EQ(a.usage.output_tokens, 0u);
      EXPECT_EQ(a.usage.usd, 0.0);
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome);
    // A 200 reply that cannot be used is not retried.
    EXPECT_EQ(server_.request_count(), 1u);
  }
}

TEST_F(ServiceLlmTest, RetriesAndReportsFailures) {
  // The é is the 300th character but takes two bytes in UTF-8. The expected 403 message keeps it
  // and drops TAIL, so the limit counts characters; a cut at 300 bytes would split it.
  const std::string long_body = std::string(299, 'x') + "é" + "TAIL";
  const struct {
    const char* name;
    // The last reply repeats once the list runs out, so a single 429 serves all three attempts. In
    // the cases that must not retry, kAnswer follows the failure, so an unwanted retry would show
    // as "ok" with two requests.
    std::vector<Reply> replies;
    // Includes the first attempt, so 3 means two retries.
    std::size_t requests;
    std::string outcome;
  } cases[] = {
      {"503 twice then 200", {Reply::text(503, ""), Reply::text(503, ""), kAnswer}, 3, "ok"},
      {"dropped then 200", {dropped(), kAnswer}, 2, "ok"},
      {"429 three times",
       {Reply::text(429, "later")},
       3,
       "Harkwell service HTTP 429 Too Many Requests: later"},
      {"403",
       {Reply::text(403, long_body), kAnswer},
       1,
       "Harkwell service HTTP 403 Forbidden: " + std::string(299, 'x') + "é"},
      {"400 echoing the token",
       {Reply::text(400, "bad token static-token!"), kAnswer},
       1,
       "Harkwell service HTTP 400 Bad Request: bad token [redacted]!"},
      {"401 with a fixed token",
       {Reply::text(401, "expired static-token"), kAnswer},
       1,
       "Sign in to use Harkwell AI summaries (expired [redacted])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(kPath, c.replies);
    server_.clear_requests();
    std::string outcome;
    try {
      chat(fixed());
      outcome = "ok";
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(server_.request_count(), c.requests);
  }
}

TEST_F(ServiceLlmTest, AnUnreachableServiceFailsAfterTwoWarnings) {
  auto llm = ServiceLlm::create(rt_.executor(), refusing_base(), "", kServiceQuick);
  try {
    chat(llm);
    ADD_FAILURE() << "no failure";
  } catch (const zc_core::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Harkwell service is not reachable: ", 0), 0u);
    try {
      // Throws the nested error if there is one, and otherwise returns, so reaching the next line
      // means the cause was lost.
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "nothing nested";
    } catch (const zc_net::HttpError& inner) {
      EXPECT_EQ(inner.kind(), zc_net::HttpErrorKind::ConnectFailed);
    }
  }
  // Three attempts leave two warnings, as the last failure is thrown instead of logged as a retry.
  EXPECT_EQ(log_->count("service model request failed, retrying error="), 2u);
}

TEST_F(ServiceLlmTest, RefreshesTheAccountTokenOnceAfterA401) {
  auto auth = std::make_shared<ScriptedAuth>();
  // Retries would wait a second: the refresh must not.
  auto llm = ServiceLlm::with_account(rt_.executor(), server_.base_url(), auth, {5s, 1s});
  script(kPath, {Reply::text(401, "expired"), kAnswer});
  chat(llm);
  auto r = server_.requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].header("Authorization"), "Bearer tok-0");
  EXPECT_EQ(r[1].header("Authorization"), "Bearer tok-1");
  // Half the one-second retry wait set above, so a refresh that went through the retry delay would
  // fail here.
  EXPECT_LT(gaps().at(0), 500ms) << "the second request does not wait";
  EXPECT_EQ(auth->calls(), (std::vector<std::string>{"token", "refresh tok-0"}));

  // A second refusal ends the call, showing the body without either token.
  script(kPath, {Reply::text(401, "no session for tok-1 or tok-2")});
  server_.clear_requests();
  EXPECT_EQ(error_text([&] { chat(llm); }),
            "Sign in to use Harkwell AI summaries (no session for [redacted] or [redacted])");
  EXPECT_EQ(server_.request_count(), 2u);

  // A refresh that fails ends it too; its own error is dropped.
  auth->refresh_error = "account offline";
  script(kPath, {Reply::text(401, "expired")});
  server_.clear_requests();
  EXPECT_EQ(error_text([&] { chat(llm); }), "Sign in to use Harkwell AI summaries (expired)");
  EXPECT_EQ(server_.request_count(), 1u);

  // A token source that fails sends nothing and its error is the call's.
  auth->token_error = "Please sign in again.";
  server_.clear_requests();
  EXPECT_EQ(error_text([&] { chat(llm); }), "Please sign in again.");
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(ServiceLlmTest, TokensGoOnlyOverHttpsOrToLoopback) {
  const std::string message = "Harkwell service address must use https:// to send a token";
  auto auth = std::make_shared<ScriptedAuth>();
  // In the first address the text before the @ is user information, so the host is evil.example
  // and not localhost. The last one is loopback but uses neither http nor https.
  for (const char* base :
       {"http://localhost@evil.example", "http://service.example", "ftp://127.0.0.1"}) {
    SCOPED_TRACE(base);
    EXPECT_EQ(
        error_text([&] { chat(ServiceLlm::create(rt_.executor(), base, "t0ken", kServiceQuick)); }),
        message);
    EXPECT_EQ(error_text([&] {
                chat(ServiceLlm::with_account(rt_.executor(), base, auth, kServiceQuick));
              }),
              message);
  }
  EXPECT_TRUE(auth->calls().empty()) << "no token is fetched for an address it cannot go to";

  // Loopback over http is fine, whatever the case of the host.
  script(kPath, {kAnswer});
  const std::string local = "http://LOCALHOST:" + std::to_string(server_.port());
  chat(ServiceLlm::create(rt_.executor(), local, "t0ken", kServiceQuick));
  chat(ServiceLlm::with_account(rt_.executor(), local, auth, kServiceQuick));
  EXPECT_EQ(server_.request_count(), 2u);
  EXPECT_EQ(log_->text().find("t0ken"), std::string::npos);
  EXPECT_EQ(log_->text().find("tok-0"), std::string::npos);
}

TEST_F(ServiceLlmTest, InterleavedRecordingsCarryTheirOwnReportId) {
  // Slow answers, so that both recordings have a call in flight at once.
  server_.on("POST", kPath, [](const RecordedRequest& r) {
    Reply reply =
        Reply::json(200, R"({"out":")" + r.header("X-Report-Id").value_or("none") + R"("})");
    reply.delay = 40ms;
    return reply;
  });
  auto llm = fixed();
  // The id is taken by value so that it lives in the coroutine's frame. The captured client lives
  // in the lambda itself, which therefore has to outlast the coroutines started from it.
  auto recording = [llm](std::string id) -> asio::awaitable<std::string> {
    std::string answers;
    for (int i = 0; i < 3; ++i) {
      auto call = llm->chat_json("s", "u", 8);
      auto answer = co_await with_summary_context(id, "live_summary", std::move(call));
      answers += answer.value.get<std::string>() + ";";
    }
    co_return answers;
  };
  auto [a, b] = run([&]() -> asio::awaitable<std::tuple<std::string, std::string>> {
    using namespace asio::experimental::awaitable_operators;
    // Runs both recordings concurrently and yields their results as a tuple in operand order.
    co_return co_await (recording("rec-A") && recording("rec-B"));
  });
  EXPECT_EQ(a, "rec-A;rec-A;rec-A;");
  EXPECT_EQ(b, "rec-B;rec-B;rec-B;");
  const auto r = server_.requests();
  ASSERT_EQ(r.size(), 6u);
  // Run one after the other, the first two requests would both carry the same id.
  EXPECT_NE(r[0].header("X-Report-Id"), r[1].header("X-Report-Id")) << "the calls did not overlap";
}

TEST_F(ServiceLlmTest, ATimeLimitAroundTheContextAbandonsTheRequest) {
  zc_test::SilentPeer silent;
  silent.start();
  auto llm = ServiceLlm::create(rt_.executor(), silent.base_url(), "tok", kServiceQuick);
  const auto started = Clock::now();
  auto result = run([llm]() -> asio::awaitable<std::optional<Answer>> {
    auto call = llm->chat_json("s", "u", 8);
    auto labelled = with_summary_context("rec-1", "live_summary", std::move(call));
    // The limit is the outermost layer, so its expiry yields an empty optional instead of an
    // error. 250 ms is far below the client's own five seconds, and the 2 s bound below tells the
    // two apart.
    co_return co_await zc_runtime::with_timeout(std::move(labelled), 250ms);
  });
  EXPECT_FALSE(result.has_value());
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_EQ(silent.connections_used(), 1u);
  // The peer notices the close a little later than the caller returns, hence the wait.
  EXPECT_TRUE(silent.wait_for_closed(1, 2s)) << "the peer did not see the connection close";
}

// Under a call deadline the request ends there and no retry starts: the call fails as after its
// last retry, naming the service and the HTTP client's time-out.
TEST_F(ServiceLlmTest, ACallDeadlineEndsTheRequestWithoutARetry) {
  zc_test::SilentPeer silent;
  silent.start();
  auto llm = ServiceLlm::create(rt_.executor(), silent.base_url(), "tok", kServiceQuick);
  const auto started = Clock::now();
  const auto message = error_text([&] {
    run([llm]() -> asio::awaitable<void> {
      auto call = llm->chat_json("s", "u", 8);
      // Here the deadline sits inside the context, and reaching it makes the call throw, unlike
      // the time limit in the previous test.
      auto limited = with_deadline(Clock::now() + 400ms, std::move(call));
      (void)co_await with_summary_context("rec-1", "final_report", std::move(limited));
    });
  });
  // Only the start is compared, which leaves the wording after "timed out" open.
  EXPECT_TRUE(message.starts_with("Harkwell service is not reachable: POST " + silent.base_url() +
                                  "/v1/llm/chat: timed out"))
      << message;
  EXPECT_LT(Clock::now() - started, 3s);
  EXPECT_EQ(silent.connections_used(), 1u);
  EXPECT_EQ(log_->count("retrying"), 0u);
}

}  // namespace
}  // namespace zc_insight::llm::testing
