// The native-messaging manifest in the installed browsers' folders of a temporary home.
#include "zc_local_api/host_manifest.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "zc_core/error.hpp"
#include "zc_test/temp_dir.hpp"

namespace zc_local_api::runtime {
namespace {

namespace fs = std::filesystem;

// Checks which browser folders receive the native-messaging manifest, its exact bytes, and what is
// left behind when writing fails. The fixture points HOME at a temporary folder and clears
// XDG_CONFIG_HOME, so host_manifest_dirs() and install_native_host() work below it. A test creates
// the configuration folders of the browsers it wants to count as installed, calls
// install_native_host(), and reads back the files at the returned paths. The environment belongs
// to the whole process, so these tests must not run side by side in threads of one process.
constexpr const char* kId = "abcdefghijklmnopabcdefghijklmnop";

// Reads in binary so the comparison sees the bytes as written; a file that cannot be opened gives
// an empty string.
std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class HostManifestTest : public ::testing::Test {
 protected:
  HostManifestTest() {
    const char* home = std::getenv("HOME");
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // The values are copied into strings before the environment is changed, because a pointer from
    // getenv may no longer be valid after setenv or unsetenv.
    saved_home_ = home ? std::optional<std::string>(home) : std::nullopt;
    saved_xdg_ = xdg ? std::optional<std::string>(xdg) : std::nullopt;
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  // Puts both variables back while dir_ still exists, since members are destroyed only after this
  // body. A variable that was unset is unset again rather than left as an empty string.
  ~HostManifestTest() override {
    saved_home_ ? (void)::setenv("HOME", saved_home_->c_str(), 1) : (void)::unsetenv("HOME");
    saved_xdg_ ? (void)::setenv("XDG_CONFIG_HOME", saved_xdg_->c_str(), 1)
               : (void)::unsetenv("XDG_CONFIG_HOME");
  }
  fs::path config() const { return dir_.path() / ".config"; }
  // Creates only the browser's own folder. NativeMessagingHosts below it is left out, so the code
  // under test has to make it.
  void install(const std::string& browser_folder) {
    fs::create_directories(config() / browser_folder);
  }

  // Initialised before the constructor's body runs, which needs its path for HOME.
  zc_test::TempDir dir_{"zc-manifest"};
  std::optional<std::string> saved_home_;
  std::optional<std::string> saved_xdg_;
};

TEST_F(HostManifestTest, FoldersInOrder) {
  const auto c = config();
  // Lists all six folders although no browser is installed yet: this function names candidates,
  // and picking the installed ones is left to install_native_host.
  EXPECT_EQ(
      host_manifest_dirs(),
      (std::vector<fs::path>{
          c / "google-chrome/NativeMessagingHosts", c / "google-chrome-beta/NativeMessagingHosts",
          c / "google-chrome-for-testing/NativeMessagingHosts", c / "chromium/NativeMessagingHosts",
          c / "microsoft-edge/NativeMessagingHosts",
          c / "BraveSoftware/Brave-Browser/NativeMessagingHosts"}));
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  // XDG_CONFIG_HOME replaces the whole ~/.config part, not just HOME.
  EXPECT_EQ(host_manifest_dirs().front(), fs::path("/cfg/google-chrome/NativeMessagingHosts"));
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  // With neither variable set there is no base folder. That gives empty results from both
  // functions, not an exception.
  EXPECT_TRUE(host_manifest_dirs().empty());
  EXPECT_TRUE(install_native_host("/opt/harkwell/harkwell-host", {kId}).empty());
}

TEST_F(HostManifestTest, OnlyChromiumGetsOneManifestInTheExactLayout) {
  install("chromium");
  install("google-chrome-canary");  // no manifest folder of its own
  const auto written = install_native_host("/opt/harkwell/harkwell-host", {kId});
  const auto file = config() / "chromium/NativeMessagingHosts/com.harkwell.host.json";
  EXPECT_EQ(written, std::vector<fs::path>{file});
  // The layout is compared byte for byte: two-space indents, keys in alphabetical order, a slash
  // closing the origin, and no line break after the last brace.
  EXPECT_EQ(slurp(file),
            "{\n"
            "  \"allowed_origins\": [\n"
            "    \"chrome-extension://abcdefghijklmnopabcdefghijklmnop/\"\n"
            "  ],\n"
            "  \"description\": \"Harkwell pairing host\",\n"
            "  \"name\": \"com.harkwell.host\",\n"
            "  \"path\": \"/opt/harkwell/harkwell-host\",\n"
            "  \"type\": \"stdio\"\n"
            "}");
  EXPECT_FALSE(fs::exists(config() / "google-chrome-canary/NativeMessagingHosts"));
}

TEST_F(HostManifestTest, OnlyCanaryGetsNothing) {
  install("google-chrome-canary");
  EXPECT_TRUE(install_native_host("/opt/h", {kId}).empty());
}

TEST_F(HostManifestTest, FormerManifestGoesAndIdListsAreWrittenAsGiven) {
  install("microsoft-edge");
  const auto folder = config() / "microsoft-edge/NativeMessagingHosts";
  fs::create_directories(folder);
  // A manifest under this former name has to disappear when the current one is written.
  std::ofstream(folder / "com.zephyrcast.host.json") << "{}";
  // The old content is over a thousand bytes long. Were it overwritten in place without being
  // shortened, its dots would remain after the new text, and the check for a final brace would
  // catch them.
  std::ofstream(folder / "com.harkwell.host.json")
      << "stale content, longer than the new one......" << std::string(1000, '.');
  // An empty id list is accepted and gives an empty allowed_origins array, not a refusal.
  const auto written = install_native_host("/opt/h", {});
  EXPECT_EQ(written, std::vector<fs::path>{folder / "com.harkwell.host.json"});
  EXPECT_FALSE(fs::exists(folder / "com.zephyrcast.host.json"));
  const auto text = slurp(written[0]);
  EXPECT_EQ(text.substr(0, 27), "{\n  \"allowed_origins\": [],\n");
  EXPECT_EQ(text.back(), '}');
  const std::string other = "ponmlkjihgfedcbaponmlkjihgfedcba";
  // A second install over the first replaces the list; both origins must appear in the order
  // passed.
  install_native_host("/opt/h", {kId, other});
  EXPECT_NE(slurp(written[0])
                .find("[\n    \"chrome-extension://" + std::string(kId) +
                      "/\",\n    \"chrome-extension://" + other + "/\"\n  ],"),
            std::string::npos);
}

// A browser that opened the manifest before a rewrite reads the old one to its end, never a
// truncated or half-written one; nothing but the manifest stays in the folder.
TEST_F(HostManifestTest, ARewriteReplacesTheManifestWhole) {
  install("chromium");
  const auto folder = config() / "chromium/NativeMessagingHosts";
  const auto first = install_native_host("/opt/h", {kId});
  ASSERT_EQ(first.size(), 1u);
  const std::string before = slurp(first[0]);
  // Opened before the rewrite but read only after it. An open file keeps its old content when
  // another file takes over its name, whereas writing into the same file would show through here.
  std::ifstream reader(first[0], std::ios::binary);
  const std::string other = "ponmlkjihgfedcbaponmlkjihgfedcba";
  install_native_host("/opt/h", {kId, other});
  std::stringstream seen;
  seen << reader.rdbuf();
  EXPECT_EQ(seen.str(), before);
  EXPECT_NE(slurp(first[0]).find(other), std::string::npos);
  std::vector<std::string> names;
  // A temporary file left over from the rewrite would appear as a second name.
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"com.harkwell.host.json"});

