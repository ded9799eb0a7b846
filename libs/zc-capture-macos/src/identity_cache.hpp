#pragma once
// Identities of the processes seen before. Identifying a process reads a dozen files of it and
// its ancestors; a listing every second or two mostly meets the same processes again, so what
// was worked out is kept while the process stays the same one: same start time, same name in
// its stat line, same executable, and no change to the desktop entries since. Safe to share
// between threads.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zc_capture_macos/grouping.hpp"

namespace zc_capture_macos::grouping::detail {

class UnitIndex;

// What identify() and the listing learn about one process.
struct KnownProcess {
  std::optional<std::string> name;  // process_name()
  AppIdentity identity;
};

class IdentityCache {
 public:
  // The name and identity of `pid`: remembered ones while the process is the one seen then and
  // the desktop entries are at `entries_generation`; else worked out (with `units`) and kept. A
  // process whose stat line cannot be read is worked out and not kept.
  KnownProcess lookup(std::int32_t pid, const Sources& sources, UnitIndex& units,
                      std::uint64_t entries_generation);
  // Forgets the processes that are gone; those in `seen` (ascending) were just looked up.
  void forget_gone(const Sources& sources, const std::vector<std::int32_t>& seen);
  std::size_t size() const;

 private:
  struct Entry {
    std::uint64_t start_time = 0;
    std::string comm;
    std::optional<std::string> exe;
    std::uint64_t entries_generation = 0;
    KnownProcess known;
  };
  mutable std::mutex mu_;
  std::map<std::int32_t, Entry> entries_;
};

}  // namespace zc_capture_macos::grouping::detail
