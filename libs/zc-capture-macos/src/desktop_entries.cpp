#include "desktop_entries.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "exec_line.hpp"
#include "key_file.hpp"
#include "proc_info.hpp"

namespace zc_capture_macos::grouping::detail {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGroup = "Desktop Entry";

// The executable a program name or path starts: searched on PATH when it has no slash, symbolic
// links resolved as far as the path exists.
std::optional<std::string> resolve_program(const std::string& program) {
  if (program.empty()) return std::nullopt;
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    auto found = find_program(program);
    if (!found) return std::nullopt;
    path = std::move(*found);
  }
  if (path.front() != '/') return std::nullopt;
  // An existing file: the path the kernel gives its opened file is the canonical one, in three
  // calls however many links and folders lie on the way.
  if (const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC); fd >= 0) {
    std::array<char, 4096> buf{};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    ::close(fd);
    if (n > 0 && buf[0] == '/' && static_cast<std::size_t>(n) < buf.size()) {
      return std::string(buf.data(), static_cast<std::size_t>(n));
    }
  }
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(path, ec);
  return ec ? fs::path(path).lexically_normal().string() : resolved.string();
}

// The entries pinned on this thread, and the index they come from.
thread_local const EntryIndex* pinned_index = nullptr;
thread_local std::shared_ptr<const EntrySet> pinned;

}  // namespace

std::optional<DesktopEntry> read_entry(const fs::path& file, std::string id, bool known_regular) {
  const auto kf = KeyFile::load(file, known_regular);
  if (!kf) return std::nullopt;
  const auto type = kf->string(kGroup, "Type");
  if (!type || *type != "Application") return std::nullopt;
  if (kf->boolean(kGroup, "Hidden")) return std::nullopt;
  DesktopEntry e;
  e.path = file.string();
  e.id = std::move(id);
  if (const auto name = kf->locale_string(kGroup, "Name")) e.name = valid_utf8(*name);
  e.no_display = kf->boolean(kGroup, "NoDisplay");
  if (const auto try_exec = kf->string(kGroup, "TryExec"); try_exec && !try_exec->empty()) {
    e.target = resolve_program(*try_exec);
  } else if (const auto exec = kf->string(kGroup, "Exec")) {
    if (const auto argv = shell_words(*exec)) e.target = resolve_program(argv->front());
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

EntryIndex::Listing EntryIndex::list() const {
  Listing out;
  for (const fs::path& dir : dirs_) {
    std::error_code ec;
    out.stamps.emplace_back(dir, fs::last_write_time(dir, ec));
    std::vector<Listing::File> files;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code ec2;
      if (it->is_directory(ec2)) {
        out.stamps.emplace_back(it->path(), fs::last_write_time(it->path(), ec2));
      }
      if (it->path().extension() != ".desktop") continue;
      // The id comes from the path in the folder, not from where a linked entry file lies.
      std::string id = it->path().lexically_relative(dir).string();
      std::replace(id.begin(), id.end(), '/', '-');
      id.resize(id.size() - 8);
      // The listing gives the type of a file that is no link without a further call.
      const bool regular = it->is_regular_file(ec2);
      files.push_back({std::move(id), it->path(), regular});
    }
    std::sort(files.begin(), files.end());
    out.files.push_back(std::move(files));
  }
  return out;
}

void EntryIndex::refresh() {
  // One pass over the folders gives both their times and their entry files.
  Listing now = list();
  // File times advance in coarse steps: a folder changed in the last moments may change again
  // without a new time, so it is read again until its time is safely past.
  const auto settled = fs::file_time_type::clock::now() - std::chrono::seconds(2);
  const bool recent = std::any_of(now.stamps.begin(), now.stamps.end(),
                                  [&](const auto& stamp) { return stamp.second > settled; });
  if (loaded_ && now.stamps == stamps_ && !recent) return;
  loaded_ = true;
  stamps_ = std::move(now.stamps);
  auto set = std::make_shared<EntrySet>();
  std::map<std::string, bool, std::less<>> seen;  // an id of an earlier folder hides later ones
  for (auto& files : now.files) {
    for (auto& [id, file, regular] : files) {
      if (!seen.emplace(id, true).second) continue;
      if (auto e = read_entry(file, id, regular)) {
        set->by_id.emplace(e->id, set->entries.size());
        set->entries.push_back(std::move(*e));
      }
    }
  }
  if (set->entries != (set_ ? set_->entries : std::vector<DesktopEntry>{})) ++generation_;
  set_ = std::move(set);
}

std::shared_ptr<const EntrySet> EntryIndex::current() {
  if (pinned_index == this) return pinned;
  std::lock_guard lock(mu_);
  refresh();
  return set_;
}

EntryIndex::Pin::Pin(EntryIndex& index) : previous_index_(pinned_index), previous_(pinned) {
  std::lock_guard lock(index.mu_);
  index.refresh();
  generation_ = index.generation_;
  pinned = index.set_;
  pinned_index = &index;
}

EntryIndex::Pin::~Pin() {
  pinned_index = previous_index_;
  pinned = std::move(previous_);
}

std::uint64_t EntryIndex::generation() {
  std::lock_guard lock(mu_);
  refresh();
  return generation_;
}

std::optional<DesktopEntry> EntryIndex::by_exe(std::string_view exe) {
  const auto set = current();
  for (const DesktopEntry& e : set->entries) {
    if (e.target && *e.target == exe) return e;
  }
  return std::nullopt;
}

std::optional<DesktopEntry> EntryIndex::by_id(std::string_view id) {
  const auto set = current();
  const auto it = set->by_id.find(id);
  if (it == set->by_id.end()) return std::nullopt;
  return set->entries[it->second];
}

std::optional<DesktopEntry> EntryIndex::for_snap(std::string_view snap) {
  const auto set = current();
  const std::string own = std::string(snap) + "_" + std::string(snap);
  if (const auto it = set->by_id.find(own); it != set->by_id.end()) return set->entries[it->second];
  const std::string prefix = std::string(snap) + "_";
  for (auto it = set->by_id.lower_bound(prefix);
       it != set->by_id.end() && it->first.starts_with(prefix); ++it) {
    return set->entries[it->second];
  }
  return std::nullopt;
}

}  // namespace zc_capture_macos::grouping::detail
