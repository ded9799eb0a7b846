#pragma once
// The desktop entries of the XDG application folders, indexed by id and by the executable their
// TryExec (else Exec) names, read as GLib's key-file reader reads them (key_file.hpp); read again
// when one of the folders (or a folder inside them) changes. Safe to share between threads.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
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
// `known_regular`: a folder listing told that it is a regular file.
std::optional<DesktopEntry> read_entry(const std::filesystem::path& file, std::string id,
                                       bool known_regular = false);

// The entries read at one time, in precedence order, with their ids.
struct EntrySet {
  std::vector<DesktopEntry> entries;
  std::map<std::string, std::size_t, std::less<>> by_id;
};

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

  // While one lives, this thread's lookups in `index` use the entries as they were when it was
  // made, without looking at the folders again: one identification asks for entries a dozen
  // times and need not list the folders each time.
  class Pin {
   public:
    explicit Pin(EntryIndex& index);
    ~Pin();
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
    // The generation of the pinned entries.
    std::uint64_t generation() const { return generation_; }

   private:
    std::uint64_t generation_ = 0;
    const EntryIndex* previous_index_;
    std::shared_ptr<const EntrySet> previous_;
  };

 private:
  using Stamps = std::vector<std::pair<std::filesystem::path, std::filesystem::file_time_type>>;
  // The folders' times, and each folder's entry files by id.
  struct Listing {
    Stamps stamps;
    struct File {
      std::string id;
      std::filesystem::path path;
      bool regular = false;  // a regular file, or a link to one
      bool operator<(const File& other) const {
        return std::tie(id, path) < std::tie(other.id, other.path);
      }
    };
    std::vector<std::vector<File>> files;
  };
  std::shared_ptr<const EntrySet> current();
  void refresh();  // with mu_ held
  Listing list() const;

  const std::vector<std::filesystem::path> dirs_;
  std::mutex mu_;
  bool loaded_ = false;
  Stamps stamps_;
  std::shared_ptr<const EntrySet> set_;
  std::uint64_t generation_ = 0;
};

}  // namespace zc_capture_macos::grouping::detail
