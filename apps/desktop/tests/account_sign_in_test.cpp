/*
 * Tests signing in through a browser, both the OAuth way and the Apple way, from opening the
 * address to storing the session. A sign-in blocks on its own thread while the test plays the
 * browser: it reads the address the recorder script wrote down, asks the backend to authorize, and
 * calls the loopback redirect by hand. Two tests instead let curl act as the browser and follow
 * the redirects by itself. The options must be changed before client() is called, and each
 * recorded address must be taken before the next one is awaited. The last tests check the callback
 * page and the PKCE helpers alone.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "account_fixture.hpp"
#include "harkwell_desktop/account/sign_in.hpp"
#include "zc_net/http_client.hpp"
#include "zc_test/temp_dir.hpp"

namespace harkwell_desktop::account {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::tcp;

// A file that does not exist reads as "", which opened_url() relies on when its wait runs out.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Decodes one form-encoded name or value: "a+b%2Fc" becomes "a b/c". A "%" with fewer than two
// characters after it is kept as it is, and two characters such as "zz" make std::stoi throw.
std::string unescape_param(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The keys of a URL's query in order, and their decoded values.
std::vector<std::pair<std::string, std::string>> query_of(const std::string& url) {
  // Order and duplicates are kept, so tests can compare the exact sequence of keys. Text without a
  // "?" gives an empty list, which is why callers put "?" in front of a form body.
  std::vector<std::pair<std::string, std::string>> out;
  const auto q = url.find('?');
  if (q == std::string::npos) return out;
  std::string_view rest(url);
  rest.remove_prefix(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    // Splitting comes before decoding, so an escaped "&" or "=" inside a value, as in a redirect
    // address, does not break the pair apart.
    out.emplace_back(unescape_param(pair.substr(0, eq)), unescape_param(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

// Returns the first value for the key. An absent key and an empty value both give "".
std::string param(const std::string& url, const std::string& key) {
  for (auto& [k, v] : query_of(url))
    if (k == key) return v;
  return "";
}

// Three ports nobody listens on now.
std::array<std::uint16_t, 3> spare_ports() {
  // Port 0 lets the system choose. All three acceptors stay open until the end, so the system
  // cannot hand out the same port twice. They close on return, and io is declared first so that it
  // outlives them.
  boost::asio::io_context io;
  std::vector<tcp::acceptor> held;
  std::array<std::uint16_t, 3> ports{};
  for (auto& p : ports) {
    held.emplace_back(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    p = held.back().local_endpoint().port();
  }
  return ports;
}

// Adds to the account fixture a scripted browser, a separate HTTP client for the test's own
// requests, and options that each test adjusts. The tmp member must stay ahead of the paths, which
// are built from it.
struct SignInTest : ::testing::Test, testing::AccountFixture {
  zc_test::TempDir tmp{"zc-sign-in"};
  fs::path page = tmp / "page.html";
  fs::path opened = tmp / "opened.txt";
  fs::path recorder = tmp / "record-url.sh";
  std::shared_ptr<zc_net::HttpClient> http;
  AccountOptions opts;

  SignInTest() {
    // By default the browser is curl: it trusts the backend's certificate, follows the redirect
    // from the authorization to the loopback callback, and saves the page it ends on, so a sign-in
    // completes without help from the test.
    env.without_desktop_session().set(
        "BROWSER",
        "curl -sS -L --cacert " + backend.ca_file().string() + " -o " + page.string() + " %s");
    zc_net::ClientOptions co;
    co.ca_file = backend.ca_file().string();
    http = zc_net::HttpClient::create(rt().executor(), co);
    opts = options();
    // Spare ports replace the fixed defaults, so a program that happens to hold one of those
    // cannot upset a test.
    opts.browser_ports = spare_ports();
    record_then("exit 0");
  }
  // A browser that only writes down the address it was given, then does `then`.
  void record_then(const std::string& then) {
    // The script writes to a .tmp file and renames it, so opened_url() cannot see the file before
    // the whole address is in it. Printing through '%s' keeps the percent escapes in the address
    // from being read as a format.
    std::ofstream out(recorder);
    out << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened.string() << ".tmp' && mv '"
        << opened.string() << ".tmp' '" << opened.string() << "'\n"
        << then << "\n";
    // Closing flushes the script to disk before a sign-in can run it.
    out.close();
    fs::permissions(recorder, fs::perms::owner_all);
  }
  // Takes effect for clients made afterwards. From then on the browser fetches nothing, and the
  // test must call the redirect itself or let the sign-in end another way.
  void use_recorder() { opts.opener = platform::Opener(recorder.string()); }
  std::shared_ptr<AccountClient> client() { return AccountClient::create(rt().executor(), opts); }

  // The address the recording browser was given, once it has been.
  std::string opened_url() {
    // Polls because the script runs in another process. After 30 seconds it gives up and returns
    // "".
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(opened) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string url = slurp(opened);
    // Removing the file lets the next call wait for a new address instead of reading this one
    // again.
    fs::remove(opened);
    return url;
  }
  zc_net::Response get(const std::string& url, const std::string& method = "GET") {
    zc_net::Request r;
    r.method = method;
    r.url = url;
    return rt().block_on(http->send(r));
  }
  // What the backend's authorization answers: the code in its redirect.
  std::string authorize(const std::string& url) {
    // The client hands back the 302 without following it, so the callback is not called yet and
    // the test decides what to send there.
    const auto r = get(url);
    EXPECT_EQ(r.status, 302);
    return param(r.header("Location").value_or(""), "code");
  }
  // Runs the sign-in on another thread, because block_on would otherwise hold the test until the
  // callback it has yet to send. The result is the error code, or "" on success. A future from
  // std::async waits in its destructor, so a sign-in left unfinished holds up the end of the test.
  std::future<std::string> browser_sign_in(const std::shared_ptr<AccountClient>& c,
                                           l10n::Lang lang = l10n::Lang::En) {
    return std::async(std::launch::async, [this, c, lang] {
      return testing::account_code(rt(), [c, lang]() -> boost::asio::awaitable<void> {
        co_await account_sign_in_with_browser(c, lang);
      });
    });
  }
  // Works as browser_sign_in() does, with the language fixed to English.
  std::future<std::string> apple_sign_in(const std::shared_ptr<AccountClient>& c) {
    return std::async(std::launch::async, [this, c] {
      return testing::account_code(rt(), [c]() -> boost::asio::awaitable<void> {
        co_await account_sign_in_with_apple(c, l10n::Lang::En);
      });
    });
  }
};

TEST_F(SignInTest, ForegroundBrowserCompletesThroughTheRealOpener) {
  auto c = client();
  EXPECT_EQ(browser_sign_in(c, l10n::Lang::Pt).get(), "");
  EXPECT_EQ(slurp(page), callback_page(l10n::Lang::Pt, true));
  const auto session = stored();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->oauth_client, zc_test::AccountBackend::oauth_client_id());
  // The stored token is returned without a further request, as the count of two below confirms:
  // one authorization and one exchange.
  EXPECT_EQ(rt().block_on(c->access_token()), session->access_token);

  const auto reqs = backend.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto query = query_of(reqs[0].target);
  std::vector<std::string> keys;
  for (auto& [k, v] : query) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "state",
                                            "code_challenge", "code_challenge_method", "scope"}));
  const std::string redirect =
      "http://127.0.0.1:" + std::to_string(opts.browser_ports[0]) + "/oauth/callback";
  EXPECT_EQ(param(reqs[0].target, "redirect_uri"), redirect);
  EXPECT_EQ(param(reqs[0].target, "scope"), "openid email profile");
  EXPECT_EQ(param(reqs[0].target, "state").size(), 43u);
  // Looks at the raw text, because param() decodes "+" and "%20" to the same space and could not
  // tell them apart.
  EXPECT_NE(reqs[0].target.find("scope=openid+email+profile"), std::string::npos);
  const auto form = query_of("?" + reqs[1].body);
  keys.clear();
  for (auto& [k, v] : form) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"grant_type", "code", "redirect_uri", "client_id",
                                            "code_verifier"}));
  // The exchange must repeat the redirect address of the authorization exactly, including the port
  // that was chosen.
  EXPECT_EQ(param("?" + reqs[1].body, "redirect_uri"), redirect);
  EXPECT_EQ(param("?" + reqs[1].body, "code_verifier").size(), 43u);
}

TEST_F(SignInTest, TakesTheNextPortAndGivesUpWhenAllAreHeld) {
  ASSERT_EQ(AccountOptions().browser_ports, (std::array<std::uint16_t, 3>{47821, 47822, 47823}));
  // Three ports this test holds, so that no other program's connection decides which is free
  // (the product's fixed ports lie in the range the kernel hands out to connections).
  boost::asio::io_context io;
  const auto loopback = boost::asio::ip::address_v4::loopback();
  std::vector<tcp::acceptor> held;
  // Overwrites each configured port with one held here, so at this point all three are busy.
  for (auto& p : opts.browser_ports) {
    held.emplace_back(io, tcp::endpoint(loopback, 0));
    p = held.back().local_endpoint().port();
  }
  const std::string next =
      "http://127.0.0.1:" + std::to_string(opts.browser_ports[1]) + "/oauth/callback";
  held[1].close();  // the first stays held, the second is free
  EXPECT_EQ(browser_sign_in(client()).get(), "");
  const auto reqs = backend.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(param(reqs[0].target, "redirect_uri"), next);
  EXPECT_EQ(param("?" + reqs[1].body, "redirect_uri"), next);

  // Takes the second port back, which makes all three busy again. The constructor throws if it
  // cannot bind, so this also shows that the finished sign-in has let go of the port.
  held[1] = tcp::acceptor(io, tcp::endpoint(loopback, opts.browser_ports[1]));
  use_recorder();
  auto c = client();
  EXPECT_EQ(browser_sign_in(c).get(), "sign_in_port_busy");
  EXPECT_FALSE(fs::exists(opened)) << "the browser is not opened";
  EXPECT_FALSE(c->cancel_sign_in()) << "nothing left registered";
}

TEST_F(SignInTest, ServesOnlyTheCallbackAndWaitsForTheRightState) {
  use_recorder();
  opts.shutdown_pause = std::chrono::seconds(3);  // room for a late second callback
  auto c = client();
  auto done = browser_sign_in(c);
  const std::string url = opened_url();
  const std::string redirect = param(url, "redirect_uri");
  const std::string state = param(url, "state");
  const std::string base = redirect.substr(0, redirect.find("/oauth/callback"));
  const std::string code = authorize(url);

  // None of the next six requests may end the sign-in: a wrong path, a wrong method, a repeated
  // code, a broken escape, a wrong state and a missing state. The last two get a normal 200 with
  // the failure page.
  EXPECT_EQ(get(base + "/other?code=x&state=" + state).status, 404);
  EXPECT_EQ(get(redirect + "?code=x&state=" + state, "POST").status, 405);
  EXPECT_EQ(get(redirect + "?code=a&code=b&state=" + state).status, 400);
  EXPECT_EQ(get(redirect + "?code=%zz&state=" + state).status, 400);
  const auto wrong = get(redirect + "?code=" + code + "&state=" + state + "x");
  EXPECT_EQ(wrong.status, 200);
  EXPECT_EQ(wrong.body, callback_page(l10n::Lang::En, false));
  EXPECT_EQ(get(redirect + "?code=" + code).body, callback_page(l10n::Lang::En, false))
      << "no state at all";
  // A wait of zero only asks whether the sign-in has finished. A timeout means it is still waiting
  // for a good callback.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  // Unknown parameters may repeat, unlike code, which was refused above when given twice.
  const auto right = get(redirect + "?code=" + code + "&state=" + state + "&extra=1&extra=2");
  EXPECT_EQ(right.status, 200);
  EXPECT_EQ(right.body, callback_page(l10n::Lang::En, true));
  EXPECT_EQ(right.header("Cache-Control"), "no-store");
  EXPECT_EQ(right.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(right.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(right.body.find(code), std::string::npos) << "pages echo nothing";
  // Arrives within the shutdown pause, so the listener still answers. It gets the success page
  // although its code is different, and that code is not exchanged.
  const auto again = get(redirect + "?code=other&state=" + state);
  EXPECT_EQ(again.body, callback_page(l10n::Lang::En, true));
  EXPECT_EQ(done.get(), "");
  EXPECT_EQ(backend.count("/auth/v1/oauth/token"), 1u) << "the second callback changed nothing";
  ASSERT_TRUE(stored());
}

TEST_F(SignInTest, CallbackOutcomesByCodeAndError) {
  use_recorder();
  // The page and the result are separate: a callback can get the success page while the exchange
  // that follows fails.
  struct Case {
    std::string query;  // after the state
    bool success_page;
    std::string code;
    bool exchanged;
  };
  // A code of 2048 bytes is the longest that is exchanged; 2049 is refused without asking the
  // backend. Only access_denied counts as a cancellation. When a code and an error come together
  // the code wins, so the last row reaches the exchange and fails there.
  const Case cases[] = {
      {"&code=" + std::string(2048, 'c'), true, "sign_in_failed", true},
      {"&code=" + std::string(2049, 'c'), false, "sign_in_failed", false},
      {"&code=", false, "sign_in_failed", false},
      {"&error=access_denied", false, "sign_in_cancelled", false},
      {"&error=server_error", false, "sign_in_failed", false},
      {"&code=zz&error=access_denied", true, "sign_in_failed", true},
  };
  for (const auto& c : cases) {
    // Starts the list afresh, so the count below covers this case alone.
    backend.server().clear_requests();
    auto done = browser_sign_in(client());
    const std::string url = opened_url();
    const auto r = get(param(url, "redirect_uri") + "?state=" + param(url, "state") + c.query);
    EXPECT_EQ(r.body, callback_page(l10n::Lang::En, c.success_page)) << c.query.substr(0, 40);
    EXPECT_EQ(done.get(), c.code) << c.query.substr(0, 40);
    EXPECT_EQ(backend.count("/auth/v1/oauth/token"), c.exchanged ? 1u : 0u)
        << c.query.substr(0, 40);
  }
  EXPECT_FALSE(stored());
}

TEST_F(SignInTest, DeniedAuthorizationThroughTheRealOpener) {
  // The backend refuses by redirecting to the callback with an error, so curl still reaches the
  // loopback page and saves the failure text.
  backend.deny_next_authorization();
  EXPECT_EQ(browser_sign_in(client()).get(), "sign_in_cancelled");
  EXPECT_EQ(slurp(page), callback_page(l10n::Lang::En, false));
}

TEST_F(SignInTest, CancelAndNewerSignInsEndTheWaitingOne) {
  use_recorder();
  env.set("HARKWELL_APPLE_SIGN_IN", "1");
  auto c = client();
  auto first = browser_sign_in(c);
  (void)opened_url();
  // Waiting for the address first makes sure the sign-in is under way, so there is something to
  // cancel.
  account_cancel_sign_in(*c);
  EXPECT_EQ(first.get(), "sign_in_cancelled");
  account_cancel_sign_in(*c);  // none waits: nothing happens

  auto browser = browser_sign_in(c);
  (void)opened_url();
  // Both sign-ins share one client, and starting the second ends the first with the same code as a
  // cancellation by the user.
  auto apple = apple_sign_in(c);
  EXPECT_EQ(browser.get(), "sign_in_cancelled");
  (void)opened_url();
  account_cancel_sign_in(*c);
  EXPECT_EQ(apple.get(), "sign_in_cancelled");
  // The recorder does not fetch the address, so none of these sign-ins reached the backend.
  EXPECT_EQ(backend.requests().size(), 0u);
}

TEST_F(SignInTest, AppleSignInOnANoncePathAndItsTimeLimit) {
  use_recorder();
  auto c = client();
  auto done = apple_sign_in(c);
  const std::string url = opened_url();
  const auto query = query_of(url);
  ASSERT_EQ(query.size(), 4u);
  EXPECT_EQ(query[0], (std::pair<std::string, std::string>{"provider", "apple"}));
  EXPECT_EQ(query[3], (std::pair<std::string, std::string>{"code_challenge_method", "s256"}));
  const std::string redirect = param(url, "redirect_to");
  // This way carries its random value in the callback path instead of in a state parameter. The
  // path must therefore match, while the state sent further down can be anything.
  const auto path_at = redirect.find("/auth/callback/");
  ASSERT_NE(path_at, std::string::npos);
  EXPECT_EQ(redirect.size() - path_at - std::string("/auth/callback/").size(), 43u);
  EXPECT_EQ(get(redirect.substr(0, path_at) + "/oauth/callback?code=x").status, 404);
  const std::string code = authorize(url);
  EXPECT_EQ(get(redirect + "?code=" + code + "&state=anything").body,
            callback_page(l10n::Lang::En, true));
  EXPECT_EQ(done.get(), "");
  ASSERT_TRUE(stored());
  // Unlike a session from the OAuth way, this one records no client id.
  EXPECT_FALSE(stored()->oauth_client);
  const auto exchange = backend.requests().back();
  EXPECT_EQ(exchange.target, "/auth/v1/token?grant_type=pkce");
  // rfind with position 0 is a prefix test. It stops before the verifier, which is random.
  EXPECT_EQ(exchange.body.rfind(R"({"auth_code":")" + code + R"(","code_verifier":")", 0), 0u);

  // Nothing visits the callback in these two runs, so the limit of 200 ms ends them. Each way
  // reports its own code.
  opts.apple_limit = std::chrono::milliseconds(200);
  EXPECT_EQ(apple_sign_in(client()).get(), "apple_sign_in_failed");
  opts.browser_limit = std::chrono::milliseconds(200);
  EXPECT_EQ(browser_sign_in(client()).get(), "sign_in_timed_out");
}

TEST_F(SignInTest, BrowserThatFailsToOpenAndUnconfiguredWays) {
  // The script still records the address but exits with 3, so a browser that starts and then fails
  // counts as not opened. The missing program below gives the same code.
  record_then("exit 3");
  use_recorder();
  EXPECT_EQ(browser_sign_in(client()).get(), "browser_open_failed");
  EXPECT_EQ(apple_sign_in(client()).get(), "browser_open_failed");
  opts.opener = platform::Opener((tmp / "no-such-browser").string());
  EXPECT_EQ(browser_sign_in(client()).get(), "browser_open_failed");
  env.set("HARKWELL_APPLE_SIGN_IN", "0").set("HARKWELL_OAUTH_CLIENT_ID", "a.b");
  EXPECT_EQ(apple_sign_in(client()).get(), "apple_sign_in_unconfigured");
  EXPECT_EQ(browser_sign_in(client()).get(), "browser_sign_in_unconfigured");
  // With the service address gone, the general code takes the place of the two specific ones,
  // although both of those settings are still bad.
  env.unset("HARKWELL_SUPABASE_URL");
  EXPECT_EQ(apple_sign_in(client()).get(), "account_unconfigured");
  EXPECT_EQ(browser_sign_in(client()).get(), "account_unconfigured");
}

TEST(SignInPage, EightLanguagesOneLine) {
  const std::tuple<l10n::Lang, std::string, std::string, std::string> pages[] = {
      {l10n::Lang::En, "en", "Sign-in did not complete. Return to Harkwell and try again.",
       "You can close this tab and return to Harkwell."},
      {l10n::Lang::Es, "es", "Vuelve a Harkwell e inténtalo de nuevo.", "volver a Harkwell."},
      {l10n::Lang::De, "de", "Die Anmeldung wurde nicht abgeschlossen.", "zurückkehren."},
      {l10n::Lang::Fr, "fr", "La connexion n’a pas abouti.", "revenir dans Harkwell."},
      {l10n::Lang::Ja, "ja", "サインインが完了しませんでした。", "このタブを閉じて"},
      {l10n::Lang::Ru, "ru", "Вход не завершён.", "Можете закрыть эту вкладку"},
      {l10n::Lang::Zh, "zh-Hans", "登录未完成，请返回 Harkwell 重试。", "您可以关闭此标签页"},
      {l10n::Lang::Pt, "pt-BR", "O login não foi concluído.", "Você pode fechar esta aba"},
  };
  // Checks a telling fragment of each translation; the full markup is compared once, in English,
  // at the end.
  for (const auto& [lang, tag, failure, success] : pages) {
    const std::string bad = callback_page(lang, false), good = callback_page(lang, true);
    EXPECT_NE(bad.find("<html lang=\"" + tag + "\">"), std::string::npos) << tag;
    EXPECT_NE(bad.find(failure), std::string::npos) << tag;
    EXPECT_NE(good.find(success), std::string::npos) << tag;
    EXPECT_EQ(good.find('\n'), std::string::npos);
  }
  // A locale name with a region is accepted and leads to the same page as the language itself.
  EXPECT_EQ(callback_page(l10n::Lang::parse("pt_BR"), true), callback_page(l10n::Lang::Pt, true));
  EXPECT_EQ(callback_page(l10n::Lang::parse(""), true), callback_page(l10n::Lang::En, true));
  EXPECT_EQ(callback_page(l10n::Lang::En, true),
            "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><meta name=\"viewport\" "
            "content=\"width=device-width\"><title>Harkwell</title><body style=\"font:16px "
            "-apple-system,system-ui,sans-serif;margin:3rem auto;max-width:32rem;padding:0 "
            "1rem\"><p>You can close this tab and return to Harkwell.</p></body></html>");
}

TEST(SignInPkce, VerifierStateAndChallengeShape) {
  // The tokens are random, so twenty are drawn to make a stray character likely to show up.
  for (int i = 0; i < 20; ++i) {
    const std::string v = random_token();
    ASSERT_EQ(v.size(), 43u);
    for (char ch : v)
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_') << v;
    // A SHA-256 digest is 32 bytes, or 256 bits. At 6 bits a character that takes 43 characters
    // without padding.
    EXPECT_EQ(code_challenge(v).size(), 43u);
  }
  // As `openssl dgst -sha256 -binary | base64` gives it, in the URL-safe alphabet unpadded.
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K9uhvzs7YgsvYqeQOjLlPtmSjY"),
            "bxyRPDGqd9-EfwYDk_D0ip93unV0sFoy-mc-dGR1968");
}

}  // namespace
}  // namespace harkwell_desktop::account
