// The Account panel against the loopback account backend, driven as a user does: the Harkwell
// service's choice asks for a sign-in and leads to the panel; a sign-in that waits for the browser
// is cancelled; both browser ways sign in (the browser is curl following the backend's redirect to
// the loopback callback) and out again; a code by e-mail is refused when mistyped and then signs
// in; and an account service that fails is said with the backend's request id.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "harkwell_desktop/account/client.hpp"
#include "harkwell_desktop/account/session.hpp"
#include "harkwell_desktop/platform/keychain.hpp"
#include "scoped_env.hpp"
#include "window_fixture.hpp"
#include "zc_test/account_backend.hpp"

namespace harkwell_desktop::window_testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Three loopback ports nobody listens on now, for the browser sign-in's callback.
std::array<std::uint16_t, 3> free_callback_ports() {
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::acceptor> held;
  std::array<std::uint16_t, 3> ports{};
  for (auto& p : ports) {
    held.emplace_back(io,
                      boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    p = held.back().local_endpoint().port();
  }
  return ports;
}

class AccountPage : public WindowTest {
 protected:
  AccountPage() {
    // The browser: writes down the address it was given and, once the test lets it, follows it
    // (in the background, as a browser window would).
    std::ofstream(browser_) << "#!/bin/sh\n"
                            << "printf '%s' \"$1\" > '" << opened_.string() << ".tmp' && mv '"
                            << opened_.string() << ".tmp' '" << opened_.string() << "'\n"
                            << "if [ -e '" << follow_.string() << "' ]; then\n"
                            << "  (curl -sS -L --max-time 30 --cacert '"
                            << backend_.ca_file().string() << "' -o '" << callback_page_.string()
                            << "' \"$1\" &)\n"
                            << "fi\nexit 0\n";
    fs::permissions(browser_, fs::perms::owner_all);
    // The client reads its backend from the environment once, when it is made.
    harkwell_desktop::testing::ScopedEnv env;
    env.set("HARKWELL_SUPABASE_URL", backend_.url())
        .set("HARKWELL_SUPABASE_PUBLISHABLE_KEY", zc_test::AccountBackend::publishable_key())
        .set("HARKWELL_OAUTH_CLIENT_ID", zc_test::AccountBackend::oauth_client_id())
        .set("HARKWELL_APPLE_SIGN_IN", "1")
        .unset("HARKWELL_ACCOUNT_CLOUD_ASR");
    account::AccountOptions options;
    options.keychain = keychain_;
    options.ca_file = backend_.ca_file().string();
    options.browser_ports = free_callback_ports();
    options.opener = platform::Opener(browser_.string());
    account_ = account::AccountClient::create(rt_.executor(), std::move(options));
  }

  std::optional<account::Session> stored() const {
    const std::string url = backend_.url();
    auto data =
        keychain_->peek("com.harkwell.desktop.auth." + url.substr(0, url.size() - 1), "session");
    if (!data) return std::nullopt;
    return account::Session::parse(*data);
  }

  static std::string panel(const std::string& selector) {
    return "document.querySelector('#settings-account " + selector + "')";
  }
  static std::string state_is(const std::string& words) {
    return "return String(" + panel("[role=status]") + ".textContent === " + json(words).dump() +
           ");";
  }
  // Clicks the panel's button with this text once it is shown and enabled.
  void click(const std::string& label) {
    ASSERT_TRUE(
        page_until("const b = [...document.querySelectorAll('#settings-account button')]"
                   ".find((x) => x.textContent === " +
                   json(label).dump() +
                   " && x.offsetParent !== null && !x.disabled);"
                   "if (!b) return 'false'; b.click(); return 'true';"))
        << "no button " << label;
  }
  // The address the browser was last given, once it has been given one.
  std::string opened_url() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(opened_)) {
      if (std::chrono::steady_clock::now() > deadline) return "";
      std::this_thread::sleep_for(10ms);
    }
    std::ifstream in(opened_);
    std::string url{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    fs::remove(opened_);
    return url;
  }
  void sign_out() {
    click("Sign out");
    ASSERT_TRUE(page_until(state_is("Signed out"))) << element_text(panel("[role=status]"));
    EXPECT_FALSE(stored().has_value());
  }

  zc_test::AccountBackend backend_;
  std::shared_ptr<platform::MemoryKeychain> keychain_ =
      std::make_shared<platform::MemoryKeychain>();
  fs::path browser_ = dir_.path() / "browser.sh";
  fs::path opened_ = dir_.path() / "opened.txt";
  fs::path follow_ = dir_.path() / "follow";
  fs::path callback_page_ = dir_.path() / "callback.html";
};

