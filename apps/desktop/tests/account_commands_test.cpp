/*
 * Runs the account commands for status, mailed codes and sign-out against a loopback backend and
 * an in-memory keyring, checking both the error codes they fail with and the requests they send. A
 * typical test seeds a session into the keyring, remakes the client so that the session is read,
 * runs a command to its end, then inspects the backend's request list and the keyring. The request
 * list grows as a test goes on, so the counts and indexes depend on the order of the steps.
 */
#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "harkwell_desktop/account/commands.hpp"

namespace harkwell_desktop::account {
namespace {

// The fixture base is built before the client member, so make_client() already finds the
// environment and keyring in place. The leading colons on ::testing::Test matter: inside this
// namespace a plain testing:: finds harkwell_desktop::testing, not GoogleTest.
struct AccountCommandsTest : ::testing::Test, testing::AccountFixture {
  std::shared_ptr<AccountClient> client = make_client();

  // Turns a failure into a value to compare: an AccountError gives its code and success gives "".
  // Other exceptions pass through and fail the test.
  template <class Op>
  std::string code(Op op) {
    return testing::account_code(rt(), std::move(op));
  }
};

TEST_F(AccountCommandsTest, StatusIsNullSignedOutAndTheRecordSignedIn) {
  EXPECT_TRUE(rt().block_on(account_status(client, true)).is_null());
  EXPECT_EQ(backend.requests().size(), 0u);
  const Session s = seed(3600);
  client = make_client();  // the first one has read the keyring already
  // The token has an hour left, and both values of refresh still ask the service, which makes the
  // two requests counted below.
  for (bool refresh : {true, false}) {
    const auto record = rt().block_on(account_status(client, refresh));
    EXPECT_EQ(record["user"]["email"], "user@example.test");
  }
  const auto reqs = backend.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, zc_test::AccountBackend::managed_path() + "/me");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + s.access_token);
  // The managed service no longer knows the token: signed out as far as it is concerned.
  backend.fail_next(zc_test::AccountBackend::managed_path() + "/me", 401,
                    R"({"code":"sign_in_required"})");
  // A 401 with sign_in_required gives null, while the 503 below is reported as an error because an
  // outage does not mean the user is signed out.
  EXPECT_TRUE(rt().block_on(account_status(client, false)).is_null());
  backend.fail_next(zc_test::AccountBackend::managed_path() + "/me", 503, "{}");
  EXPECT_EQ(
      code([&]() -> boost::asio::awaitable<void> { (void)co_await account_status(client, false); }),
      "account_service_unavailable");
}

TEST_F(AccountCommandsTest, MailedCodeRulesRefuseWithoutARequest) {
  // "@x.test" is 7 bytes, so the local part is 247 and the address exactly 254. One more "a" makes
  // the 255 that is refused.
  const std::string long_local(254 - std::string("@x.test").size(), 'a');
  const std::pair<std::string, std::string> emails[] = {
      {"", "email_invalid"},
      {"   ", "email_invalid"},
      {"no-at-sign.example.test", "email_invalid"},
      {"a" + long_local + "@x.test", "email_invalid"},  // 255 bytes
  };
  for (const auto& [email, expected] : emails)
    EXPECT_EQ(
        code([&]() -> boost::asio::awaitable<void> { co_await account_send_code(client, email); }),
        expected)
        << email.size();
  // Besides wrong lengths and a letter, the list holds six full-width digits, which a check by
  // character class or count alone could let through.
  const std::pair<std::string, std::string> codes[] = {
      {"12345", "invalid_code"},        {"1234567", "invalid_code"}, {"12a456", "invalid_code"},
      {"１２３４５６", "invalid_code"}, {"", "invalid_code"},
  };
  for (const auto& [c, expected] : codes)
    EXPECT_EQ(code([&]() -> boost::asio::awaitable<void> {
                co_await account_verify_code(client, "a@x.test", c);
              }),
              expected)
        << c;
  EXPECT_EQ(backend.requests().size(), 0u);

  // 254 bytes with "@", padded: sent trimmed; then the mailed code signs in.
  const std::string address = long_local + "@x.test";
  ASSERT_EQ(address.size(), 254u);
  rt().block_on(account_send_code(client, "  " + address + "\n"));
  ASSERT_EQ(backend.requests().size(), 1u);
  EXPECT_EQ(backend.requests()[0].body, R"({"create_user":true,"email":")" + address + "\"}");
  const auto mailed = backend.mailed_code(address);
  ASSERT_TRUE(mailed);
  // Picks a well-formed code that is sure to differ from the mailed one, so the refusal comes from
  // the backend and not from the format rule.
  const std::string wrong = *mailed == "000000" ? "000001" : "000000";
  EXPECT_EQ(code([&]() -> boost::asio::awaitable<void> {
              co_await account_verify_code(client, address, wrong);
            }),
            "invalid_code");
  EXPECT_FALSE(stored());
  // Both arguments are padded, and the body below shows them trimmed. The failed attempt before
  // this did not use up the mailed code.
  rt().block_on(account_verify_code(client, " " + address + " ", " " + *mailed + " "));
  EXPECT_EQ(backend.requests().back().body,
            R"({"email":")" + address + R"(","token":")" + *mailed + R"(","type":"email"})");
  ASSERT_TRUE(stored());
  EXPECT_FALSE(stored()->oauth_client);
  EXPECT_EQ(rt().block_on(account_status(client, false))["user"]["email"], address);
}

