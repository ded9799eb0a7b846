// The page's own faults and analytics as they reach the desktop: an error thrown in the page and
// a rejection nobody handled go to "report_ui_error" once each, are written to the log and sent to
// a loopback crash-report service, and are said at the foot of the window; with diagnostics
// switched off in the Diagnostics panel the log still gets them but nothing leaves the machine,
// neither a fault nor an analytics event, until the switch is on again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics_sink.hpp"
#include "harkwell_desktop/telemetry/reports.hpp"
#include "scoped_env.hpp"
#include "window_fixture.hpp"
#include "zc_test/http_server.hpp"
#include "zc_test/log_capture.hpp"
#include "zc_test/temp_dir.hpp"

namespace harkwell_desktop::window_testing {
namespace page_reports_test {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kReportKey = "0123456789abcdef0123456789abcdef";

class PageReports : public WindowTest {
 protected:
  PageReports() {
    reports_.on("POST", "/api/7/envelope/", zc_test::Reply::json(200, "{}"));
    reports_.start();
    env_.set("HARKWELL_SENTRY_DSN", "http://" + std::string(kReportKey) +
                                        "@127.0.0.1:" + std::to_string(reports_.port()) + "/7")
        .set("HARKWELL_SENTRY_ENVIRONMENT", "window-tests")
        .set("ZC_DATA_DIR", reports_dir_.path().string());
    guard_ = telemetry::start("0.0.0");
  }

  // The messages of the reports received, in arrival order, once the reports in flight are in.
  std::vector<std::string> sent_reports() {
    guard_ = telemetry::ReportGuard();
    std::vector<std::string> out;
    for (const auto& r : reports_.requests()) {
      const auto first = r.body.find('\n');
      const auto second = r.body.find('\n', first + 1);
      const json item = json::parse(r.body.substr(first + 1, second - first - 1));
      const json event =
          json::parse(r.body.substr(second + 1, item.at("length").get<std::size_t>()));
      EXPECT_EQ(event["tags"], json({{"operation", "desktop_ui"}}));
      out.push_back(event.at("message").at("formatted"));
    }
    return out;
  }

  // Waits until the log holds a line with `part`; false after 20 s.
  bool logged(const std::string& part) const { return logged_more(part, 0); }

  // Waits until the log holds more than `before` lines with `part`; false after 20 s.
  bool logged_more(const std::string& part, std::size_t before) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (log_.count(part) <= before) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Throws `message` as an Error from a timer, as page code would.
  void throw_in_page(const std::string& message) {
    page("setTimeout(() => { throw new Error(" + json(message).dump() + "); }); return 'ok';");
  }

