/*
 * Tests the account code from its settings to its stored secrets: which environment values make a
 * configuration, how service replies become tokens or errors, and how sessions, waiting sign-ins
 * and BYOK keys are kept. The configuration tests change variables through ScopedEnv and load
 * again after each change. The decoding test sends its error reports to a local server and
 * compares them with the rows that should cause one. The session tests share one client and one
 * keychain that can be told to fail, and compare error codes as text, where an empty string means
 * that nothing was thrown.
 */
#include <gtest/gtest.h>

#include <set>

#include "account_fixture.hpp"
#include "harkwell_desktop/account/commands.hpp"
#include "harkwell_desktop/telemetry/diagnostics.hpp"
#include "harkwell_desktop/telemetry/reports.hpp"
#include "zc_engine/adapters.hpp"
#include "zc_test/http_server.hpp"
#include "zc_test/temp_dir.hpp"

namespace harkwell_desktop::account {
namespace {

using testing::ScopedEnv;

// An origin is accepted with or without a final slash. Another scheme, a path, a query (even an
// empty one), a fragment or user details leave the account unconfigured. The host is put in lower
// case; port 8443 is kept, while 443 is dropped as the default for https.
TEST(AccountConfig, AcceptsOnlyAPlainHttpsRoot) {
  struct Case {
    std::string url;
    std::optional<std::string> origin;  // none: unconfigured
  };
  const Case cases[] = {
      {"https://auth.example.test", "https://auth.example.test"},
      {"https://auth.example.test/", "https://auth.example.test"},
      {"https://Auth.Example.test:8443/", "https://auth.example.test:8443"},
      {"https://auth.example.test:443", "https://auth.example.test"},
      {"http://auth.example.test/", std::nullopt},
      {"https://auth.example.test/api", std::nullopt},
      {"https://auth.example.test/?x=1", std::nullopt},
      {"https://auth.example.test/?", std::nullopt},
      {"https://auth.example.test/#top", std::nullopt},
      {"https://user@auth.example.test/", std::nullopt},
      {"https://user:pw@auth.example.test/", std::nullopt},
      {"not a url", std::nullopt},
      {"   ", std::nullopt},
  };
  ScopedEnv env;
  // The key stays valid through the loop, so the address alone decides each row.
  env.set("HARKWELL_SUPABASE_PUBLISHABLE_KEY", "sb_publishable_x");
  for (const auto& c : cases) {
    env.set("HARKWELL_SUPABASE_URL", c.url);
    const auto config = Config::load();
    // Stops the test on a mismatch, so that the origin read below is known to be there.
    ASSERT_EQ(config.has_value(), c.origin.has_value()) << c.url;
    if (!config) continue;
    // The address ends in a slash but the keychain name uses the bare origin, so both spellings of
    // one origin reach the same stored session.
    EXPECT_EQ(config->url, *c.origin + "/") << c.url;
    EXPECT_EQ(config->keychain_service, "com.harkwell.desktop.auth." + *c.origin) << c.url;
  }
  // Now the address is good and the key is two spaces, which counts as no key.
  env.set("HARKWELL_SUPABASE_URL", "https://auth.example.test")
      .set("HARKWELL_SUPABASE_PUBLISHABLE_KEY", "  ");
  EXPECT_FALSE(Config::load()) << "a blank key";
  env.unset("HARKWELL_SUPABASE_URL").unset("HARKWELL_SUPABASE_PUBLISHABLE_KEY");
  EXPECT_FALSE(Config::load()) << "the built-in defaults are empty in this build";
}

// The two settings differ in strictness. The Apple switch is on for exactly "1", with no trimming,
// so " 1" is off. The client id is trimmed and may then hold up to 128 characters; a dot or an
// inner space voids it. A bad value turns off its own feature and the configuration still loads.
TEST(AccountConfig, AppleSwitchAndOAuthClientRules) {
  ScopedEnv env;
  env.set("HARKWELL_SUPABASE_URL", "https://auth.example.test")
      .set("HARKWELL_SUPABASE_PUBLISHABLE_KEY", "sb_publishable_x");
  const std::pair<std::string, bool> apple[] = {
      {"1", true}, {"true", false}, {" 1", false}, {"0", false}, {"11", false}};
  for (const auto& [value, on] : apple) {
    env.set("HARKWELL_APPLE_SIGN_IN", value);
    EXPECT_EQ(Config::load()->apple_sign_in, on) << '"' << value << '"';
  }
  // The pair of long rows marks the limit: 128 characters pass and 129 do not.
  const std::pair<std::string, std::optional<std::string>> ids[] = {
      {"  client_id-1  ", "client_id-1"},    {std::string(128, 'a'), std::string(128, 'a')},
      {std::string(129, 'a'), std::nullopt}, {"client.id", std::nullopt},
      {"client id", std::nullopt},           {"   ", std::nullopt},
  };
  for (const auto& [value, id] : ids) {
    env.set("HARKWELL_OAUTH_CLIENT_ID", value);
    EXPECT_EQ(Config::load()->oauth_client_id, id) << '"' << value << '"';
  }
}

TEST(AccountConfig, ConfigurationViewAndManagedService) {
  // Declared ahead of the clients, so that the executor they are given outlives them.
  testing::TestRuntime runtime;
  ScopedEnv env;
  // Makes a new client on each call, so the view reflects the variables as they stand then. The
  // in-memory keychain keeps the test away from the user's own.
  auto view = [&] {
    AccountOptions o;
    o.keychain = std::make_shared<platform::MemoryKeychain>();
    return account_configuration(*AccountClient::create(runtime.rt.executor(), o)).dump();
  };
  env.unset("HARKWELL_SUPABASE_URL")
      .unset("HARKWELL_OAUTH_CLIENT_ID")
      .unset("HARKWELL_APPLE_SIGN_IN");
  EXPECT_EQ(view(), R"({"appleSignIn":false,"browserSignIn":false,"enabled":false})");
  env.set("HARKWELL_SUPABASE_URL", "https://auth.example.test")
      .set("HARKWELL_SUPABASE_PUBLISHABLE_KEY", "sb_publishable_x");
  EXPECT_EQ(view(), R"({"appleSignIn":false,"browserSignIn":false,"enabled":true})");
  // Browser sign-in depends on a valid client id and Apple sign-in on its switch, each on top of
  // an enabled account.
  env.set("HARKWELL_OAUTH_CLIENT_ID", "abc").set("HARKWELL_APPLE_SIGN_IN", "1");
  EXPECT_EQ(view(), R"({"appleSignIn":true,"browserSignIn":true,"enabled":true})");

  AccountOptions o;
  o.keychain = std::make_shared<platform::MemoryKeychain>();
  auto client = AccountClient::create(runtime.rt.executor(), o);
  // Exactly "0" turns the managed service off; unset, "00", " 0" and "false" leave it on.
  const std::pair<std::optional<std::string>, bool> switches[] = {
      {std::nullopt, true}, {"0", false}, {"00", true}, {" 0", true}, {"false", true}};
  // One client serves all the rows, so this also shows that the switch is read when
  // managed_service is called and not when the client is made.
  for (const auto& [value, on] : switches) {
    if (value)
      env.set("HARKWELL_ACCOUNT_CLOUD_ASR", *value);
    else
      env.unset("HARKWELL_ACCOUNT_CLOUD_ASR");
    const auto record = client->managed_service();
    ASSERT_EQ(record.has_value(), on) << value.value_or("(unset)");
    if (!record) continue;
    EXPECT_EQ(record->service_url, "https://auth.example.test/functions/v1/harkwell");
    EXPECT_TRUE(record->token && record->llm_auth);
  }
  // Without an address there is no service even though the switch is back to its default.
  env.unset("HARKWELL_ACCOUNT_CLOUD_ASR").unset("HARKWELL_SUPABASE_URL");
  EXPECT_FALSE(AccountClient::create(runtime.rt.executor(), o)->managed_service());
}

// Each row's report, if any, is tagged with the row's own operation.
TEST(AccountDecode, StatusBodyCodeAndRequestIdChooseTheError) {
  // Stands in for the report service. The 42 in its path is the project number at the end of the
  // DSN set below.
  zc_test::HttpServer peer;
  peer.on("POST", "/api/42/envelope/", zc_test::Reply::json(200, "{}"));
  peer.start();
  zc_test::TempDir data{"zc-decode"};
  ScopedEnv env;
  env.set("HARKWELL_SENTRY_DSN", "http://0123456789abcdef0123456789abcdef@127.0.0.1:" +
                                     std::to_string(peer.port()) + "/42")
      .set("ZC_DATA_DIR", data.path().string());
  auto guard = telemetry::start("0.1.0");
  telemetry::set_diagnostics_enabled(true);

  // Mixed case on purpose: the id must come back exactly as it was sent.
  const std::string uuid = "3f2a9c1e-7b4d-4e8a-9c0f-1a2b3c4d5e6F";
  // `header` is the x-request-id sent and `id` the one the error must carry. An id is kept if it
  // has 36 characters, each a hex digit or a hyphen: 36 hyphens pass, while 35 characters or a
  // leading "g" give none. `report` says whether the row must reach the report server.
  struct Row {
    int status;
    std::string body;
    std::optional<std::string> header;
    std::string code;
    std::optional<std::string> id;
    bool report;
  };
  // The body's sign_in_required counts with status 401 alone; with 403 the caller's fallback code
  // is used and with 500 the service is unavailable. 429 has a code of its own. The 1xx, 3xx and
  // 5xx rows mean an unavailable service and are the ones reported. A 200 whose body is empty, has
  // trailing text, lacks a token or has a fractional lifetime is an invalid response, and its
  // error carries no request id even when the header had one.
  const Row rows[] = {
      {401, R"({"code":"sign_in_required"})", uuid, "sign_in_required", uuid, false},
      {401, R"({"code":"other"})", uuid, "fallback_code", uuid, false},
      {401, "not json", std::nullopt, "fallback_code", std::nullopt, false},
      {403, R"({"code":"sign_in_required"})", std::nullopt, "fallback_code", std::nullopt, false},
      {400, "{}", uuid.substr(1), "fallback_code", std::nullopt, false},
      {404, "{}", "g" + uuid.substr(1), "fallback_code", std::nullopt, false},
      {429, "{}", std::string(36, '-'), "account_rate_limited", std::string(36, '-'), false},
      {301, "", uuid, "account_service_unavailable", uuid, true},
      {302, "", std::nullopt, "account_service_unavailable", std::nullopt, true},
      {503, "{}", uuid, "account_service_unavailable", uuid, true},
      {500, R"({"code":"sign_in_required"})", std::nullopt, "account_service_unavailable",
       std::nullopt, true},
      {101, "", std::nullopt, "account_service_unavailable", std::nullopt, true},
      {200, "", uuid, "account_invalid_response", std::nullopt, false},
      {200, R"({"access_token":"a","refresh_token":"r"} x)", uuid, "account_invalid_response",
       std::nullopt, false},
      {200, R"({"access_token":"a"})", std::nullopt, "account_invalid_response", std::nullopt,
       false},
      {200, R"({"access_token":"a","refresh_token":"r","expires_in":1.5})", std::nullopt,
       "account_invalid_response", std::nullopt, false},
  };
  std::set<std::string> expected_reports;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    zc_net::Response response;
    response.status = row.status;
    response.body = row.body;
    if (row.header) response.headers.add("x-request-id", *row.header);
    // The row number in the operation name ties a report back to its row; rows 7 to 11 are
    // expected here.
    const std::string operation = "decode_row_" + std::to_string(i);
    if (row.report) expected_reports.insert(operation);
    try {
      (void)decode<TokenResponse>(response, operation, "fallback_code");
      ADD_FAILURE() << "row " << i << " succeeded";
    } catch (const AccountError& e) {
      EXPECT_EQ(e.code(), row.code) << "row " << i;
      EXPECT_EQ(e.request_id(), row.id) << "row " << i;
      // An ordered object, because the text is compared: "code" comes first, and "requestId" is
      // null when absent, not left out.
      nlohmann::ordered_json j;
      j["code"] = row.code;
      j["requestId"] = row.id ? nlohmann::ordered_json(*row.id) : nullptr;
      EXPECT_EQ(e.to_json().dump(), j.dump());
    }
  }
  // The accepting case: 201 is a success like 200, a negative expiry passes, unknown fields are
  // ignored and a missing lifetime stays empty.
  zc_net::Response ok;
  ok.status = 201;
  ok.body = R"({"access_token":"a","refresh_token":"r","expires_at":-5,"extra":[1]})";
  const auto token = decode<TokenResponse>(ok, "decode_ok", "fallback_code");
  EXPECT_EQ(token.expires_at, -5);
  EXPECT_FALSE(token.expires_in);