TEST_F(AccountPage, BrowserSignInsCancelledCompletedAndSignedOut) {
  start_desktop();
  // The service's choice says what it needs and leads to the panel.
  page("document.querySelector('#nav button[data-view=\"settings\"]').click(); return 'ok';");
  const std::string need = "document.querySelector('#settings-ai .service-need')";
  ASSERT_TRUE(page_until("return String(" + need +
                         ".textContent.startsWith("
                         "'The Harkwell service needs a sign-in.') && !" +
                         need + ".hidden);"))
      << element_text(need);
  if (const char* dir = std::getenv("ZC_WINDOW_SCREENSHOTS")) {
    EXPECT_TRUE(snapshot_page(fs::path(dir) / "settings-service-needs-sign-in.png"));
  }
  page(need + ".querySelector('button').click(); return 'ok';");
  ASSERT_TRUE(page_until("return String(!document.getElementById('settings-account').hidden);"));
  ASSERT_TRUE(page_until(state_is("Signed out"))) << element_text(panel("[role=status]"));

  // Waiting for the browser, the sign-in can be cancelled; it says so beside its buttons.
  click("Sign in with the browser");
  const std::string url = opened_url();
  EXPECT_EQ(url.rfind(backend_.url() + "auth/v1/oauth/authorize?", 0), 0u) << url;
  ASSERT_TRUE(page_until("return String(!" + panel(".waiting") + ".hidden);"));
  if (const char* dir = std::getenv("ZC_WINDOW_SCREENSHOTS")) {
    EXPECT_TRUE(snapshot_page(fs::path(dir) / "settings-account-waiting.png"));
  }
  click("Cancel sign-in");
  const std::string flow_error = panel(".signed-out > .error");
  ASSERT_TRUE(page_until("return String(!" + flow_error + ".hidden);"));
  EXPECT_EQ(element_text(flow_error), "The sign-in was cancelled.");
  EXPECT_EQ(page("return String(" + flow_error + ".previousElementSibling.contains(" +
                 "[...document.querySelectorAll('#settings-account button')]"
                 ".find((b) => b.textContent === 'Sign in with the browser')));"),
            "true");
  EXPECT_EQ(page("return String(" + panel(".waiting") + ".hidden);"), "true");
  EXPECT_EQ(element_text(panel("[role=status]")), "Signed out");
  EXPECT_FALSE(stored().has_value());

  // A browser that follows the address signs in; the account is read anew and shown.
  std::ofstream(follow_) << "";
  click("Sign in with the browser");
  ASSERT_TRUE(page_until(state_is("Signed in as browser@example.test"), 30s))
      << element_text(panel("[role=status]")) << " / " << element_text(flow_error);
  EXPECT_EQ(page("return String(" + flow_error + ".hidden);"), "true");
  ASSERT_TRUE(stored().has_value());
  EXPECT_TRUE(backend_.access_valid(stored()->access_token));
  // The service's choice now names the account.
  show_settings("Transcription and summaries");
  EXPECT_EQ(element_text(need), "Uses your account (browser@example.test). Sign in…");
  EXPECT_EQ(page("return String(" + need + ".querySelector('button').hidden);"), "true");
  show_settings("Account");
  EXPECT_EQ(element_text(panel("[role=status]")), "Signed in as browser@example.test");
  sign_out();

  // The second way through the browser: the device's own account.
  click("Sign in with your device account");
  ASSERT_TRUE(page_until(state_is("Signed in as apple@example.test"), 30s))
      << element_text(panel("[role=status]")) << " / " << element_text(flow_error);
  EXPECT_EQ(opened_url().rfind(backend_.url() + "auth/v1/authorize?provider=apple&", 0), 0u);
  sign_out();
}

