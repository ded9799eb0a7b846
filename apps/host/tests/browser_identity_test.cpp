// The browser a host tells the extension about: the desktop entry of the launcher named by
// CHROME_WRAPPER, mapped to the Chromium family's bundle identifiers.
#include <sys/stat.h>

#include <fstream>

#include "harkwell_host/host.hpp"
#include "host_fixture.hpp"

namespace harkwell_host::testing {
namespace {

class BrowserIdentityTest : public HostFixture {
 protected:
  // A launcher script and a desktop entry `<entry_id>.desktop` that starts it.
  std::filesystem::path install_browser(const std::string& entry_id) {
    const auto launcher = dir_.path() / "bin" / entry_id;
    std::filesystem::create_directories(launcher.parent_path());
    std::ofstream(launcher) << "#!/bin/sh\nexit 0\n";
    ::chmod(launcher.c_str(), 0755);
    const auto apps = dir_.path() / "share" / "applications";
    std::filesystem::create_directories(apps);
    std::ofstream(apps / (entry_id + ".desktop"))
        << "[Desktop Entry]\nType=Application\nName=" << entry_id << "\nExec=" << launcher.string()
        << " %U\n";
    return launcher;
  }

  std::string hello_browser(const std::optional<std::string>& wrapper) {
    HostOptions options;
    options.env["XDG_DATA_HOME"] = (dir_.path() / "share").string();
    options.env["XDG_DATA_DIRS"] = (dir_.path() / "no-system-entries").string();
    options.env["CHROME_WRAPPER"] = wrapper;
    const auto result = run(frame(R"({"type":"hello"})"), options);
    EXPECT_EQ(result.replies.size(), 1u) << result.err;
    if (result.replies.empty()) return "";
    return nlohmann::json::parse(result.replies[0])["browser_bundle_id"].dump();
  }
};

TEST_F(BrowserIdentityTest, WrapperEntryGivesTheBundleIdentifier) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"chromium", R"("org.chromium.chromium")"},
      {"chromium-browser", R"("org.chromium.chromium")"},
      {"google-chrome", R"("com.google.chrome")"},
      {"google-chrome-beta", R"("com.google.chrome.beta")"},
      {"google-chrome-canary", R"("com.google.chrome.canary")"},
      {"microsoft-edge", R"("com.microsoft.edgemac")"},
      {"brave-browser", R"("com.brave.browser")"},
      {"vivaldi-stable", R"("vivaldi-stable")"},
  };
  for (const auto& [entry, expected] : cases) {
    SCOPED_TRACE(entry);
    EXPECT_EQ(hello_browser(install_browser(entry).string()), expected);
  }
}

TEST_F(BrowserIdentityTest, NoEntryAnywhereGivesNull) {
  // A launcher no entry starts, and no wrapper at all: the parent (this test program) lies in no
  // application either.
  const auto stray = dir_.path() / "stray-launcher";
  std::ofstream(stray) << "#!/bin/sh\n";
  ::chmod(stray.c_str(), 0755);
  EXPECT_EQ(hello_browser(stray.string()), "null");
  EXPECT_EQ(hello_browser(std::nullopt), "null");
}

TEST(BundleIdForEntry, UnknownIdsStayAsTheyAre) {
  EXPECT_EQ(bundle_id_for_entry("chromium"), "org.chromium.chromium");
  EXPECT_EQ(bundle_id_for_entry("Chromium"), "Chromium");
  EXPECT_EQ(bundle_id_for_entry("org.gnome.Epiphany"), "org.gnome.Epiphany");
}

}  // namespace
}  // namespace harkwell_host::testing
