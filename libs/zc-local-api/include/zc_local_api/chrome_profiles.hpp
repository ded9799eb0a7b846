#pragma once
// The profiles of the Chromium-family browsers: their user-data folders on this machine, the
// profile list of "Local State", and which profile a connected extension runs in, found by the
// profile marker it keeps in its local extension storage. Everything here only reads files.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace zc_local_api::chrome_profiles {

struct ChromeProfile {
  std::string dir;   // the profile's folder inside the user-data folder
  std::string name;  // display name, at most 64 characters
  bool operator==(const ChromeProfile&) const = default;
};

// {"dir", "name"}; an absent profile is written as null.
nlohmann::json to_json(const std::optional<ChromeProfile>& profile);

// The known browsers' bundle identifiers, in the order the profile listing visits them.
const std::vector<std::string_view>& known_browsers();

// The user-data folder of a browser: its folder under $XDG_CONFIG_HOME when that is absolute,
// else under $HOME/.config. No identifier means "com.google.chrome"; the identifier's ASCII
// letters are compared lower-cased. None for an empty or unknown identifier, for a browser with
// no build here, and when neither variable gives a base. Touches no file.
std::optional<std::filesystem::path> user_data_dir(std::optional<std::string_view> bundle_id);

struct Profiles {
  std::vector<ChromeProfile> profiles;   // ordered by dir, byte-wise
  std::vector<std::string> last_active;  // "profile" → "last_active_profiles", in file order
};

// The profiles named by "Local State" in `user_data`; none when it cannot be read, is not JSON
// or has no "profile" → "info_cache" object. Keys that are not one plain folder name ("", ".",
// "..", or holding "/") are skipped.
std::optional<Profiles> read_profiles(const std::filesystem::path& user_data);

// A profile marker: 5 to 64 bytes, "zcpm-" then ASCII letters, digits and "-".
bool is_profile_marker(std::string_view marker);
// An extension identifier: 32 letters "a" to "p".
bool is_extension_id(std::string_view id);

// Finds the profile whose extension storage holds a marker, remembering per (user-data folder,
// marker) the folder found (for the whole run) or a miss (looked for again after 10 s). Safe to
// call from several threads; the cache lock is never held during file reads.
class ProfileResolver {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kMissRetry{10};
  static constexpr std::uintmax_t kMaxStorageFile = 16 * 1024 * 1024;

  explicit ProfileResolver(Clock clock = [] { return std::chrono::steady_clock::now(); });
  ProfileResolver(const ProfileResolver&) = delete;
  ProfileResolver& operator=(const ProfileResolver&) = delete;

  // The profile of `bundle_id`'s browser whose "Local Extension Settings/<extension_id>" holds
  // `marker` in a ".log" or ".ldb" file of at most 16 MiB; the first by dir when several do. The
  // name comes from a fresh read of "Local State". None for an invalid marker or identifier
  // (nothing read), an unknown browser, an unreadable "Local State" or no match. Blocks on file
  // reads: tasks call resolve_blocking().
  std::optional<ChromeProfile> resolve(std::optional<std::string_view> bundle_id,
                                       std::string_view extension_id, std::string_view marker);

 private:
  struct Entry {
    std::optional<std::string> dir;
    std::chrono::steady_clock::time_point stored;
  };
  Clock clock_;
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Entry> cache_;
};

// Runs `resolver->resolve` on the runtime's blocking pool; a resolution that throws gives none.
boost::asio::awaitable<std::optional<ChromeProfile>> resolve_blocking(
    std::shared_ptr<ProfileResolver> resolver, std::optional<std::string> bundle_id,
    std::string extension_id, std::string marker);

}  // namespace zc_local_api::chrome_profiles
