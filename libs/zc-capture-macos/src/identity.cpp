/*
 * Works out which application a process belongs to, from its files under the proc root and from
 * the desktop entries. identify() builds a unit index, pins the entries for the length of the call
 * and asks the identity cache. identify_with() collects the process, its unit's main process and
 * its ancestors, and takes the first for which find_bundle() gives an acceptable bundle, else an
 * identity made from the pid. running_apps() puts the main processes of units through the same
 * find_bundle(). Sources carries the proc root, the entry index and the cache; overloads without
 * it use the shared Sources::system().
 */
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "bundles.hpp"
#include "desktop_entries.hpp"
#include "identity_cache.hpp"
#include "proc_info.hpp"

namespace zc_capture_macos::grouping {

namespace fs = std::filesystem;
using namespace detail;

// The entry index is built from the member because the parameter has been moved from by then.
// Members are initialised in the order of their declaration, so application_dirs_ has to be
// declared before entries_.
Sources::Sources(fs::path proc_root, std::vector<fs::path> application_dirs)
    : proc_root_(std::move(proc_root)),
      application_dirs_(std::move(application_dirs)),
      entries_(std::make_unique<EntryIndex>(application_dirs_)),
      identities_(std::make_unique<IdentityCache>()) {}

Sources::~Sources() = default;

std::shared_ptr<const Sources> Sources::system() {
  // The environment is read once, at the first call; later changes to these variables have no
  // effect on the shared object.
  static const std::shared_ptr<const Sources> sources = [] {
    const auto env = [](const char* name) -> std::string {
      const char* v = std::getenv(name);
      return v ? v : "";
    };
    std::vector<fs::path> dirs;
    std::string data_home = env("XDG_DATA_HOME");
    if (data_home.empty() && !env("HOME").empty()) data_home = env("HOME") + "/.local/share";
    // The user's folder goes first because EntryIndex lets an id from an earlier folder hide the
    // same id in later ones.
    if (!data_home.empty()) dirs.push_back(fs::path(data_home) / "applications");
    std::string data_dirs = env("XDG_DATA_DIRS");
    if (data_dirs.empty()) data_dirs = "/usr/local/share:/usr/share";
    std::size_t pos = 0;
    // "/a:/b" gives the parts 0 to 2 and 3 to 5, then pos is 6 and the loop ends. Empty parts are
    // skipped, as they would otherwise add a relative "applications" folder.
    while (pos <= data_dirs.size()) {
      auto colon = data_dirs.find(':', pos);
      if (colon == std::string::npos) colon = data_dirs.size();
      if (colon > pos)
        dirs.push_back(fs::path(data_dirs.substr(pos, colon - pos)) / "applications");
      pos = colon + 1;
    }
    return std::make_shared<const Sources>("/proc", std::move(dirs));
  }();
  return sources;
}

namespace {

std::optional<std::string> snap_name(std::string_view exe) {
  const fs::path p(exe);
  auto it = p.begin();
  // Each step is tested against the end before it is read. "/snap/foo/12/bin/x" gives "foo";
  // "/snap" alone gives none.
  if (it == p.end() || *it != "/" || ++it == p.end() || *it != "snap" || ++it == p.end()) {
    return std::nullopt;
  }
  return it->string();
}

Bundle entry_bundle(const DesktopEntry& e, std::string_view exe) {
  // The folder test looks at the process's own executable, not at the entry's target; the two
  // differ when the entry names a wrapper script.
  return Bundle{e.path, browser_bundle_id(e.id), e.name,
                e.no_display || is_under(exe, "/usr/libexec")};
}

// The launcher a Chromium-family browser was started through: Debian's runs its binary from a
// script (the one its desktop entry names) that leaves its own path in CHROME_WRAPPER, which
// every process of the browser inherits.
std::optional<std::string> chrome_wrapper(const Sources& sources, std::int32_t pid) {
  const auto environ = read_small_file(sources.proc_root() / std::to_string(pid) / "environ");
  if (!environ) return std::nullopt;
  constexpr std::string_view kName = "CHROME_WRAPPER=";
  std::string_view rest = *environ;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const auto item = rest.substr(0, end);
    if (item.starts_with(kName) && item.size() > kName.size()) {
      return std::string(item.substr(kName.size()));
    }
    // The last variable may lack its closing null byte; it has been looked at by now, and there is
    // nothing to step over.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// The last component of a path without its extension.
std::string stem_of(const std::string& path) {
  return valid_utf8(fs::path(path).stem().string());
}

}  // namespace

// The first source that matches decides. A Flatpak process with neither an entry nor an app path
// falls through to the later tests, and the environment is read only when no entry names the
// executable itself.
std::optional<Bundle> detail::find_bundle(const Sources& sources, std::int32_t pid,
                                          const std::string& exe) {
  if (const auto flatpak = flatpak_info(sources, pid)) {
    if (const auto e = sources.entries().by_id(flatpak->app_id)) {
      Bundle b = entry_bundle(*e, exe);
      b.id = flatpak->app_id;
      return b;
    }
    // Without an exported entry a Flatpak app is still known by its id.
    if (flatpak->app_path) return Bundle{*flatpak->app_path, flatpak->app_id, flatpak->app_id};
  }
  if (const auto snap = snap_name(exe)) {
    const std::string root = "/snap/" + *snap;
    if (const auto e = sources.entries().for_snap(*snap)) {
      Bundle b = entry_bundle(*e, exe);
      // The snap's root replaces the entry file as path, so a snap has the same path with or
      // without an entry, and bundle_info() can find the entry again from it.
      b.path = root;
      return b;
    }
    // With no id and no name, identify_with() uses the path: for "/snap/foo" the app_id is
    // "/snap/foo" and the name "foo".
    return Bundle{root, std::nullopt, std::nullopt, false};
  }
  if (const auto e = sources.entries().by_exe(exe)) return entry_bundle(*e, exe);
  if (const auto wrapper = chrome_wrapper(sources, pid)) {
    if (const auto e = sources.entries().by_exe(*wrapper)) return entry_bundle(*e, exe);
  }
  return std::nullopt;
}

AppIdentity detail::identify_with(std::int32_t pid, const Sources& sources, UnitIndex& units,
                                  const ProcFacts* facts) {
  std::vector<std::int32_t> candidates;
  const auto main = units.main_process_of(pid);
  // The order is the main process, then up to eight ancestors from the nearest up, then the
  // process itself. For pid 500 with main process 400 and parents 450 and 400 the list is 400,
  // 450, 400, 500, and the second 400 is skipped. Without a main process, pid comes first.
  candidates.push_back(main && *main >= 1 ? *main : pid);
  std::int32_t at = pid;
  for (int i = 0; i < 8; ++i) {
    // The caller's facts describe pid alone; for an ancestor the stat is read anew.
    const auto st = facts != nullptr && at == pid ? facts->stat : read_stat(sources, at);
    if (!st || st->ppid <= 1) break;
    candidates.push_back(st->ppid);
    at = st->ppid;
  }
  candidates.push_back(pid);

  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::int32_t candidate = candidates[i];
    // A process met again (the process is its own scope's main one) decides as it did before.
    if (std::find(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(i),
                  candidate) != candidates.begin() + static_cast<std::ptrdiff_t>(i)) {
      continue;
    }
    const auto exe =
        facts != nullptr && candidate == pid ? facts->exe : exe_path(candidate, sources);
    if (!exe) continue;
    const auto bundle = find_bundle(sources, candidate, *exe);
    if (!bundle) continue;
    // A system bundle on an ancestor or main process must not claim its children, so the search
    // goes on to the next candidate.
    if (bundle->system && candidate != pid) continue;
    AppIdentity id;
    id.bundle_id = bundle->id;
    id.bundle_path = bundle->path;
    id.name = bundle->name ? *bundle->name : stem_of(bundle->path);
    id.app_id = bundle->id ? *bundle->id : bundle->path;
    // This is the process the bundle was found on, which may differ from the one asked about.
    id.pid = candidate;
    return id;
  }
  AppIdentity id;
  const auto name = facts != nullptr ? facts->name : process_name(pid, sources);
  id.name = name ? *name : "pid " + std::to_string(pid);
  // The pid in the app_id keeps two processes without a bundle apart even when their names are
  // equal.
  id.app_id = "pid:" + std::to_string(pid);
  id.pid = pid;
  return id;
}

std::vector<RunningApp> detail::running_apps(const Sources& sources, UnitIndex& units) {
  std::vector<RunningApp> apps;
  for (const std::int32_t pid : units.main_processes()) {
    const auto exe = exe_path(pid, sources);
    if (!exe) continue;
    auto bundle = find_bundle(sources, pid, *exe);
    if (!bundle || bundle->system) continue;
    apps.push_back(RunningApp{pid, std::move(*bundle)});
  }
  return apps;
}

AppIdentity identify(std::int32_t pid, const Sources& sources) {
  UnitIndex units(sources);
  // The pin has to live until lookup() returns: its generation number and the entries this thread
  // looks up then come from one reading of the folders. Without it, a folder changed in between
  // could pair new entries with an old number.
  const EntryIndex::Pin entries(sources.entries());
  return sources.identities().lookup(pid, sources, units, entries.generation()).identity;
}

AppIdentity identify(std::int32_t pid) {
  return identify(pid, *Sources::system());
}

std::optional<std::string> exe_path(std::int32_t pid, const Sources& sources) {
  const fs::path link = sources.proc_root() / std::to_string(pid) / "exe";
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0) return std::nullopt;
  // readlink() adds no terminating null, so the length has to come from its result.
  std::string_view path(buf.data(), static_cast<std::size_t>(n));
  // A program replaced on disk while it runs still names its old file.
  if (path.ends_with(" (deleted)")) path.remove_suffix(10);
  return valid_utf8(path);
}