  // Sets the Diagnostics panel's switch as a user does and waits until it is stored.
  void switch_diagnostics(bool on) {
    show_settings("Diagnostics");
    const std::string box =
        "document.querySelector('#view-settings [aria-label=Diagnostics] input[name=diagnostics]')";
    ASSERT_EQ(page("const b = " + box + "; if (b.checked !== " + (on ? "true" : "false") +
                   ") b.click(); return 'ok';"),
              "ok");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (stored_config().value("diagnostics_enabled", true) != on) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << stored_config().dump();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  zc_test::LogCapture log_;
  zc_test::HttpServer reports_;
  zc_test::TempDir reports_dir_{"zc-page-reports"};
  harkwell_desktop::testing::ScopedEnv env_;
  telemetry::ReportGuard guard_;
};

TEST_F(PageReports, FaultsAreReportedOnceEachAndSaidInTheWindow) {
  start_desktop();
  // One fault thrown five times from one place, and a rejection left alone.
  page(
      "for (let i = 0; i < 5; ++i) setTimeout(() => { throw new Error('page fault one'); });"
      "Promise.reject(new Error('promise left alone')); return 'ok';");
  // A command's refusal that no code handled carries the core's words.
  page("ipc.invoke('recording_context', {id: 'no-such-recording'}); return 'ok';");
  const std::string exception =
      "UI error reported kind=desktop_ui_exception message=desktop_ui_exception: Error: page "
      "fault one";
  const std::string rejection =
      "UI error reported kind=desktop_ui_unhandled_rejection "
      "message=desktop_ui_unhandled_rejection: Error: promise left alone";
  const std::string refusal = "message=desktop_ui_unhandled_rejection: IpcError: ";
  ASSERT_TRUE(logged(exception)) << log_.text();
  ASSERT_TRUE(logged(rejection)) << log_.text();
  ASSERT_TRUE(logged(refusal)) << log_.text();

  // The fault line says the last one; dismissed, it goes.
  const std::string line = "document.querySelector('.page-fault')";
  throw_in_page("page fault two");
  ASSERT_TRUE(logged("message=desktop_ui_exception: Error: page fault two"));
  ASSERT_TRUE(page_until("return String(!" + line + ".hidden && " + line +
                         ".firstChild.textContent === 'Something in this window went wrong: "
                         "Error: page fault two');"))
      << element_text(line);
  if (const char* dir = std::getenv("ZC_WINDOW_SCREENSHOTS")) {
    EXPECT_TRUE(snapshot_page(fs::path(dir) / "page-fault-line.png"));
  }
  page(line + ".querySelector('button').click(); return 'ok';");
  EXPECT_EQ(page("return String(" + line + ".hidden);"), "true");

  // The repeats of the first fault were sent no more: the later fault came after them.
  EXPECT_EQ(log_.count("UI error reported kind=desktop_ui_exception message=desktop_ui_exception: "
                       "Error: page fault one"),
            1u);
  EXPECT_EQ(log_.count(rejection), 1u);
  const auto sent = sent_reports();
  ASSERT_EQ(sent.size(), 4u) << json(sent).dump();
  std::size_t ones = 0, twos = 0, lost = 0, refused = 0;
  for (const auto& m : sent) {
    ones += m.rfind("desktop_ui_exception: Error: page fault one", 0) == 0;
    twos += m.rfind("desktop_ui_exception: Error: page fault two", 0) == 0;
    lost += m.rfind("desktop_ui_unhandled_rejection: Error: promise left alone", 0) == 0;
    refused += m.rfind("desktop_ui_unhandled_rejection: IpcError: ", 0) == 0;
  }
  EXPECT_EQ(ones + twos + lost + refused, 4u) << json(sent).dump();
  EXPECT_EQ(ones, 1u);
  EXPECT_EQ(refused, 1u);
}

TEST_F(PageReports, NothingLeavesWhileDiagnosticsAreOff) {
  start_desktop();
  switch_diagnostics(false);
  auto& sink = AnalyticsSink::get();
  const auto probes = sink.events("page_reports_probe").size();

  // Off: the log has the fault and the event, the services get nothing.
  throw_in_page("fault while off");
  page(
      "await ipc.invoke('track_event', {event: 'page_reports_probe', "
      "properties: {phase: 'off'}}); return 'ok';");
  ASSERT_TRUE(logged("message=desktop_ui_exception: Error: fault while off"));
  ASSERT_TRUE(logged("analytics_event event=page_reports_probe"));
  // The page's own event, as a click on a view sends it.
  const auto views_logged = log_.count("analytics_event event=view_shown");
  show_recordings();
  ASSERT_TRUE(logged_more("analytics_event event=view_shown", views_logged));

  // On again: what the page sends now leaves, and it is all that left.
  switch_diagnostics(true);
  page(
      "await ipc.invoke('track_event', {event: 'page_reports_probe', "
      "properties: {phase: 'on'}}); return 'ok';");
  throw_in_page("fault while on");
  ASSERT_TRUE(sink.wait("page_reports_probe", probes + 1));
  const auto views_before = sink.events("view_shown").size();
  show_recordings();
  ASSERT_TRUE(sink.wait("view_shown", views_before + 1));
  EXPECT_EQ(sink.events("view_shown").back()["properties"]["view"], "recordings");
  ASSERT_TRUE(reports_.wait_for_requests(1, std::chrono::seconds(20)));
  const auto sent = sent_reports();
  ASSERT_EQ(sent.size(), 1u) << json(sent).dump();
  EXPECT_EQ(sent[0].rfind("desktop_ui_exception: Error: fault while on", 0), 0u) << sent[0];
  const auto events = sink.events("page_reports_probe");
  ASSERT_EQ(events.size(), probes + 1);
  EXPECT_EQ(events.back()["properties"]["phase"], "on");
}

}  // namespace page_reports_test
}  // namespace harkwell_desktop::window_testing
