#pragma once
// The desktop entries of the XDG application folders, indexed by id and by the executable their
// TryExec (else Exec) names. Read with GLib's key-file reader; read again when one of the
// folders (or a folder inside them) changes. Safe to share between threads.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zc_capture_macos::grouping::detail {

struct DesktopEntry {
  std::string path;
  std::string id;                   // relative path without ".desktop", '/' turned into '-'
  std::optional<std::string> name;  // Name in the current locale
  bool no_display = false;
  std::optional<std::string> target;  // the executable it starts, resolved

  bool operator==(const DesktopEntry&) const = default;
};

// One entry file as it stands, or none when it is not a readable application entry.
std::optional<DesktopEntry> read_entry(const std::filesystem::path& file, std::string id);

class EntryIndex {
 public:
  explicit EntryIndex(std::vector<std::filesystem::path> dirs) : dirs_(std::move(dirs)) {}

  std::optional<DesktopEntry> by_exe(std::string_view exe);
  std::optional<DesktopEntry> by_id(std::string_view id);
  // The entry of a Snap: "<snap>_<snap>", else the first "<snap>_*".
  std::optional<DesktopEntry> for_snap(std::string_view snap);
  // The id an entry file has in these folders: its relative path; its file name outside them.
  std::string id_of(const std::filesystem::path& file) const;
  // A number that changes whenever the entries read change (a folder changed and reading it
  // again gave other entries).
  std::uint64_t generation();

 private:
  void refresh();  // with mu_ held
  std::vector<std::pair<std::filesystem::path, std::filesystem::file_time_type>> stamps() const;

  const std::vector<std::filesystem::path> dirs_;
  std::mutex mu_;
  bool loaded_ = false;
  std::vector<std::pair<std::filesystem::path, std::filesystem::file_time_type>> stamps_;
  std::vector<DesktopEntry> entries_;  // in precedence order
  std::map<std::string, std::size_t, std::less<>> by_id_;
  std::uint64_t generation_ = 0;
};

}  // namespace zc_capture_macos::grouping::detail
