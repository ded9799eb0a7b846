#pragma once
// Which application a process belongs to. Users think in applications while sound comes from
// processes: a browser plays through helper processes, a command-line tool runs inside a terminal.
// identify() maps one process id to its application: the installed application owning the
// executable of the process, of the main process of its desktop scope, or of an ancestor.
// An installed application ("bundle") is a Flatpak app, a Snap, or a desktop entry of the XDG
// application folders whose TryExec or Exec resolves to the executable.
// Everything here is stateless apart from two caches inside Sources (the desktop entries, and the
// identities of processes seen before, kept while each process lives), and safe to call from any
// thread. Nothing here fails: what cannot be read is absent.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zc_capture_macos::grouping {

namespace detail {
class EntryIndex;
class IdentityCache;
}

// Where process information and installed applications are read: the proc file system and the
// XDG application folders, in precedence order. Tests point both at fixture trees.
class Sources {
 public:
  Sources(std::filesystem::path proc_root, std::vector<std::filesystem::path> application_dirs);
  ~Sources();
  Sources(const Sources&) = delete;
  Sources& operator=(const Sources&) = delete;

  // /proc, and "applications" under $XDG_DATA_HOME (or ~/.local/share) and under each folder of
  // $XDG_DATA_DIRS (or /usr/local/share:/usr/share), read once.
  static std::shared_ptr<const Sources> system();

  const std::filesystem::path& proc_root() const { return proc_root_; }
  const std::vector<std::filesystem::path>& application_dirs() const { return application_dirs_; }
  // The desktop entries of the application folders, read again when a folder changes.
  detail::EntryIndex& entries() const { return *entries_; }
  // The identities worked out for processes that still run as they did then.
  detail::IdentityCache& identities() const { return *identities_; }

 private:
  std::filesystem::path proc_root_;
  std::vector<std::filesystem::path> application_dirs_;
  std::unique_ptr<detail::EntryIndex> entries_;
  std::unique_ptr<detail::IdentityCache> identities_;
};

struct AppIdentity {
  // The bundle id when the bundle has one, else the bundle path; "pid:" and the asked-for process
  // id when no candidate process gave a bundle.
  std::string app_id;
  // The bundle's name, else its file name without extension; without a bundle the process name,
  // else "pid " and the process id.
  std::string name;
  std::optional<std::string> bundle_id;
  std::optional<std::string> bundle_path;
  // The candidate whose executable the bundle owns; the asked-for process without a bundle.
  std::int32_t pid = 0;

  bool operator==(const AppIdentity&) const = default;
};

struct BundleInfo {
  std::optional<std::string> bundle_id;
  std::optional<std::string> name;
  bool operator==(const BundleInfo&) const = default;
};

// Candidates in order: the main process of the process's desktop scope or service (else the
// process itself), up to 8 ancestors, the process itself. The first candidate whose executable
// an installed application owns decides; a system application (executable under /usr/libexec,
// or a desktop entry with NoDisplay=true) counts only for the process itself. Never fails.
AppIdentity identify(std::int32_t pid, const Sources& sources);
AppIdentity identify(std::int32_t pid);

// The executable of a process (the target of /proc/<pid>/exe), or none.
std::optional<std::string> exe_path(std::int32_t pid, const Sources& sources);
std::optional<std::string> exe_path(std::int32_t pid);

// The name of a process (/proc/<pid>/comm; when that is cut at 15 bytes, the program name it
// starts), or none.
std::optional<std::string> process_name(std::int32_t pid, const Sources& sources);
std::optional<std::string> process_name(std::int32_t pid);

// The bundle path of the installed application owning an executable: "/snap/<name>" for a
// path inside a Snap, else the desktop entry whose TryExec or Exec resolves to the path; none
// otherwise. (A Flatpak app is found from its process, not from a path.)
std::optional<std::string> outermost_app(std::string_view path, const Sources& sources);
std::optional<std::string> outermost_app(std::string_view path);

// The bundle id and name of a bundle path: for a desktop entry its id (file name without
// ".desktop") and its Name in the current locale; for "/snap/<name>" those of the Snap's desktop
// entry. Both none when nothing can be read.
BundleInfo bundle_info(std::string_view bundle_path, const Sources& sources);
BundleInfo bundle_info(std::string_view bundle_path);

// The bundle identifier a Chromium-family browser's desktop entry stands for: the identifier its
// extension reports for its tabs ("chromium" gives "org.chromium.chromium"), so that a browser
// recorded as an application and its recorded tabs name it alike. Any other id as it is.
std::string browser_bundle_id(std::string_view entry_id);
// Whether `bundle_id` is one that browser_bundle_id gives for a known browser entry (the
// browsers whose windows the desktop may address by that identifier).
bool is_browser_bundle_id(std::string_view bundle_id);

// True for the sound system's own and other system processes that are never listed; ASCII
// letters compared without regard to case, the whole name.
bool is_ignored(std::string_view process_name);

}  // namespace zc_capture_macos::grouping
