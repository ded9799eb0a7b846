// An extension the user allows in Settings reaches the desktop, inside Debian's chromium: with
// the built-in id alone the browser refuses the test extension the host and the local API refuses
// its origin; once its id is typed into the page and saved, the same running browser starts the
// built host for it, pairs it, and its control channel connects.
#include <gtest/gtest.h>

#include <thread>

#include "window/browser_page.hpp"
#include "zc_local_api/browser_sources.hpp"
#include "zc_test/chromium.hpp"

namespace harkwell_desktop::window_testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class ExtensionAllowedTest : public BrowserPageTest {
 protected:
  json native(zc_test::ChromiumSession& browser, const std::string& type) {
    return browser.call(
        {{"op", "native"}, {"host", "com.harkwell.host"}, {"message", {{"type", type}}}});
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::string ws() const { return "ws://127.0.0.1:" + std::to_string(port()); }
  std::uint16_t port() const { return desktop_->state()->api_port; }
};

TEST_F(ExtensionAllowedTest, SavingItsIdInSettingsLetsTheExtensionPairAndConnect) {
  if (zc_test::chromium_launcher().empty()) GTEST_SKIP() << "chromium is not installed";
  start_desktop(with_program(program_dir()));
  open_browser_settings();
  ASSERT_TRUE(page_until(host_line_is("Browser host registered: 1 manifest written")));
  ASSERT_EQ(manifest()["allowed_origins"], json::array({origin(kExtensionId)}));

  // The browser keeps its profile in the private desktop's home, where the desktop wrote the
  // manifest; the host it starts finds this desktop's data folder.
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  zc_test::ChromiumSession browser(home, ZC_TEST_EXTENSION_DIR,
                                   {"ZC_DATA_DIR=" + data_dir().string()});
  const std::string id = browser.extension_id();
  ASSERT_EQ(id, zc_test::kTestExtensionId);
  ASSERT_NE(id, kExtensionId);

  // The built-in id alone: no host for this extension, and no way into the local API.
  const auto refused = native(browser, "hello");
  EXPECT_EQ(refused["reply"], nullptr);
  EXPECT_EQ(refused["error"], "Access to the specified native messaging host is forbidden.");
  EXPECT_EQ(health_status(port(), origin(id)), 403);
  const auto blocked = browser.call({{"op", "fetch_status"}, {"base", base()}, {"token", "t"}});
  EXPECT_EQ(blocked["status"], 0) << blocked;
  EXPECT_EQ(browser.call({{"op", "hub"},
                          {"base", base()},
                          {"ws", ws()},
                          {"token", "t"},
                          {"browser", "org.chromium.chromium"},
                          {"client_id", "allowed-1"}})["error"],
            "control channel failed");

  // The user allows it in Settings.
  save_ids(id);
  ASSERT_TRUE(page_until("return String(" + kNote + ".textContent === 'Saved.');"))
      << page("return " + kIdsError + ".textContent;");
  EXPECT_EQ(manifest()["allowed_origins"], json::array({origin(kExtensionId), origin(id)}));

  // The same browser, without a restart: the host starts and pairs it with this desktop.
  const auto hello = native(browser, "hello");
  EXPECT_EQ(hello["error"], nullptr) << hello;
  EXPECT_EQ(hello["reply"]["status"], "ready") << hello;
  const auto pair = native(browser, "pair");
  ASSERT_EQ(pair["reply"]["type"], "paired") << pair;
  EXPECT_EQ(pair["reply"]["port"], port());
  const std::string token = pair["reply"]["token"];
  const auto status = browser.call({{"op", "fetch_status"}, {"base", base()}, {"token", token}});
  EXPECT_EQ(status["status"], 200) << status;

  const auto opened = browser.call({{"op", "hub"},
                                    {"base", base()},
                                    {"ws", ws()},
                                    {"token", token},
                                    {"browser", "org.chromium.chromium"},
                                    {"client_id", "allowed-1"}});
  ASSERT_EQ(opened["protocol"], "zc.v1") << opened;
  // Its first snapshot reaches the desktop: the browser's tab is a source the page can list.
  auto& hub = *desktop_->state()->browser_sources;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (hub.list().empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the extension's tabs never arrived";
    std::this_thread::sleep_for(20ms);
  }
  const auto listed = invoke("list_browser_sources");
  ASSERT_TRUE(listed.contains("ok")) << listed;
  ASSERT_FALSE(listed["ok"].empty()) << listed;
  EXPECT_EQ(listed["ok"][0]["bundle_id"], "org.chromium.chromium") << listed;
}

}  // namespace
}  // namespace harkwell_desktop::window_testing