TEST_F(AccountCommandsTest, SignOutEndsTheLocalSessionFirst) {
  // Nobody signed in: nothing is sent.
  rt().block_on(account_sign_out(client));
  EXPECT_EQ(backend.requests().size(), 0u);

  // Backend up: the logout carries the old token as bearer.
  const Session s = seed(3600);
  client = make_client();
  rt().block_on(account_sign_out(client));
  EXPECT_FALSE(keychain->peek(service(), "session"));
  EXPECT_TRUE(rt().block_on(account_status(client, false)).is_null());
  // The logout may reach the backend after account_sign_out has returned, so the test waits for it
  // before reading the list.
  ASSERT_TRUE(backend.server().wait_for_requests(1, std::chrono::seconds(20)));
  const auto logout = backend.requests().at(0);
  EXPECT_EQ(logout.target, "/auth/v1/logout?scope=local");
  EXPECT_EQ(logout.header("Authorization"), "Bearer " + s.access_token);

  // The keyring refuses: the session stays and nothing is sent.
  seed(3600);
  // The earlier client has already signed out, so a new one is needed to pick up the session
  // seeded again.
  client = make_client();
  keychain->fail_remove(true);
  EXPECT_EQ(code([&]() -> boost::asio::awaitable<void> { co_await account_sign_out(client); }),
            "keychain_unavailable");
  EXPECT_TRUE(keychain->peek(service(), "session"));
  keychain->fail_remove(false);

  // Backend down: still signed out at once.
  backend.server().stop();
  // The same client still holds the session here, because the refused removal above left it signed
  // in.
  rt().block_on(account_sign_out(client));
  EXPECT_FALSE(keychain->peek(service(), "session"));
  EXPECT_TRUE(rt().block_on(account_status(client, false)).is_null());
}

TEST_F(AccountCommandsTest, UnconfiguredClientRefusesEverything) {
  env.unset("HARKWELL_SUPABASE_URL");
  // The client has to be remade after the variable is gone, since the fixture's own was created
  // while it was set.
  client = make_client();
  EXPECT_EQ(code([&]() -> boost::asio::awaitable<void> { co_await account_sign_out(client); }),
            "account_unconfigured");
  EXPECT_EQ(
      code([&]() -> boost::asio::awaitable<void> { (void)co_await account_status(client, false); }),
      "account_unconfigured");
  EXPECT_EQ(
      code([&]() -> boost::asio::awaitable<void> { co_await account_send_code(client, "a@b"); }),
      "account_unconfigured");
  EXPECT_EQ(code([&]() -> boost::asio::awaitable<void> { (void)co_await client->access_token(); }),
            "account_unconfigured");
}

}  // namespace
}  // namespace harkwell_desktop::account
