// The browsers' user-data folders, "Local State" and the profile-marker resolver, over folders
// laid out as the browsers lay them out.
#include "zc_local_api/chrome_profiles.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "zc_test/temp_dir.hpp"

namespace zc_local_api::chrome_profiles {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 32 letters between a and p, the shape is_extension_id() accepts. The path of each storage file
// below is built with it.
constexpr const char* kExt = "abcdefghijklmnopabcdefghijklmnop";
// 17 bytes long; the size test below counts on that number.
constexpr const char* kMarker = "zcpm-4f2a-profile";

// Sets or removes environment variables for one test and puts them back afterwards.
class EnvGuard {
 public:
  // Saves the old value at the first call for a name and not again, so a test may set one variable
  // several times and still get back what was there before the test.
  void set(const char* name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      // getenv() returns a pointer into the environment, which the setenv() below may invalidate,
      // so the text is copied into a string before anything changes.
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // nullopt marks a variable that was not set at all; the destructor then removes it instead of
  // leaving it empty.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Creates the missing folders and replaces a file that is already there. The stream is a
// temporary, so it is flushed and closed before the function returns and a read right after sees
// the whole content.
void write(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Gives each test an empty home of its own. With HOME on the temporary folder and XDG_CONFIG_HOME
// removed, the lookups end up under its ".config" and not in the profiles of whoever runs the
// tests.
class ChromeProfilesTest : public ::testing::Test {
 protected:
  ChromeProfilesTest() {
    env_.set("HOME", dir_.path().string());
    env_.set("XDG_CONFIG_HOME", std::nullopt);
  }

  fs::path chrome() const { return dir_.path() / ".config" / "google-chrome"; }

  void local_state(const nlohmann::json& state) { write(chrome() / "Local State", state.dump()); }
  // Writes a whole new "Local State" with a folder-to-name map as its info_cache. A second call
  // replaces the first, which is how a test renames or deletes a profile.
  void profiles(const std::map<std::string, std::string>& names) {
    nlohmann::json cache = nlohmann::json::object();
    for (const auto& [dir, name] : names) cache[dir] = {{"name", name}};
    local_state({{"profile", {{"info_cache", cache}, {"last_active_profiles", {"Default"}}}}});
  }
  // An extension storage file of a profile.
  void storage(const std::string& profile, const std::string& file, const std::string& bytes) {
    write(chrome() / profile / "Local Extension Settings" / kExt / file, bytes);
  }

  // Declared before dir_, so it is destroyed after it: the folder is removed first, then the
  // variables go back.
  EnvGuard env_;
  zc_test::TempDir dir_{"zc-profiles"};
};

TEST_F(ChromeProfilesTest, UserDataFolders) {
  const auto home = dir_.path() / ".config";
  // No browser named means Chrome. An empty string, further down, is a name that matches no
  // browser and gives no folder.
  EXPECT_EQ(user_data_dir(std::nullopt), home / "google-chrome");
  // Ids are compared without regard to case.
  EXPECT_EQ(user_data_dir("CoM.GooGle.ChRome"), home / "google-chrome");
  EXPECT_EQ(user_data_dir("com.google.chrome.for.testing"), home / "google-chrome-for-testing");
  EXPECT_EQ(user_data_dir("com.brave.browser"), home / "BraveSoftware/Brave-Browser");
  EXPECT_EQ(user_data_dir("org.chromium.chromium"), home / "chromium");
  EXPECT_EQ(user_data_dir(""), std::nullopt);
  EXPECT_EQ(user_data_dir("org.mozilla.firefox"), std::nullopt);
  // No build of it here: no folder.
  EXPECT_EQ(user_data_dir("company.thebrowser.browser"), std::nullopt);

  env_.set("XDG_CONFIG_HOME", "/somewhere/config");
  EXPECT_EQ(user_data_dir("com.microsoft.edgemac"), fs::path("/somewhere/config/microsoft-edge"));
  // A relative value is not taken, as the browsers do not take it.
  env_.set("XDG_CONFIG_HOME", "relative/config");
  EXPECT_EQ(user_data_dir("com.microsoft.edgemac"), home / "microsoft-edge");

  env_.set("XDG_CONFIG_HOME", std::nullopt);
  env_.set("HOME", std::nullopt);
  // Without HOME and XDG_CONFIG_HOME there is no base to build on, so known browsers have no
  // folder either, and the resolver answers none instead of failing.
  EXPECT_EQ(user_data_dir(std::nullopt), std::nullopt);
  EXPECT_EQ(user_data_dir("org.chromium.chromium"), std::nullopt);
  ProfileResolver resolver;
  EXPECT_EQ(resolver.resolve(std::nullopt, kExt, kMarker), std::nullopt);
}

TEST_F(ChromeProfilesTest, LocalStateShapes) {
  EXPECT_EQ(read_profiles(chrome()), std::nullopt) << "no file";
  // Each text breaks one level further in: the JSON itself, the top-level object, the "profile"
  // member, its type, and then info_cache as an array and as a string.
  for (const std::string text :
       {"{not json", R"([])", R"({"browser":{}})", R"({"profile":[]})",
        R"({"profile":{"info_cache":[]}})", R"({"profile":{"info_cache":"x"}})"}) {
    SCOPED_TRACE(text);
    write(chrome() / "Local State", text);
    EXPECT_EQ(read_profiles(chrome()), std::nullopt);
  }
  // An empty info_cache is a valid answer with no profiles, unlike the nullopt of a damaged file.
  // A missing last_active_profiles counts as an empty list.
  write(chrome() / "Local State", R"({"profile":{"info_cache":{}}})");
  const auto empty = read_profiles(chrome());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->profiles.empty());
  EXPECT_TRUE(empty->last_active.empty());
}

TEST_F(ChromeProfilesTest, NamesOrderAndLastActive) {
  const std::string long_name(100, 'n');
  std::string accented;
  // 70 characters in 140 bytes. The expected cut at 64 characters keeps 128 bytes; a cut at 64
  // bytes would leave 32 characters.
  for (int i = 0; i < 70; ++i) accented += "\xC3\xA9";  // "é": 64 characters are 128 bytes
  // One entry for each naming rule. "Profile 2" has a blank name and falls back to gaia_name;
  // "Profile 10" has a number and a blank, so its folder name stands in, as it does for "Guest",
  // which is no object. Keys that are "." or ".." or contain a slash are dropped, since they do
  // not name a folder directly inside the user-data folder.
  local_state({{"profile",
                {{"info_cache",
                  {{"Profile 2", {{"name", "   "}, {"gaia_name", "Gaia Two"}}},
                   {"Profile 10", {{"name", 7}, {"gaia_name", " \t"}}},
                   {"Default", {{"name", "  Work"}}},
                   {"Profile 1", {{"name", long_name}}},
                   {"Profile 3", {{"name", accented}}},
                   {"Guest", "not an object"},
                   {"../x", {{"name", "outside"}}},
                   {"a/b", {{"name", "nested"}}},
                   {"..", {{"name", "parent"}}},
                   {".", {{"name", "self"}}}}},
                 {"last_active_profiles", {"Profile 2", 3, "Default"}}}}});
  const auto read = read_profiles(chrome());
  ASSERT_TRUE(read);
  // Sorted by folder name as text, so "Profile 10" comes before "Profile 2". The spaces in front
  // of "Work" stay: blanks matter for deciding whether a name is empty, but they are not trimmed.
  const std::vector<ChromeProfile> expected = {
      {"Default", "  Work"},
      {"Guest", "Guest"},
      {"Profile 1", std::string(64, 'n')},
      {"Profile 10", "Profile 10"},
      {"Profile 2", "Gaia Two"},
      {"Profile 3", accented.substr(0, 128)},
  };
  EXPECT_EQ(read->profiles, expected);
  // The order of the file is kept here, not sorted, and the number 3 is dropped without losing its
  // neighbours.
  EXPECT_EQ(read->last_active, (std::vector<std::string>{"Profile 2", "Default"}));
  EXPECT_EQ(to_json(expected[0]).dump(), R"({"dir":"Default","name":"  Work"})");
  EXPECT_EQ(to_json(std::nullopt).dump(), "null");
}

// A marker is "zcpm-" followed by ASCII letters, digits or hyphens, possibly none, up to 64 bytes
// in all: 5 + 59 passes, 5 + 60 does not. An extension id is exactly 32 letters from a to p, so
// the rejected ones have a q, a capital, a digit, or 31 letters.
TEST(ProfileMarkerRules, MarkersAndExtensionIds) {
  const std::vector<std::pair<std::string, bool>> markers = {
      {"zcpm-", true},
      {"zcpm-" + std::string(59, 'A'), true},
      {"zcpm-" + std::string(60, 'a'), false},  // 65 bytes
      {"zcpm-a_b", false},
      {"zcpm-\xC3\xA9", false},
      {"ZCPM-abc", false},
      {"zcpm", false},
      {"zcpm-Az09-", true},
  };
  for (const auto& [marker, valid] : markers) EXPECT_EQ(is_profile_marker(marker), valid) << marker;
  const std::vector<std::pair<std::string, bool>> ids = {
      {kExt, true},
      {"abcdefghijklmnopabcdefghijklmnoq", false},
      {"Abcdefghijklmnopabcdefghijklmnop", false},
      {"0bcdefghijklmnopabcdefghijklmnop", false},
      {"abcdefghijklmnopabcdefghijklmno", false},
  };
  for (const auto& [id, valid] : ids) EXPECT_EQ(is_extension_id(id), valid) << id;
}

TEST_F(ChromeProfilesTest, ResolveFindsTheMarkerInStorageFiles) {
  profiles({{"Default", "Main"}, {"Profile 1", "Second"}, {"Profile 2", "Third"}});
  storage("Profile 2", "000003.log", "junk" + std::string(kMarker) + "junk");
  // The marker is found as plain bytes anywhere in the file, here behind 1000 others, in .ldb
  // files as well as in .log files.
  storage("Profile 1", "000005.ldb", std::string(1000, 'x') + kMarker);
  // Other file names are never read.
  storage("Default", "000004.LOG", kMarker);
  storage("Default", "LOG", kMarker);
  storage("Default", "MANIFEST-000001", kMarker);
  ProfileResolver resolver;
  // Two profiles hold it: the first by folder name decides.
  EXPECT_EQ(resolver.resolve("com.google.chrome", kExt, kMarker),
            (ChromeProfile{"Profile 1", "Second"}));
  // Invalid input gives none without reading anything.
  EXPECT_EQ(resolver.resolve("com.google.chrome", kExt, "zcpm-a_b"), std::nullopt);
  EXPECT_EQ(resolver.resolve("com.google.chrome", "abcdefghijklmnopabcdefghijklmnoz", kMarker),
            std::nullopt);
  // The same extension and marker were just found for Chrome, but the answer belongs to that
  // browser: Chromium has no folder in this home.
  EXPECT_EQ(resolver.resolve("org.chromium.chromium", kExt, kMarker), std::nullopt);
}

TEST_F(ChromeProfilesTest, FilesOverSixteenMiBAreSkipped) {
  profiles({{"Default", "Main"}, {"Profile 1", "Second"}});
  const std::size_t limit = ProfileResolver::kMaxStorageFile;
  // limit + 1 - 17 filler bytes and the 17 of the marker make limit + 1, one byte too many. The
  // file of "Profile 1" comes to exactly the limit and is still read. "Default" sorts first, so it
  // would win if its file were scanned.
  storage("Default", "000001.log", std::string(limit + 1 - 17, 'x') + kMarker);
  storage("Profile 1", "000001.ldb", std::string(limit - 17, 'x') + kMarker);
  ProfileResolver resolver;
  EXPECT_EQ(resolver.resolve(std::nullopt, kExt, kMarker), (ChromeProfile{"Profile 1", "Second"}));
}

TEST_F(ChromeProfilesTest, KeysThatLeaveTheFolderAreNeverScanned) {
  nlohmann::json cache = {{"../x", {{"name", "outside"}}}, {"Default", {{"name", "Main"}}}};
  local_state({{"profile", {{"info_cache", cache}}}});
  // From the user-data folder, "../x" leads to exactly this place, so a resolver that followed the
  // key would find the marker.
  write(chrome().parent_path() / "x" / "Local Extension Settings" / kExt / "000001.log", kMarker);
  ProfileResolver resolver;
  EXPECT_EQ(resolver.resolve(std::nullopt, kExt, kMarker), std::nullopt);
}

TEST_F(ChromeProfilesTest, CacheOfMissesAndFinds) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  // The resolver reads its time from the test's variable by reference, so moving "now" ages the
  // cache without waiting.
  ProfileResolver resolver([&now] { return now; });
  profiles({{"Default", "Main"}, {"Profile 1", "Second"}});
  EXPECT_EQ(resolver.resolve(std::nullopt, kExt, kMarker), std::nullopt);

  // The extension stores its marker now; the miss holds for 10 s.
  storage("Profile 1", "000003.log", kMarker);
  // One millisecond short of the 10 s, the remembered miss still answers although the marker is on
  // disk. The next millisecond makes it exactly 10 s and the folders are searched again.
  now += 9999ms;
  EXPECT_EQ(resolver.resolve(std::nullopt, kExt, kMarker), std::nullopt);
  now += 1ms;
  EXPECT_EQ(resolver.resolve(std::nullopt, kExt, kMarker), (ChromeProfile{"Profile 1", "Second"}));

  // Found once, never searched again: the storage may go, the name is read afresh.
  fs::remove_all(chrome() / "Profile 1" / "Local Extension Settings");
  profiles({{"Default", "Main"}, {"Profile 1", "Renamed"}});
  EXPECT_EQ(resolver.resolve(std::nullopt, kExt, kMarker), (ChromeProfile{"Profile 1", "Renamed"}));
  // A deleted profile resolves to none, and its entry stays: it is not searched elsewhere.
  storage("Default", "000003.log", kMarker);
  // "Default" now holds the marker and is the one profile left, yet the remembered find still
  // points to "Profile 1", which "Local State" no longer lists.
  profiles({{"Default", "Main"}});
  EXPECT_EQ(resolver.resolve(std::nullopt, kExt, kMarker), std::nullopt);
  // A find does not run out as a miss does: an hour later no new search has turned up "Default".
  now += 1h;
  EXPECT_EQ(resolver.resolve(std::nullopt, kExt, kMarker), std::nullopt);
}

}  // namespace
}  // namespace zc_local_api::chrome_profiles
