/*
 * Checks how diagnostic reports are addressed, scrubbed of personal data and delivered. The first
 * tests call the address parser, the path scrubber and the before-send filter directly.
 * ReportsTest points the real reporting at a loopback HTTP server, and events() unpacks what
 * arrived there so that a test can compare it with what it reported. Tests that turn diagnostics
 * off turn them on again before they end, because DIAGNOSTICS_ENABLED outlives a single test.
 */
#include <gtest/gtest.h>

#include "harkwell_desktop/telemetry/diagnostics.hpp"
#include "harkwell_desktop/telemetry/reports.hpp"
#include "harkwell_desktop/telemetry/scrub.hpp"
#include "scoped_env.hpp"
#include "zc_test/http_server.hpp"
#include "zc_test/log_capture.hpp"
#include "zc_test/temp_dir.hpp"

namespace harkwell_desktop::telemetry {
namespace {

using nlohmann::json;

// 32 hex digits in both cases, so the accepted address also shows that capitals are allowed in a
// key.
constexpr char kKey[] = "0123456789abcdef0123456789ABCDEF";

TEST(Dsn, ParsesOnlyTheServicesForm) {
  const auto good = Dsn::parse(std::string("https://") + kKey + "@reports.example:8443/42");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->envelope_url(), "https://reports.example:8443/api/42/envelope/");
  EXPECT_NE(good->auth_header("harkwell-desktop@0.1.3").find(std::string("sentry_key=") + kKey),
            std::string::npos);
  // Entries built from kKey carry a valid key, so their refusal has to come from another part of
  // the address.
  const std::string bad[] = {
      "",
      "not a dsn",
      std::string("ftp://") + kKey + "@h/1",
      "https://0123456789abcdef@h/1",                  // short key
      "https://0123456789abcdef0123456789abcdeg@h/1",  // not hex
      std::string("https://") + kKey + "@/1",          // no host
      std::string("https://") + kKey + "@h/",          // no project
      std::string("https://") + kKey + "@h/1a",        // project not a number
      std::string("https://") + kKey + "@h/path/1",    // a path before the project
      std::string("https://") + kKey + "@h:port/1",    // port not a number
      std::string("https://") + kKey + ":secret@h/1",  // anything else: off
  };
  for (const auto& text : bad) EXPECT_FALSE(Dsn::parse(text)) << text;
}

TEST(ScrubPii, TakesUserNamesOutOfPaths) {
  testing::ScopedEnv env;
  // The home directory cases below depend on this value, which lies outside /home and /Users so
  // that those rules cannot match it.
  env.set("HOME", "/var/lib/carol");
  // A name after /Users/ runs to the next slash, spaces included, which is why "failed badly"
  // disappears with it; an empty name is replaced too. The match is case-sensitive. HOME counts
  // only as a whole path prefix, so carolyn and /srv/var/lib/carol stay. The last two cases set
  // the limit at 512 characters, not bytes: each accented letter takes two bytes in UTF-8, and 512
  // of them survive.
  const std::pair<std::string, std::string> cases[] = {
      {"/Users/u1/Documents/a.txt", "/Users/[user]/Documents/a.txt"},
      {"open /Users/u1 failed badly", "open /Users/[user]"},
      {"/Users//x", "/Users/[user]/x"},
      {"/Users/a/Users/b/c", "/Users/[user]/Users/[user]/c"},
      {"/users/u1/", "/users/u1/"},
      {"/home/alice/Recordings/x.flac", "/home/[user]/Recordings/x.flac"},
      {"in /home/bob", "in /home/[user]"},
      {"/var/lib/carol/.config/x", "[home]/.config/x"},
      {"'/var/lib/carol'", "'[home]'"},
      {"/var/lib/carolyn/x", "/var/lib/carolyn/x"},
      {"/srv/var/lib/carol/x", "/srv/var/lib/carol/x"},
      {std::string(600, 'a'), std::string(512, 'a')},
      {[] {
         std::string s;
         for (int i = 0; i < 600; ++i) s += "\u00e9";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 512; ++i) s += "\u00e9";
         return s;
       }()},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(scrub_pii(in), out) << in.substr(0, 40);
  // The cut comes after the scrub: a name beyond 512 characters never shows half.
  EXPECT_EQ(scrub_pii(std::string(500, 'a') + "/home/averyveryverylongname/x"),
            std::string(500, 'a') + "/home/[user]");
}

TEST(BeforeSend, StripsPersonalDataAndScrubsPaths) {
  DIAGNOSTICS_ENABLED.store(true);
  // json::array is spelled out because a braced list of string-first pairs would otherwise turn
  // into an object.
  const json report = {
      {"message", {{"formatted", "failed at /Users/dave/x"}}},
      {"user", {{"id", "u"}}},
      {"request", {{"url", "https://x"}}},
      {"breadcrumbs", json::array({{{"message", "clicked"}}})},
      {"extra", {{"k", "v"}}},
      {"tags", {{"operation", "desktop_ui"}}},
      {"exception",
       {{"values",
         json::array({{{"type", "E"},
                       {"value", "open /home/erin/a"},
                       {"stacktrace",
                        {{"frames", json::array({{{"filename", "/home/erin/src/a.cpp"},
                                                  {"abs_path", "/Users/erin/src/a.cpp"},
                                                  {"function", "f"},
                                                  {"vars", {{"token", "secret"}}}}})}}}}})}}},
  };
  const auto sent = before_send(report);
  ASSERT_TRUE(sent);
  for (const char* gone : {"user", "request", "breadcrumbs", "extra"})
    EXPECT_FALSE(sent->contains(gone)) << gone;
  EXPECT_EQ((*sent)["message"]["formatted"], "failed at /Users/[user]/x");
  EXPECT_EQ((*sent)["tags"]["operation"], "desktop_ui");
  const auto& exception = (*sent)["exception"]["values"][0];
  EXPECT_EQ(exception["value"], "open /home/[user]/a");
  // A stack frame is filtered field by field: both paths are scrubbed, the function name stays and
  // the local variables go.
  const auto& frame = exception["stacktrace"]["frames"][0];
  EXPECT_EQ(frame["filename"], "/home/[user]/src/a.cpp");
  EXPECT_EQ(frame["abs_path"], "/Users/[user]/src/a.cpp");
  EXPECT_EQ(frame["function"], "f");
  EXPECT_FALSE(frame.contains("vars"));

  // The same report that passed above now has to give an empty result, so the flag alone makes the
  // difference.
  DIAGNOSTICS_ENABLED.store(false);
  EXPECT_FALSE(before_send(report)) << "nothing while diagnostics are off";
  DIAGNOSTICS_ENABLED.store(true);
}

// Reports through the process's crash reporting, at a loopback service.
struct ReportsTest : ::testing::Test {
  // Members are destroyed in reverse order, so the environment is restored before the data
  // directory and the server go away.
  zc_test::HttpServer server;
  zc_test::TempDir data{"zc-reports"};
  testing::ScopedEnv env;