  guard = telemetry::ReportGuard();  // waits for the reports in flight
  std::set<std::string> reported;
  for (const auto& r : peer.requests()) {
    const auto pos = r.body.find("decode_row_");
    // Cuts from the tag up to the closing quote, so row 10 is not taken for row 1. The set folds
    // repeated mentions into one.
    if (pos != std::string::npos) reported.insert(r.body.substr(pos, r.body.find('"', pos) - pos));
    // Applies to each request received, so a report with another code fails the test even if it
    // names no row.
    EXPECT_EQ(r.body.find("account_service_unavailable") == std::string::npos, false);
  }
  EXPECT_EQ(reported, expected_reports);
}

// The client and the fixture's keychain live for one test, so what one step stores or loads is
// there for the next.
struct AccountSessionTest : ::testing::Test, testing::AccountFixture {
  std::shared_ptr<AccountClient> client = make_client();

  // Runs `fn` on the stored session while holding the session lock and returns the code of the
  // account error it throws, or "" if none. The lock is released between calls, but the session
  // stays in the client, which lets a later call inspect what an earlier one left.
  template <class Fn>
  std::string with_slot(Fn fn) {
    return testing::account_code(rt(), [&]() -> boost::asio::awaitable<void> {
      auto slot = co_await client->lock_session();
      fn(*slot);
    });
  }
};

// A failed keychain read must not count as loaded, or the session would seem absent until a
// restart. After a good read the second load_session is answered from memory, which the count of
// reads proves.
TEST_F(AccountSessionTest, LoadsOnceAndDeletesACorruptItem) {
  keychain->fail_get(true);
  EXPECT_EQ(with_slot([&](StoredSession& s) { client->load_session(s); }), "keychain_unavailable");
  EXPECT_EQ(with_slot([&](StoredSession& s) { EXPECT_FALSE(s.loaded); }), "");
  keychain->fail_get(false);
  const auto seeded = seed(3600, "client-1");
  EXPECT_EQ(with_slot([&](StoredSession& s) {
              client->load_session(s);
              ASSERT_TRUE(s.session);
              EXPECT_EQ(s.session->to_json(), seeded.to_json());
              client->load_session(s);
            }),
            "");
  EXPECT_EQ(keychain->gets(), 2u) << "one failed read, then one read for the process";

  // Incomplete, non-JSON, cut-off, trailing text and an expiry given as a string: each counts as
  // no session. The item is deleted without an error, and the slot is marked as loaded.
  for (const std::string corrupt :
       {"{}", "not json", R"({"access_token":"a","refresh_token":)",
        R"({"access_token":"a","refresh_token":"r","expires_at":1} 1)",
        R"({"access_token":"a","refresh_token":"r","expires_at":"1"})"}) {
    // A new client for each text, as the shared one has already loaded its session and would not
    // read again.
    auto fresh = make_client();
    keychain->put(service(), "session", corrupt);
    EXPECT_EQ(testing::account_code(rt(),
                                    [&]() -> boost::asio::awaitable<void> {
                                      auto slot = co_await fresh->lock_session();
                                      fresh->load_session(*slot);
                                      EXPECT_FALSE(slot->session) << corrupt;
                                      EXPECT_TRUE(slot->loaded);
                                    }),
              "");
    EXPECT_FALSE(keychain->peek(service(), "session")) << corrupt;
  }
}

// The keychain is changed before the copy in memory, so a keychain failure leaves both as they
// were.
TEST_F(AccountSessionTest, SavesAndClearsKeyringFirst) {
  // Fixes the time from which relative lifetimes are counted.
  clock = 1'000'000;
  struct Case {
    TokenResponse token;
    std::optional<std::string> oauth;
    std::string code;
    std::string stored;
  };
  // An absolute expiry wins over a lifetime: 5000 is stored although 60 is given too. With the
  // lifetime alone it is 1000000 + 60 = 1000060, and with neither it is the present time. An empty
  // access or refresh token is refused.
  const Case cases[] = {
      {{"a1", "r1", 5000, 60},
       std::nullopt,
       "",
       R"({"access_token":"a1","refresh_token":"r1","expires_at":5000})"},
      {{"a2", "r2", std::nullopt, 60},
       "client-1",
       "",
       R"({"access_token":"a2","refresh_token":"r2","expires_at":1000060,"oauth_client":"client-1"})"},
      {{"a3", "r3", std::nullopt, std::nullopt},
       std::nullopt,
       "",
       R"({"access_token":"a3","refresh_token":"r3","expires_at":1000000})"},
      {{"a4", "", 1, 1},
       std::nullopt,
       "account_invalid_response",
       R"({"access_token":"a3","refresh_token":"r3","expires_at":1000000})"},
      {{"", "r5", 1, 1},
       std::nullopt,
       "account_invalid_response",
       R"({"access_token":"a3","refresh_token":"r3","expires_at":1000000})"},
  };
  // The rows build on each other: the last two are refused and must leave the third row's session
  // in the keychain.
  for (const auto& c : cases) {
    EXPECT_EQ(with_slot([&](StoredSession& s) { client->save_session(s, c.token, c.oauth); }),
              c.code);
    EXPECT_EQ(keychain->peek(service(), "session"), c.stored);
  }
  keychain->fail_set(true);
  EXPECT_EQ(with_slot([&](StoredSession& s) {
              client->save_session(s, {"a6", "r6", 1, 1}, std::nullopt);
            }),
            "keychain_unavailable");
  // The write failed, so memory must still hold the third row's token and not "a6".
  EXPECT_EQ(with_slot([&](StoredSession& s) { EXPECT_EQ(s.session->access_token, "a3"); }), "");
  keychain->fail_remove(true);
  EXPECT_EQ(with_slot([&](StoredSession& s) { client->clear_session(s); }), "keychain_unavailable");
  // The removal failed, so the session stays in memory as well.
  EXPECT_EQ(with_slot([&](StoredSession& s) { EXPECT_TRUE(s.session); }), "");
  keychain->fail_remove(false);
  EXPECT_EQ(with_slot([&](StoredSession& s) {
              client->clear_session(s);
              EXPECT_FALSE(s.session);
              client->clear_session(s);  // a missing item is no error
            }),
            "");
  EXPECT_FALSE(keychain->peek(service(), "session"));
}

// begin_sign_in hands out an id and a receiver that fires on cancellation. A new sign-in cancels
// the one before it.
TEST_F(AccountSessionTest, OneSignInWaitsAtATime) {
  auto [first, first_cancel] = client->begin_sign_in();
  EXPECT_FALSE(first_cancel.try_receive());
  auto [second, second_cancel] = client->begin_sign_in();
  EXPECT_TRUE(first_cancel.try_receive()) << "the older sign-in is cancelled";
  // The older sign-in ends late, with an id that is no longer the current one; this must not drop
  // the newer registration.
  client->end_sign_in(first);
  EXPECT_FALSE(second_cancel.try_receive()) << "the newer one stays registered";
  EXPECT_TRUE(client->cancel_sign_in());
  EXPECT_TRUE(second_cancel.try_receive());
  EXPECT_FALSE(client->cancel_sign_in()) << "nothing waits any more";
  // Ending a sign-in that was already cancelled does no harm.
  client->end_sign_in(second);
}

// Keys are trimmed both on saving and on loading. Loading treats whatever it cannot use as no key,
// while saving lets a keychain failure through, so that the user is not left believing that the
// key was stored.
TEST(AccountByok, TrimsAndDeletesBlankKeys) {
  platform::MemoryKeychain keychain;
  save_byok_secret("openai", "  sk-1 \n", keychain);
  EXPECT_EQ(keychain.peek("com.harkwell.desktop.byok", "openai"), "sk-1");
  EXPECT_EQ(load_byok_secret("openai", keychain), "sk-1");
  // Put in directly, past the trimming in save_byok_secret, to test the trimming on loading.
  keychain.put("com.harkwell.desktop.byok", "spaced", "  sk-2  ");
  EXPECT_EQ(load_byok_secret("spaced", keychain), "sk-2");
  keychain.put("com.harkwell.desktop.byok", "blank", "   ");
  EXPECT_EQ(load_byok_secret("blank", keychain), std::nullopt);
  // These bytes are not valid UTF-8, so the item reads as no key.
  keychain.put("com.harkwell.desktop.byok", "binary", "\xff\xfe");
  EXPECT_EQ(load_byok_secret("binary", keychain), std::nullopt);
  // Saving a blank key is the way to delete one.
  save_byok_secret("openai", "   ", keychain);
  EXPECT_FALSE(keychain.peek("com.harkwell.desktop.byok", "openai"));
  EXPECT_EQ(load_byok_secret("missing", keychain), std::nullopt);
  // A failing read looks the same as a missing key.
  keychain.fail_get(true);
  EXPECT_EQ(load_byok_secret("spaced", keychain), std::nullopt);
  keychain.fail_set(true);
  EXPECT_THROW(save_byok_secret("openai", "sk-3", keychain), platform::KeychainError);
}

}  // namespace
}  // namespace harkwell_desktop::account
