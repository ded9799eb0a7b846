// The browser-tab settings: the user's extension ids saved to config.json and into the browsers'
// manifests beside the built-in id, refusals that save nothing, and the host's registration as
// the screen reads it.
#include <gtest/gtest.h>

#include <fstream>

#include "harkwell_desktop/native_host.hpp"
#include "harkwell_desktop/settings/browser_settings.hpp"
#include "scoped_env.hpp"
#include "settings_fixture.hpp"
#include "zc_test/temp_dir.hpp"

namespace harkwell_desktop::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kFirst = "mimjdigbllfaoopbnkkmkicllcnpfkhp";
constexpr const char* kSecond = "abcdefghijklmnopabcdefghijklmnop";

std::string origin(const std::string& id) {
  return "chrome-extension://" + id + "/";
}

// A machine with Chromium installed (its folder in a temporary XDG_CONFIG_HOME) and the host
// program in a "bin" folder beside the desktop.
class BrowserSettingsTest : public SettingsTest {
 protected:
  BrowserSettingsTest() {
    env_.set("XDG_CONFIG_HOME", (home_.path() / "config").string());
    fs::create_directories(home_.path() / "config" / "chromium");
    fs::create_directories(bin());
    std::ofstream(bin() / "harkwell-host") << "";
  }
  fs::path bin() const { return home_.path() / "bin"; }
  fs::path manifest_file() const {
    return home_.path() / "config" / "chromium" / "NativeMessagingHosts" / "com.harkwell.host.json";
  }
  json manifest() const {
    std::ifstream in(manifest_file());
    return json::parse(in, nullptr, false);
  }
  json saved_ids() const {
    return json::parse(config_text(), nullptr, false).value("allowed_extension_ids", json());
  }
  // The desktop's start: the engine, then the host registered from its settings.
  void start_desktop() {
    start_default();
    state_.native_host =
        std::make_shared<NativeHost>(NativeHostInstaller{}, bin() / "harkwell-desktop");
    state_.native_host->update(state_.engine->config());
  }

  zc_test::TempDir home_{"zc-browser-settings"};
  ScopedEnv env_;
};

TEST_F(BrowserSettingsTest, TheUsersIdsGoToTheSettingsAndBesideTheBuiltinIntoTheManifest) {
  start_desktop();
  EXPECT_EQ(manifest()["allowed_origins"], json::array({origin(kExtensionId)}));
  EXPECT_EQ(browser_settings(state_), (json{{"builtinId", kExtensionId},
                                            {"extensionIds", json::array()},
                                            {"host",
                                             {{"manifests", 1},
                                              {"path", (bin() / "harkwell-host").string()},
                                              {"reason", nullptr},
                                              {"state", "registered"}}}}));

  // Blanks around an id go, repeats and the built-in id are dropped; the order stays.
  const auto view = save_browser_settings(
      state_, {std::string(" ") + kFirst + "\n", kSecond, kFirst, kExtensionId});
  EXPECT_EQ(view["extensionIds"], json::array({kFirst, kSecond}));
  EXPECT_EQ(view["host"]["state"], "registered");
  EXPECT_EQ(saved_ids(), json::array({kFirst, kSecond}));
  EXPECT_EQ(manifest()["allowed_origins"],
            json::array({origin(kExtensionId), origin(kFirst), origin(kSecond)}));
  EXPECT_EQ(allowed_extension_ids(state_.engine->config()),
            (std::vector<std::string>{kExtensionId, kFirst, kSecond}));

  // Emptied again: the built-in id alone, and the settings keep nothing.
  EXPECT_EQ(save_browser_settings(state_, {})["extensionIds"], json::array());
  EXPECT_EQ(saved_ids(), json::array());
  EXPECT_EQ(manifest()["allowed_origins"], json::array({origin(kExtensionId)}));
}

TEST_F(BrowserSettingsTest, ABadIdIsRefusedWithItsTextAndNothingIsSaved) {
  start_desktop();
  save_browser_settings(state_, {kFirst});
  const std::string config_before = config_text();
  const json manifest_before = manifest();
  const std::vector<std::string> bad{"xyz",
                                     "",
                                     "MIMJDIGBLLFAOOPBNKKMKICLLCNPFKHP",
                                     "mimjdigbllfaoopbnkkmkicllcnpfkhq",   // q is past p
                                     "mimjdigbllfaoopbnkkmkicllcnpfkh",    // 31 letters
                                     "mimjdigbllfaoopbnkkmkicllcnpfkhpa",  // 33 letters
                                     "mimjdigbllfaoopb nkkmkicllcnpfkhp",
                                     "chrome-extension://mimjdigbllfaoopbnkkmkicllcnpfkhp/"};
  for (const auto& id : bad) {
    SCOPED_TRACE(id);
    // The good id before it is not saved either.
    EXPECT_EQ(zc_engine::testing::error_of([&] {
                save_browser_settings(state_, {kSecond, id});
              }),
              "Extension id \"" + id + "\" is not valid: an id is 32 letters from a to p");
    EXPECT_EQ(config_text(), config_before);
    EXPECT_EQ(manifest(), manifest_before);
  }
  EXPECT_EQ(browser_settings(state_)["extensionIds"], json::array({kFirst}));
}

TEST_F(BrowserSettingsTest, TheHostStateSaysWhyItIsNotRegistered) {
  // No desktop registration in this run.
  start_default();
  EXPECT_EQ(browser_settings(state_)["host"],
            (json{{"manifests", 0},
                  {"path", nullptr},
                  {"reason", "this run does not register the browser host"},
                  {"state", "not_installed"}}));

  // No host program beside the desktop: the saved ids wait in the settings.
  fs::remove(bin() / "harkwell-host");
  state_.native_host =
      std::make_shared<NativeHost>(NativeHostInstaller{}, bin() / "harkwell-desktop");
  state_.native_host->update(state_.engine->config());
  auto view = save_browser_settings(state_, {kFirst});
  EXPECT_EQ(view["host"], (json{{"manifests", 0},
                                {"path", (bin() / "harkwell-host").string()},
                                {"reason", "harkwell-host is missing from " + bin().string()},
                                {"state", "not_installed"}}));
  EXPECT_EQ(saved_ids(), json::array({kFirst}));
  EXPECT_FALSE(fs::exists(manifest_file()));

  // The browser's manifest folder cannot be made: the save stands, the failure is shown.
  std::ofstream(bin() / "harkwell-host") << "";
  std::ofstream(manifest_file().parent_path()) << "a file";
  view = save_browser_settings(state_, {kFirst, kSecond});
  EXPECT_EQ(view["host"]["state"], "failed");
  EXPECT_EQ(view["host"]["manifests"], 0);
  EXPECT_EQ(view["host"]["reason"].get<std::string>().rfind(
                "could not create " + manifest_file().parent_path().string() + ": ", 0),
            0u)
      << view["host"];
  EXPECT_EQ(saved_ids(), json::array({kFirst, kSecond}));

  // Once it can, the next save registers the host again.
  fs::remove(manifest_file().parent_path());
  view = save_browser_settings(state_, {kFirst, kSecond});
  EXPECT_EQ(view["host"]["state"], "registered");
  EXPECT_EQ(view["host"]["reason"], nullptr);
  EXPECT_EQ(manifest()["allowed_origins"],
            json::array({origin(kExtensionId), origin(kFirst), origin(kSecond)}));
}

}  // namespace
}  // namespace harkwell_desktop::testing
