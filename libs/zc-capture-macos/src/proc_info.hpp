#pragma once
// Reading the proc file system of a Sources: executables, names, parents, desktop scopes and
// Flatpak sandboxes of processes. Every reader gives none for what it cannot read.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zc_capture_macos/grouping.hpp"

namespace zc_capture_macos::grouping::detail {

// The bytes as text, ill-formed UTF-8 replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes);

// True when `path` is `folder` or lies inside it, compared component by component.
bool is_under(std::string_view path, std::string_view folder);

std::optional<std::string> read_small_file(const std::filesystem::path& file);
// A file of the proc file system that the kernel writes in one piece (a process's stat, comm or
// cgroup; or a regular file): read in one call when it fits 4 KiB.
std::optional<std::string> read_proc_record(const std::filesystem::path& file);

struct ProcStat {
  std::int32_t ppid = 0;
  std::uint64_t start_time = 0;  // clock ticks after boot
  std::string comm;              // the name between the parentheses, as the kernel keeps it
};
std::optional<ProcStat> read_stat(const Sources& sources, std::int32_t pid);

// The cgroup path of the process up to and including its application unit
// ("app-[<launcher>-]<desktop id>-<n>.scope" or "app-...@<n>.service"), or none.
std::optional<std::string> app_unit(const Sources& sources, std::int32_t pid);

struct FlatpakInfo {
  std::string app_id;
  std::optional<std::string> app_path;
};
std::optional<FlatpakInfo> flatpak_info(const Sources& sources, std::int32_t pid);

std::vector<std::int32_t> all_pids(const Sources& sources);

// True when `pid` is `ancestor` or one of its descendants (a child, a child's child, ...), as
// far as the parents can be read. Every process descends from the first one: for pid 1 (or
// below) only the process itself counts.
bool descends_from(const Sources& sources, std::int32_t pid, std::int32_t ancestor);

// Main processes of application units, found from one pass over the proc tree on first need:
// the process of the unit that started first (ties: the lower pid). One pass serves every
// lookup of a listing.
class UnitIndex {
 public:
  explicit UnitIndex(const Sources& sources) : sources_(sources) {}
  // The main process of the unit that `pid` runs in, or none outside application units.
  std::optional<std::int32_t> main_process_of(std::int32_t pid);
  // The main process of every application unit.
  std::vector<std::int32_t> main_processes();

 private:
  void scan();
  const Sources& sources_;
  bool scanned_ = false;
  std::map<std::string, std::pair<std::uint64_t, std::int32_t>> mains_;  // unit -> (start, pid)
};

}  // namespace zc_capture_macos::grouping::detail