  void SetUp() override {
    server.on("POST", "/api/42/envelope/", zc_test::Reply::json(200, "{}"));
    // The server starts before the address is built, because the address contains its port. Tests
    // call start() only after this setup, so the variables are in place by then.
    server.start();
    env.set("HARKWELL_SENTRY_DSN",
            "http://" + std::string(kKey) + "@127.0.0.1:" + std::to_string(server.port()) + "/42")
        .set("HARKWELL_SENTRY_ENVIRONMENT", "test")
        .set("ZC_DATA_DIR", data.path().string());
  }
  // The event of each envelope received, in arrival order.
  std::vector<json> events() const {
    std::vector<json> out;
    for (const auto& r : server.requests()) {
      // An envelope here is a header line, an item header line and the payload. For the body H,
      // newline, {"length":2}, newline, {} the newlines are at 1 and 14, so the item header is the
      // 12 characters from 2 and the payload the 2 from 15. The length decides where the payload
      // ends, so whatever follows it is ignored.
      const auto first = r.body.find('\n');
      const auto second = r.body.find('\n', first + 1);
      const json item = json::parse(r.body.substr(first + 1, second - first - 1));
      const std::string payload = r.body.substr(second + 1, item.at("length").get<std::size_t>());
      out.push_back(json::parse(payload));
    }
    return out;
  }
  // The result points into the vector passed in, so that vector must outlive it; null means no
  // event has this message.
  static const json* by_message(const std::vector<json>& events, const std::string& message) {
    for (const auto& e : events)
      if (e.at("message").at("formatted") == message) return &e;
    return nullptr;
  }
};

TEST_F(ReportsTest, FailuresAndUiErrorsReachTheServiceScrubbed) {
  zc_test::LogCapture log;
  auto guard = start("0.1.3");
  ASSERT_TRUE(guard.active());
  set_diagnostics_enabled(true);

  failure("account_refresh", "req-1", "refresh failed for /home/alice/.config");
  failure("account_sign_in", std::nullopt, "sign-in failed");  // no tags left from the first
  // A message of nothing but whitespace leaves the kind's own name as the event message. Other
  // text is trimmed and put after that name, as the next call shows.
  report_ui_error("boundary", " \t\n");
  report_ui_error("exception", "  TypeError at /Users/bob/app.js:3  ");
  report_ui_error("Boundary", "ignored");
  report_ui_error("crash", "ignored");

  // Two failures and two known UI kinds make four requests; "Boundary" and "crash" add none.
  // Events are then looked up by message, so their arrival order does not matter.
  ASSERT_TRUE(server.wait_for_requests(4, std::chrono::seconds(20)));
  const auto request = server.requests().at(0);
  EXPECT_NE(request.header("X-Sentry-Auth").value_or("").find(std::string("sentry_key=") + kKey),
            std::string::npos);
  const auto got = events();
  const json* refresh = by_message(got, "refresh failed for /home/[user]/.config");
  ASSERT_NE(refresh, nullptr);
  EXPECT_EQ((*refresh)["tags"], json({{"operation", "account_refresh"}, {"request_id", "req-1"}}));
  EXPECT_EQ((*refresh)["level"], "error");
  EXPECT_EQ((*refresh)["release"], "harkwell-desktop@0.1.3");
  EXPECT_EQ((*refresh)["environment"], "test");
  const json* sign_in = by_message(got, "sign-in failed");
  ASSERT_NE(sign_in, nullptr);
  // Comparing the whole tags object also proves that no request_id is sent when none was given.
  EXPECT_EQ((*sign_in)["tags"], json({{"operation", "account_sign_in"}}));
  const json* boundary = by_message(got, "desktop_ui_render_boundary");
  ASSERT_NE(boundary, nullptr);
  EXPECT_EQ((*boundary)["tags"], json({{"operation", "desktop_ui"}}));
  EXPECT_NE(by_message(got, "desktop_ui_exception: TypeError at /Users/[user]/app.js:3"), nullptr);
  EXPECT_EQ(log.count("UI error reported kind=desktop_ui_render_boundary "
                      "message=desktop_ui_render_boundary\n"),
            1u);
  EXPECT_EQ(log.count("UI error reported"), 2u) << "other kinds: nothing at all";

  // Diagnostics off: the log line stays, nothing is sent.
  set_diagnostics_enabled(false);
  report_ui_error("rejection", "while off");
  failure("account_refresh", std::nullopt, "while off");
  EXPECT_EQ(log.count("message=desktop_ui_unhandled_rejection: while off"), 1u);
  set_diagnostics_enabled(true);
  // Silence cannot be waited for, so this marker gives the wait something to see. Once the guard
  // is released, a total of 5, the four earlier requests plus the marker, shows that neither
  // report made while off was sent.
  failure("marker", std::nullopt, "after");
  ASSERT_TRUE(server.wait_for_requests(5, std::chrono::seconds(20)));
  guard = ReportGuard();  // waits for what is in flight
  EXPECT_EQ(server.request_count(), 5u);
  EXPECT_NE(by_message(events(), "after"), nullptr);
}

TEST_F(ReportsTest, BlankOrInvalidEndpointStartsNothing) {
  for (const std::string dsn : {"   ", "https://nokey@h/1"}) {
    // Replaces the working address from SetUp. ScopedEnv saves the value before every change and
    // undoes the changes newest first, so the value from before the test still comes back.
    env.set("HARKWELL_SENTRY_DSN", dsn);
    EXPECT_FALSE(start("0.1.3").active()) << '"' << dsn << '"';
  }
}

}  // namespace
}  // namespace harkwell_desktop::telemetry
