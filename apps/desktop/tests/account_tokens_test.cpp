/*
 * Checks when the account client hands out the access token it holds and when it trades the
 * refresh token for a new one. Tests seed a session with a given number of seconds left, ask for a
 * token, then compare the answer with the fixture's keychain and with the requests its backend
 * received. The client keeps its session in memory, so a test that seeds again makes a new client
 * first. Time moves only when a test advances the clock. The last test runs a whole account life
 * through logging and reporting, and searches both outputs for secrets.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>

#include "account_fixture.hpp"
#include "harkwell_desktop/account/commands.hpp"
#include "harkwell_desktop/telemetry/diagnostics.hpp"
#include "harkwell_desktop/telemetry/log_file.hpp"
#include "harkwell_desktop/telemetry/reports.hpp"
#include "zc_asr/adapter.hpp"
#include "zc_engine/adapters.hpp"
#include "zc_insight/llm/service_llm.hpp"
#include "zc_runtime/log.hpp"
#include "zc_test/temp_dir.hpp"

namespace harkwell_desktop::account {
namespace {

struct AccountTokensTest : ::testing::Test, testing::AccountFixture {
  std::shared_ptr<AccountClient> client = make_client();

  // `stale` is a token that a service has refused. Without it the client decides from the expiry
  // alone; with it a token that still has time left can be replaced.
  std::string token(std::optional<std::string> stale = std::nullopt) {
    return rt().block_on(client->access_token(std::move(stale)));
  }
  std::string code_of_token() {
    return testing::account_code(
        rt(), [&]() -> boost::asio::awaitable<void> { (void)co_await client->access_token(); });
  }
  // Sums both refresh paths, the one for mailed-code sessions and the one for browser sessions, so
  // zero means that neither was asked.
  std::size_t refresh_requests() const {
    return backend.count("/auth/v1/token") + backend.count("/auth/v1/oauth/token");
  }
};

TEST_F(AccountTokensTest, RefreshesWithinFortyFiveSecondsOfExpiry) {
  // The limit is inclusive: 46 s left returns the seeded token, 45 s refreshes, and so does a
  // token that ran out 600 s ago.
  const std::pair<std::int64_t, bool> cases[] = {{46, false}, {45, true}, {0, true}, {-600, true}};
  for (const auto& [left, refreshed] : cases) {
    // A client that had already read the previous case's session would answer from memory and
    // never see the newly seeded one.
    client = make_client();
    const Session s = seed(left);
    const std::size_t before = backend.refreshes();
    const std::string got = token();
    EXPECT_EQ(got != s.access_token, refreshed) << left << " s left";
    EXPECT_EQ(backend.refreshes() - before, refreshed ? 1u : 0u) << left << " s left";
    EXPECT_TRUE(backend.access_valid(got));
    if (refreshed) {
      EXPECT_EQ(stored()->access_token, got) << "kept in the keyring";
    }
  }
}

TEST_F(AccountTokensTest, ValidTokenComesFromMemoryAfterOneKeyringRead) {
  const Session s = seed(3600);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(token(), s.access_token);
  EXPECT_EQ(keychain->gets(), 1u);
  EXPECT_EQ(backend.requests().size(), 0u);
}

TEST_F(AccountTokensTest, CallersQueuedBehindARefreshShareIt) {
  // With 10 s left the token is inside the 45 s limit, so the first caller has to refresh.
  seed(10);
  auto gate = std::make_shared<zc_test::Gate>();
  backend.hold("/auth/v1/token", gate);
  auto first = std::async(std::launch::async, [&] { return token(); });
  // The held request must have arrived before the second caller starts, or either of them could be
  // the one that refreshes.
  ASSERT_TRUE(backend.server().wait_for_requests(1, std::chrono::seconds(20)));
  auto second = std::async(std::launch::async, [&] { return token(); });
  // The second caller may be waiting by now or may arrive after the answer. Both ways it must get
  // the first caller's token without a request of its own.
  gate->open();
  const std::string a = first.get(), b = second.get();
  EXPECT_EQ(a, b);
  EXPECT_EQ(backend.refreshes(), 1u);
  EXPECT_EQ(refresh_requests(), 1u);
}

TEST_F(AccountTokensTest, RefusedTokenRefreshesOnlyWhileItIsTheStoredOne) {
  const Session s = seed(3600);
  // The refused token is not the current one, so somebody has already replaced it: the current
  // token is the answer, and no request is made.
  EXPECT_EQ(token("an-older-token"), s.access_token);
  EXPECT_EQ(refresh_requests(), 0u);
  // Now the refused token is the current one, and it is refreshed although 3600 s remain.
  const std::string fresh = token(s.access_token);
  EXPECT_NE(fresh, s.access_token);
  EXPECT_EQ(backend.refreshes(), 1u);
  EXPECT_EQ(token(s.access_token), fresh) << "another caller refreshed meanwhile";
  EXPECT_EQ(backend.refreshes(), 1u);
}

TEST_F(AccountTokensTest, RefusedRefreshSignsOutOtherFailuresKeepTheSession) {
  struct Case {
    int status;
    std::string code;
    bool signed_out;
  };
  // Only 400, 401 and 403 mean that the refresh token itself was refused. Other statuses, a
  // redirect among them, say nothing about the session, so dropping it would sign the user out
  // over a passing failure.
  const Case cases[] = {{400, "sign_in_required", true},
                        {401, "sign_in_required", true},
                        {403, "sign_in_required", true},
                        {402, "account_service_unavailable", false},
                        {404, "account_service_unavailable", false},
                        {429, "account_rate_limited", false},
                        {500, "account_service_unavailable", false},
                        {302, "account_service_unavailable", false}};
  for (const auto& c : cases) {
    client = make_client();
    const Session s = seed(0);
    // The code in the body matches none of the expected ones: the outcome follows from the status
    // alone.
    backend.fail_next("/auth/v1/token", c.status, R"({"code":"whatever"})");
    EXPECT_EQ(code_of_token(), c.code) << c.status;
    EXPECT_EQ(stored().has_value(), !c.signed_out) << c.status;
    if (!c.signed_out) {
      EXPECT_EQ(stored()->access_token, s.access_token) << c.status;
      // The failure was set for one request, so this call reaches the backend's normal answer and
      // shows that the kept refresh token still works.
      const std::string next = token();
      EXPECT_EQ(next, stored()->access_token) << "the next request refreshes again";
      EXPECT_NE(stored()->access_token, s.access_token);
    } else {
      EXPECT_EQ(code_of_token(), "sign_in_required") << "no request without a session";
    }
  }
}

TEST_F(AccountTokensTest, BrowserSessionsRefreshByFormAndKeepTheirClient) {
  const std::string client_id = zc_test::AccountBackend::oauth_client_id();
  const Session browser = seed(0, client_id);
  token();
  auto reqs = backend.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/auth/v1/oauth/token");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // The form names the client beside the refresh token, which is why the client id has to be
  // stored with the session.
  EXPECT_EQ(reqs[0].body, "grant_type=refresh_token&refresh_token=" + browser.refresh_token +
                              "&client_id=" + client_id);
  EXPECT_FALSE(reqs[0].header("Authorization"));
  EXPECT_EQ(reqs[0].header("apikey"), zc_test::AccountBackend::publishable_key());
  // A refresh replaces the stored session. If the client id were lost here, the next refresh would
  // go out as JSON to the other path.
  EXPECT_EQ(stored()->oauth_client, client_id);

  client = make_client();
  // Drops the browser session's request, so that index 0 below is the mailed session's.
  backend.server().clear_requests();
  const Session mailed = seed(0);
  token();
  reqs = backend.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/auth/v1/token?grant_type=refresh_token");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"refresh_token":")" + mailed.refresh_token + "\"}");
  EXPECT_FALSE(stored()->oauth_client);
  // The field is left out of the stored text altogether, not written as null.
  EXPECT_EQ(keychain->peek(service(), "session")->find("oauth_client"), std::string::npos);
}

TEST_F(AccountTokensTest, RefreshedSessionTheKeyringRefusesStaysInMemory) {
  const Session old = seed(0);
  keychain->fail_set(true);
  // The caller gets the new token although saving it failed, since the exchange has already used
  // up the old refresh token.
  const std::string fresh = token();
  EXPECT_NE(fresh, old.access_token);
  EXPECT_EQ(stored()->access_token, old.access_token) << "the keyring kept the old one";
  // Still far from expiry, so this call is answered from memory while the keyring goes on refusing
  // writes.
  clock = clock.load() + 60;
  EXPECT_EQ(token(), fresh) << "no second refresh with the spent refresh token";
  keychain->fail_set(false);
  EXPECT_EQ(token(), fresh);
  EXPECT_EQ(stored()->access_token, fresh) << "saved at the next token request";
  EXPECT_EQ(backend.refreshes(), 1u);
  // A new process finds the live session and can refresh it.
  client = make_client();
  clock = clock.load() + 7200;
  EXPECT_NE(token(), fresh);
  EXPECT_EQ(backend.refreshes(), 2u);
}

TEST_F(AccountTokensTest, ProvidersSpeakTheirServicesMessages) {
  const auto managed = client->managed_service();
  ASSERT_TRUE(managed);
  // Gives the text of the exception, or an empty string when nothing was thrown, so a call that
  // wrongly succeeds fails the comparison.
  auto message = [&](auto op) {
    try {
      rt().block_on(op());
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  // Each call makes the coroutine's lambda as a temporary inside the `block_on` expression. It
  // therefore lives until the coroutine is done, which matters because the coroutine reads its
  // captures.
  auto asr_token = [&] {
    return [&]() -> boost::asio::awaitable<void> { (void)co_await managed->token->token(); };
  };
  auto llm_token = [&] {
    return [&]() -> boost::asio::awaitable<void> { (void)co_await managed->llm_auth->token(); };
  };
  EXPECT_EQ(message(asr_token), "Sign in to use Harkwell cloud transcription");
  EXPECT_EQ(message(llm_token), "Sign in to use Harkwell AI summaries");
  EXPECT_EQ(backend.requests().size(), 0u);

  client = make_client();
  // Made before the session is seeded: the providers look for a session at each call, not when
  // they are created.
  const auto managed2 = client->managed_service();
  const Session s = seed(3600);
  EXPECT_EQ(rt().block_on(managed2->token->token()), s.access_token);
  EXPECT_EQ(rt().block_on(managed2->llm_auth->token()), s.access_token);
  const std::string fresh = rt().block_on(managed2->token->refresh_token(s.access_token));
  EXPECT_NE(fresh, s.access_token);
  // The other provider reports the same refused token and gets the token just fetched, because
  // both share one client.
  EXPECT_EQ(rt().block_on(managed2->llm_auth->refresh_token(s.access_token)), fresh);
  backend.fail_next("/auth/v1/token", 503, "{}");
  clock = clock.load() + 7200;
  try {
    rt().block_on(managed2->llm_auth->token());
    ADD_FAILURE();
  } catch (const std::exception& e) {
    // A 503 keeps the session, so the message speaks of a failed refresh and does not ask the user
    // to sign in.
    EXPECT_STREQ(e.what(), "Could not refresh the Harkwell account session");
  }
}

// Every secret the backend handed out or received stays out of the log file and the reports.
TEST_F(AccountTokensTest, NoSecretReachesTheLogFileOrTheReportPeer) {
  zc_test::TempDir logs{"zc-account-logs"};
  auto sink = std::make_shared<telemetry::LogSink>(telemetry::RotatingFile::open(logs.path()));
  // The most detailed level, so that the search below also covers lines that a normal run leaves
  // out.
  zc_runtime::set_log_levels("trace");
  zc_runtime::add_log_sink(sink);
  zc_test::HttpServer peer;
  peer.on("POST", "/api/42/envelope/", zc_test::Reply::json(200, "{}"));
  peer.start();
  // Set before telemetry starts, so that reports go to the local peer and files stay in the
  // temporary folder.
  env.set("HARKWELL_SENTRY_DSN", "http://0123456789abcdef0123456789abcdef@127.0.0.1:" +
                                     std::to_string(peer.port()) + "/42")
      .set("ZC_DATA_DIR", (logs.path() / "data").string());
  auto guard = telemetry::start("0.1.0");
  telemetry::set_diagnostics_enabled(true);

  seed(0);
  token();
  // Three outcomes follow the successful refresh: a server failure that gets reported, a refusal
  // that signs out, and a new sign-in by mailed code. Each puts different secrets in play.
  backend.fail_next("/auth/v1/token", 500, "{}", "3f2a9c1e-7b4d-4e8a-9c0f-1a2b3c4d5e6f");
  clock = clock.load() + 7200;
  EXPECT_EQ(code_of_token(), "account_service_unavailable");
  backend.fail_next("/auth/v1/token", 401, "{}");
  EXPECT_EQ(code_of_token(), "sign_in_required");
  rt().block_on(account_send_code(client, "mail@example.test"));
  const auto code = backend.mailed_code("mail@example.test");
  ASSERT_TRUE(code);
  rt().block_on(account_verify_code(client, "mail@example.test", *code));
  EXPECT_TRUE(rt().block_on(account_status(client, false)).is_object());
  // Sign-out may return before its request arrives. Waiting for one more request than before keeps
  // that traffic inside the logged period.
  const std::size_t before_logout = backend.requests().size();
  rt().block_on(account_sign_out(client));
  ASSERT_TRUE(backend.server().wait_for_requests(before_logout + 1, std::chrono::seconds(20)));

  // Ends telemetry before the peer's requests are read; the check for `refresh_session` needs the
  // report to have arrived by then.
  guard = telemetry::ReportGuard();
  zc_runtime::remove_log_sink(sink);
  std::ifstream in(logs.path() / "harkwell.log");
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string reports;
  for (const auto& r : peer.requests()) reports += r.body;
  EXPECT_NE(reports.find("refresh_session"), std::string::npos) << "the 500 was reported";
  const auto secrets = backend.secrets();
  // Together with the check for the report, this keeps the loop from passing merely because there
  // was nothing to search for or in.
  EXPECT_GE(secrets.size(), 6u);
  for (const auto& secret : secrets) {
    EXPECT_EQ(log.find(secret), std::string::npos);
    EXPECT_EQ(reports.find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace harkwell_desktop::account
