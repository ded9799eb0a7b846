// The browser-tab settings through the page, typed and clicked as a user does: the host
// registered at start from the build's program folder, a saved extension id written into the
// browser's manifest and let through by the local API's origin check, a bad id refused beside
// the field with nothing saved, and a missing host program said in words.
#include <gtest/gtest.h>

#include <cstdlib>

#include "browser_page.hpp"
#include "harkwell_desktop/native_host.hpp"
#include "window_fixture.hpp"

namespace harkwell_desktop::window_testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kUsersExtension = "mimjdigbllfaoopbnkkmkicllcnpfkhp";

class BrowserSettingsPage : public BrowserPageTest {};

TEST_F(BrowserSettingsPage, ASavedIdReachesTheManifestAndTheOriginCheck) {
  start_desktop(with_program(program_dir()));
  open_browser_settings();
  ASSERT_TRUE(page_until(host_line_is("Browser host registered: 1 manifest written")))
      << page("return " + kHostLine + ".textContent;");
  // Registered from the build's one program folder, for the built-in extension alone.
  EXPECT_EQ(manifest()["path"], (program_dir() / "harkwell-host").string());
  EXPECT_EQ(manifest()["allowed_origins"], json::array({origin(kExtensionId)}));
  const auto port = desktop_->state()->api_port;
  EXPECT_EQ(health_status(port, origin(kUsersExtension)), 403);
  EXPECT_EQ(health_status(port, origin(kExtensionId)), 200);

  save_ids(std::string(kUsersExtension));
  ASSERT_TRUE(
      page_until("return String(" + kNote + ".textContent === 'Saved.' && !" + kNote + ".hidden);"))
      << page("return " + kIdsError + ".textContent;");
  EXPECT_EQ(manifest()["allowed_origins"],
            json::array({origin(kExtensionId), origin(kUsersExtension)}));
  EXPECT_EQ(saved_ids(), json::array({kUsersExtension}));
  EXPECT_EQ(health_status(port, origin(kUsersExtension)), 200);
  EXPECT_EQ(health_status(port, origin(kExtensionId)), 200);
  EXPECT_EQ(page("return " + kIds + ".value;"), kUsersExtension);
  EXPECT_EQ(page("return " + kHostLine + ".textContent;"),
            "Browser host registered: 1 manifest written");

  // A picture of the section for whoever asks for one.
  if (const char* dir = std::getenv("ZC_WINDOW_SCREENSHOTS")) {
    page(kSection + ".scrollIntoView(); return 'ok';");
    EXPECT_TRUE(snapshot_page(fs::path(dir) / "settings.png"));
  }
}

TEST_F(BrowserSettingsPage, ABadIdIsRefusedBesideTheFieldAndNothingIsSaved) {
  start_desktop(with_program(program_dir()));
  open_browser_settings();
  ASSERT_TRUE(page_until(host_line_is("Browser host registered: 1 manifest written")));
  const json manifest_before = manifest();
  const std::string config_before = config_text();

  save_ids(std::string(kUsersExtension) + ", xyz");
  ASSERT_TRUE(page_until("return String(!" + kIdsError + ".hidden);"));
  EXPECT_EQ(page("return " + kIdsError + ".textContent;"),
            "Extension id \"xyz\" is not valid: an id is 32 letters from a to p");
  // The refusal stands right after the field it is about, and the field says so.
  EXPECT_EQ(page("return String(" + kIds + ".closest('label').nextElementSibling === " + kIdsError +
                 ");"),
            "true");
  EXPECT_EQ(page("return " + kIds + ".getAttribute('aria-invalid');"), "true");
  EXPECT_EQ(page("return String(" + kNote + ".hidden);"), "true");
  EXPECT_EQ(manifest(), manifest_before);
  EXPECT_EQ(config_text(), config_before);
  EXPECT_EQ(invoke("browser_settings")["ok"]["extensionIds"], json::array());
  if (const char* dir = std::getenv("ZC_WINDOW_SCREENSHOTS")) {
    page(kSection + ".scrollIntoView(); return 'ok';");
    EXPECT_TRUE(snapshot_page(fs::path(dir) / "settings-refused.png"));
  }

  // Put right, the same field saves and the refusal goes.
  page(kIds + ".value = ''; return 'ok';");
  save_ids(kUsersExtension);
  ASSERT_TRUE(page_until("return String(" + kNote + ".textContent === 'Saved.');"));
  EXPECT_EQ(page("return String(" + kIdsError + ".hidden);"), "true");
  EXPECT_EQ(saved_ids(), json::array({kUsersExtension}));
}

TEST_F(BrowserSettingsPage, AMissingHostProgramIsShownWithTheReason) {
  const fs::path empty_bin = dir_.path() / "bin";
  fs::create_directories(empty_bin);
  start_desktop(with_program(empty_bin));
  open_browser_settings();
  const std::string expected =
      "Browser host not installed: harkwell-host is missing from " + empty_bin.string();
  ASSERT_TRUE(page_until(host_line_is(expected))) << page("return " + kHostLine + ".textContent;");
  EXPECT_EQ(page("return " + kHostLine + ".className;"), "error");
  EXPECT_FALSE(fs::exists(manifest_file()));
  // The ids are still saved, for the next start that finds the host.
  save_ids(kUsersExtension);
  ASSERT_TRUE(page_until("return String(" + kNote + ".textContent === 'Saved.');"));
  EXPECT_EQ(saved_ids(), json::array({kUsersExtension}));
  EXPECT_EQ(page("return " + kHostLine + ".textContent;"), expected);
}

}  // namespace
}  // namespace harkwell_desktop::window_testing
