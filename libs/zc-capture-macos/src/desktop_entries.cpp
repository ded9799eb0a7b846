#include "desktop_entries.hpp"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "proc_info.hpp"

namespace zc_capture_macos::grouping::detail {

namespace fs = std::filesystem;

namespace {

using KeyFile = std::unique_ptr<GKeyFile, decltype(&g_key_file_free)>;
using GText = std::unique_ptr<gchar, decltype(&g_free)>;
constexpr const char* kGroup = "Desktop Entry";

GText get_string(GKeyFile* kf, const char* key) {
  return GText(g_key_file_get_string(kf, kGroup, key, nullptr), &g_free);
}

// The executable a program name or path starts: searched on PATH when it has no slash, symbolic
// links resolved as far as the path exists.
std::optional<std::string> resolve_program(const std::string& program) {
  if (program.empty()) return std::nullopt;
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    GText found(g_find_program_in_path(program.c_str()), &g_free);
    if (!found) return std::nullopt;
    path = found.get();
  }
  if (path.front() != '/') return std::nullopt;
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(path, ec);
  return ec ? fs::path(path).lexically_normal().string() : resolved.string();
}

}  // namespace

std::optional<DesktopEntry> read_entry(const fs::path& file, std::string id) {
  KeyFile kf(g_key_file_new(), &g_key_file_free);
  if (!g_key_file_load_from_file(kf.get(), file.c_str(), G_KEY_FILE_NONE, nullptr)) {
    return std::nullopt;
  }
  const GText type = get_string(kf.get(), "Type");
  if (!type || std::string_view(type.get()) != "Application") return std::nullopt;
  if (g_key_file_get_boolean(kf.get(), kGroup, "Hidden", nullptr)) return std::nullopt;
  DesktopEntry e;
  e.path = file.string();
  e.id = std::move(id);
  GText name(g_key_file_get_locale_string(kf.get(), kGroup, "Name", nullptr, nullptr), &g_free);
  if (name) e.name = valid_utf8(name.get());
  e.no_display = g_key_file_get_boolean(kf.get(), kGroup, "NoDisplay", nullptr);
  if (const GText try_exec = get_string(kf.get(), "TryExec"); try_exec && *try_exec) {
    e.target = resolve_program(try_exec.get());
  } else if (const GText exec = get_string(kf.get(), "Exec"); exec) {
    gchar** argv = nullptr;
    if (g_shell_parse_argv(exec.get(), nullptr, &argv, nullptr) && argv && argv[0]) {
      e.target = resolve_program(argv[0]);
    }
    g_strfreev(argv);
  }
  return e;
}

std::string EntryIndex::id_of(const fs::path& file) const {
  for (const fs::path& dir : dirs_) {
    const fs::path rel = file.lexically_relative(dir);
    if (!rel.empty() && *rel.begin() != "..") {
      std::string id = rel.string();
      std::replace(id.begin(), id.end(), '/', '-');
      if (id.ends_with(".desktop")) id.resize(id.size() - 8);
      return id;
    }
  }
  std::string id = file.filename().string();
  if (id.ends_with(".desktop")) id.resize(id.size() - 8);
  return id;
}

std::vector<std::pair<fs::path, fs::file_time_type>> EntryIndex::stamps() const {
  std::vector<std::pair<fs::path, fs::file_time_type>> out;
  for (const fs::path& dir : dirs_) {
    std::error_code ec;
    out.emplace_back(dir, fs::last_write_time(dir, ec));
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code ec2;
      if (it->is_directory(ec2)) out.emplace_back(it->path(), fs::last_write_time(it->path(), ec2));
    }
  }
  return out;
}

void EntryIndex::refresh() {
  auto now = stamps();
  // File times advance in coarse steps: a folder changed in the last moments may change again
  // without a new time, so it is read again until its time is safely past.
  const auto settled = fs::file_time_type::clock::now() - std::chrono::seconds(2);
  const bool recent = std::any_of(now.begin(), now.end(),
                                  [&](const auto& stamp) { return stamp.second > settled; });
  if (loaded_ && now == stamps_ && !recent) return;
  loaded_ = true;
  stamps_ = std::move(now);
  std::vector<DesktopEntry> before = std::move(entries_);
  entries_.clear();
  by_id_.clear();
  std::map<std::string, bool, std::less<>> seen;  // an id of an earlier folder hides later ones
  for (const fs::path& dir : dirs_) {
    std::vector<std::pair<std::string, fs::path>> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".desktop") continue;
      std::string id = fs::relative(it->path(), dir, ec).string();
      std::replace(id.begin(), id.end(), '/', '-');
      id.resize(id.size() - 8);
      files.emplace_back(std::move(id), it->path());
    }
    std::sort(files.begin(), files.end());
    for (auto& [id, file] : files) {
      if (!seen.emplace(id, true).second) continue;
      if (auto e = read_entry(file, id)) {
        by_id_.emplace(e->id, entries_.size());
        entries_.push_back(std::move(*e));
      }
    }
  }
  if (entries_ != before) ++generation_;
}

std::uint64_t EntryIndex::generation() {
  std::lock_guard lock(mu_);
  refresh();
  return generation_;
}

std::optional<DesktopEntry> EntryIndex::by_exe(std::string_view exe) {
  std::lock_guard lock(mu_);
  refresh();
  for (const DesktopEntry& e : entries_) {
    if (e.target && *e.target == exe) return e;
  }
  return std::nullopt;
}

std::optional<DesktopEntry> EntryIndex::by_id(std::string_view id) {
  std::lock_guard lock(mu_);
  refresh();
  const auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  return entries_[it->second];
}

std::optional<DesktopEntry> EntryIndex::for_snap(std::string_view snap) {
  std::lock_guard lock(mu_);
  refresh();
  const std::string own = std::string(snap) + "_" + std::string(snap);
  if (const auto it = by_id_.find(own); it != by_id_.end()) return entries_[it->second];
  const std::string prefix = std::string(snap) + "_";
  for (auto it = by_id_.lower_bound(prefix); it != by_id_.end() && it->first.starts_with(prefix);
       ++it) {
    return entries_[it->second];
  }
  return std::nullopt;
}

}  // namespace zc_capture_macos::grouping::detail
