#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "account_fixture.hpp"
#include "harkwell_desktop/account/commands.hpp"

// These tests run beside a private keyring (in_private_keyring.sh), each in a process of its own.
namespace harkwell_desktop::account {
namespace {

// What a shell command printed, and whether it succeeded.
std::pair<std::string, bool> shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {"", false};
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int status = ::pclose(p);
  return {out, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

struct SecretServiceTest : ::testing::Test, testing::AccountFixture {
  SecretServiceTest() { keychain.reset(); }
  std::shared_ptr<AccountClient> real_client() {
    auto o = options();
    o.keychain = platform::secret_service_keychain();
    return AccountClient::create(rt().executor(), o);
  }
  std::pair<std::string, bool> lookup() {
    return shell("secret-tool lookup service '" + service() + "' account session");
  }
};

TEST_F(SecretServiceTest, SessionAndProviderKeySurviveANewClient) {
  auto& keyring = *platform::secret_service_keychain();
  EXPECT_EQ(keyring.get("com.harkwell.desktop.test", "missing"), std::nullopt);
  EXPECT_NO_THROW(keyring.remove("com.harkwell.desktop.test", "missing"));

  auto client = real_client();
  rt().block_on(account_send_code(client, "keyring@example.test"));
  rt().block_on(account_verify_code(client, "keyring@example.test",
                                    *backend.mailed_code("keyring@example.test")));
  const std::string token = rt().block_on(client->access_token());
  const auto [stored_json, found] = lookup();
  ASSERT_TRUE(found);
  const auto session = Session::parse(stored_json);
  ASSERT_TRUE(session) << "the keyring holds the session's JSON";
  EXPECT_EQ(session->access_token, token);
  EXPECT_EQ(session->to_json(), stored_json);

  auto again = real_client();
  EXPECT_EQ(rt().block_on(again->access_token()), token);
  EXPECT_EQ(rt().block_on(account_status(again, false))["user"]["email"], "keyring@example.test");

  save_byok_secret("anthropic", "  sk-ant-1  ", keyring);
  EXPECT_EQ(load_byok_secret("anthropic", *platform::secret_service_keychain()), "sk-ant-1");
  EXPECT_EQ(shell("secret-tool lookup service com.harkwell.desktop.byok account anthropic").first,
            "sk-ant-1");
  save_byok_secret("anthropic", " ", keyring);
  EXPECT_EQ(load_byok_secret("anthropic", keyring), std::nullopt);

  rt().block_on(account_sign_out(again));
  EXPECT_FALSE(lookup().second);
}

TEST_F(SecretServiceTest, CorruptItemIsDeletedAndSignsOut) {
  ASSERT_TRUE(shell("printf '{\"access_token\":\"a\"}' | secret-tool store --label=x service '" +
                    service() + "' account session")
                  .second);
  auto client = real_client();
  EXPECT_TRUE(rt().block_on(account_status(client, false)).is_null());
  EXPECT_FALSE(lookup().second) << "the corrupt item is gone";
}

// Run again in a child process whose bus address leads nowhere: the keyring cannot be reached.
TEST_F(SecretServiceTest, NoDaemonIsAnError) {
  if (std::getenv("ZC_KEYRING_UNREACHABLE") != nullptr) {
    auto client = real_client();
    EXPECT_EQ(
        testing::account_code(
            rt(), [&]() -> boost::asio::awaitable<void> { (void)co_await client->access_token(); }),
        "keychain_unavailable");
    EXPECT_EQ(
        testing::account_code(
            rt(), [&]() -> boost::asio::awaitable<void> { co_await account_sign_out(client); }),
        "keychain_unavailable");
    EXPECT_EQ(load_byok_secret("x", *platform::secret_service_keychain()), std::nullopt);
    EXPECT_THROW(save_byok_secret("x", "y", *platform::secret_service_keychain()),
                 platform::KeychainError);
    return;
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const int rc = std::system(
      ("ZC_KEYRING_UNREACHABLE=1 DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus '" + self +
       "' --gtest_filter=SecretServiceTest.NoDaemonIsAnError >/dev/null 2>&1")
          .c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0);
}

}  // namespace
}  // namespace harkwell_desktop::account