  // A manifest that cannot be replaced fails with its path and leaves no partial file.
  fs::remove(first[0]);
  // A folder with something in it now stands where the file belongs, so a file can neither be
  // written there nor moved over it.
  fs::create_directories(first[0] / "inside");
  try {
    install_native_host("/opt/h", {kId});
    ADD_FAILURE() << "a folder in the manifest's place was replaced";
  } catch (const zc_core::Error& e) {
    // rfind with position 0 tests for a prefix; the reason after the colon is left open.
    EXPECT_EQ(std::string(e.what()).rfind("could not write " + first[0].string() + ": ", 0), 0u)
        << e.what();
  }
  names.clear();
  // The one remaining name is the blocking folder itself, so the failed attempt left nothing
  // beside it.
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"com.harkwell.host.json"});
}

TEST_F(HostManifestTest, RefusalsBeforeAnythingIsWritten) {
  install("google-chrome");
  // In turn: a relative path, an upper-case id after a valid one, an id ending in q where only a
  // to p are allowed, an empty id, and a path that is not UTF-8 and so cannot be put into JSON.
  // One bad id refuses the whole list.
  for (const auto& [path, ids] : std::vector<std::pair<fs::path, std::vector<std::string>>>{
           {"harkwell-host", {kId}},
           {"/opt/h", {kId, "ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP"}},
           {"/opt/h", {"abcdefghijklmnopabcdefghijklmnoq"}},
           {"/opt/h", {""}},
           {fs::path("/opt/\xff"), {kId}}}) {
    SCOPED_TRACE(path.string());
    EXPECT_THROW(install_native_host(path, ids), zc_core::Error);
    // The browser is installed, so a missing folder shows that the arguments are checked before
    // anything is created.
    EXPECT_FALSE(fs::exists(config() / "google-chrome/NativeMessagingHosts"));
  }
  try {
    // The loop above already requires this call to throw; here only the message matters.
    install_native_host(fs::path("/opt/\xff"), {kId});
  } catch (const zc_core::Error& e) {
    EXPECT_STREQ(e.what(), "path contains invalid UTF-8 characters");
  }
}

TEST_F(HostManifestTest, AFileInPlaceOfAFolderStopsAfterTheEarlierOnes) {
  install("google-chrome");
  install("chromium");
  install("microsoft-edge");
  // A plain file has the name of the folder that is needed, so the second of three browsers fails.
  std::ofstream(config() / "chromium/NativeMessagingHosts") << "a file";
  EXPECT_THROW(install_native_host("/opt/h", {kId}), zc_core::Error);
  // Folders are handled in the order of host_manifest_dirs(): the manifest written before the
  // failure stays, with no rollback, and the browser after it is not reached.
  EXPECT_TRUE(fs::exists(config() / "google-chrome/NativeMessagingHosts/com.harkwell.host.json"));
  EXPECT_FALSE(fs::exists(config() / "microsoft-edge/NativeMessagingHosts"));
}

}  // namespace
}  // namespace zc_local_api::runtime