std::optional<std::string> exe_path(std::int32_t pid) {
  return exe_path(pid, *Sources::system());
}

std::optional<std::string> process_name(std::int32_t pid, const Sources& sources) {
  const fs::path dir = sources.proc_root() / std::to_string(pid);
  auto comm = read_proc_record(dir / "comm");
  if (!comm) return std::nullopt;
  if (!comm->empty() && comm->back() == '\n') comm->pop_back();
  if (comm->empty()) return std::nullopt;
  // The kernel keeps 15 bytes of the name; the program named on the command line gives the
  // rest ("speech-dispatcher" runs as "speech-dispatch").
  if (comm->size() == 15) {
    if (const auto cmdline = read_small_file(dir / "cmdline")) {
      const std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
      const std::string base = fs::path(argv0).filename().string();
      // The longer name is taken only when it continues the kernel's one. A process whose command
      // line starts with an interpreter, or that has renamed itself, keeps the kernel's name.
      if (base.size() > 15 && base.starts_with(*comm)) return valid_utf8(base);
    }
  }
  return valid_utf8(*comm);
}

std::optional<std::string> process_name(std::int32_t pid) {
  return process_name(pid, *Sources::system());
}

// With no pid to go by, the Flatpak and wrapper tests of find_bundle() cannot be made here.
std::optional<std::string> outermost_app(std::string_view path, const Sources& sources) {
  if (const auto snap = snap_name(path)) return "/snap/" + *snap;
  if (const auto e = sources.entries().by_exe(path)) return e->path;
  return std::nullopt;
}