TEST_F(AccountPage, CodeByMailRefusedThenSignsInAndAFailingServiceIsSaid) {
  start_desktop();
  show_settings("Account");
  ASSERT_TRUE(page_until(state_is("Signed out"))) << element_text(panel("[role=status]"));
  const std::string email = panel("input[name=account-email]");
  const std::string email_error = panel(".email-sign-in .error");
  const std::string code = panel("input[name=account-code]");
  const std::string code_error = panel(".code-sign-in .error");

  // An address without "@" is refused beside the field, before the backend is asked.
  type_into(email, "ada.example.test");
  click("Send code");
  ASSERT_TRUE(page_until("return String(!" + email_error + ".hidden);"));
  EXPECT_EQ(element_text(email_error), "Enter the e-mail address you sign in with.");
  EXPECT_EQ(page("return String(" + email +
                 ".closest('label').nextElementSibling === " + email_error + ");"),
            "true");
  EXPECT_EQ(page("return " + email + ".getAttribute('aria-invalid');"), "true");
  EXPECT_EQ(backend_.count("/auth/v1/otp"), 0u);

  type_into(email, "ada@example.test");
  click("Send code");
  ASSERT_TRUE(page_until("return String(!" + panel(".code-sign-in") + ".hidden);"));
  EXPECT_EQ(element_text(panel(".email-sign-in .note")),
            "A code was sent to ada@example.test. Enter it below.");
  EXPECT_EQ(page("return String(" + email_error + ".hidden);"), "true");
  const auto mailed = backend_.mailed_code("ada@example.test");
  ASSERT_TRUE(mailed.has_value());

  // Five digits are refused before the backend is asked; a wrong six by the backend. Each try
  // clears the line first, so the refusal shown is that try's.
  const std::string wrong = *mailed == "000000" ? "111111" : "000000";
  for (const std::string& typed : {std::string("12345"), wrong}) {
    SCOPED_TRACE(typed);
    type_into(code, typed);
    click("Sign in with the code");
    ASSERT_TRUE(page_until("return String(!" + code_error + ".hidden);"));
    EXPECT_EQ(element_text(code_error),
              "That code was not accepted. Enter the six digits of the latest e-mail.");
    EXPECT_EQ(page("return String(" + code +
                   ".closest('label').nextElementSibling === " + code_error + ");"),
              "true");
    EXPECT_EQ(element_text(panel("[role=status]")), "Signed out");
  }
  EXPECT_EQ(backend_.count("/auth/v1/verify"), 1u);
  if (const char* dir = std::getenv("ZC_WINDOW_SCREENSHOTS")) {
    EXPECT_TRUE(snapshot_page(fs::path(dir) / "settings-account-code.png"));
  }

  type_into(code, *mailed);
  click("Sign in with the code");
  ASSERT_TRUE(page_until(state_is("Signed in as ada@example.test")))
      << element_text(panel("[role=status]")) << " / " << element_text(code_error);
  EXPECT_EQ(page("return String(" + panel(".code-sign-in") + ".hidden);"), "true");
  ASSERT_TRUE(stored().has_value());

  // The account service fails: the panel says so, with the request id that support asks for,
  // and reads the account again on request.
  show_settings("Language");
  const std::string request = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  backend_.fail_next(zc_test::AccountBackend::managed_path() + "/me", 503, "{}", request);
  show_settings("Account");
  ASSERT_TRUE(page_until(state_is("Account service unavailable")))
      << element_text(panel("[role=status]"));
  EXPECT_EQ(
      element_text(panel("[role=status] + .error")),
      "The account service is unavailable right now. Try again later. (request " + request + ")");
  EXPECT_EQ(page("return String(" + panel(".signed-in") + ".hidden && " + panel(".signed-out") +
                 ".hidden);"),
            "true");
  if (const char* dir = std::getenv("ZC_WINDOW_SCREENSHOTS")) {
    EXPECT_TRUE(snapshot_page(fs::path(dir) / "settings-account-unavailable.png"));
  }
  click("Try again");
  ASSERT_TRUE(page_until(state_is("Signed in as ada@example.test")));
  EXPECT_EQ(page("return String(" + panel("[role=status] + .error") + ".hidden);"), "true");
  sign_out();
}

}  // namespace
}  // namespace harkwell_desktop::window_testing