std::optional<std::string> outermost_app(std::string_view path) {
  return outermost_app(path, *Sources::system());
}

BundleInfo bundle_info(std::string_view bundle_path, const Sources& sources) {
  std::optional<DesktopEntry> e;
  const auto snap = snap_name(bundle_path);
  // Only the snap's root itself counts, which is the path find_bundle() gives; a path further
  // inside does not.
  if (snap && fs::path(bundle_path) == fs::path("/snap") / *snap) {
    e = sources.entries().for_snap(*snap);
  } else if (bundle_path.ends_with(".desktop")) {
    // Read straight from the file, so an entry outside the indexed folders works too, with its
    // file name as id.
    e = read_entry(fs::path(bundle_path), sources.entries().id_of(fs::path(bundle_path)));
  }
  if (!e) return {};
  return BundleInfo{e->id, e->name};
}

BundleInfo bundle_info(std::string_view bundle_path) {
  return bundle_info(bundle_path, *Sources::system());
}

bool is_ignored(std::string_view name) {
  // The array size has to match the list: a spare place would hold an empty name, and an empty
  // `name` would then be ignored.
  static constexpr std::array<std::string_view, 17> kIgnored = {
      "coreaudiod",       "corespeechd",      "systemsoundserverd", "audiomxd",
      "WindowServer",     "universalaccessd", "callservicesd",      "assistantd",
      "siriactionsd",     "SiriNCService",    "ControlCenter",      "NotificationCenter",
      "pulseaudio",       "pipewire",         "pipewire-pulse",     "wireplumber",
      "speech-dispatcher"};
  // Folding only A to Z keeps the comparison independent of the locale. The whole name has to
  // match: "PipeWire" does, "pipewire-x" does not.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  for (const std::string_view ignored : kIgnored) {
    if (ignored.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i)
      same = lower(name[i]) == lower(ignored[i]);
    if (same) return true;
  }
  return false;
}

}  // namespace zc_capture_macos::grouping
