/*
 * Keeps the name and identity worked out for a process under its pid and hands them back while the
 * pid still stands for the same process. lookup() checks an entry against freshly read facts and
 * replaces it on a mismatch; forget_gone() removes entries whose proc directory has vanished. Both
 * hold the mutex only around the map and not while files are read, so a slow read does not hold up
 * other threads.
 */
#include "identity_cache.hpp"

#include <unistd.h>

#include <algorithm>

#include "bundles.hpp"

namespace zc_capture_macos::grouping::detail {

KnownProcess IdentityCache::lookup(std::int32_t pid, const Sources& sources, UnitIndex& units,
                                   std::uint64_t entries_generation) {
  // Read before identifying: a process replaced meanwhile then fails the next check.
  const auto st = read_stat(sources, pid);
  const auto exe = st ? exe_path(pid, sources) : std::nullopt;
  if (st) {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(pid);
    if (it != entries_.end() && it->second.start_time == st->start_time &&
        it->second.comm == st->comm && it->second.exe == exe &&
        it->second.entries_generation == entries_generation) {
      return it->second.known;
    }
  }
  auto name = process_name(pid, sources);
  AppIdentity identity;
  if (st) {
    const ProcFacts facts{st, exe, name};
    identity = identify_with(pid, sources, units, &facts);
  } else {
    identity = identify_with(pid, sources, units);
  }
  KnownProcess known{std::move(name), std::move(identity)};
  if (st) {
    // Two threads may have identified the same pid meanwhile, as the lock was free; the later
    // store wins.
    std::lock_guard lock(mu_);
    entries_[pid] = Entry{st->start_time, st->comm, exe, entries_generation, known};
  }
  return known;
}

void IdentityCache::forget_gone(const Sources& sources, const std::vector<std::int32_t>& seen) {
  std::vector<std::int32_t> others;
  {
    std::lock_guard lock(mu_);
    for (const auto& [pid, entry] : entries_) {
      // Needs `seen` ascending: a pid missed by the search costs a needless access() call below.
      if (!std::binary_search(seen.begin(), seen.end(), pid)) others.push_back(pid);
    }
  }
  std::vector<std::int32_t> gone;
  for (const std::int32_t pid : others) {
    const auto dir = sources.proc_root() / std::to_string(pid);
    if (::access(dir.c_str(), F_OK) != 0) gone.push_back(pid);
  }
  if (gone.empty()) return;
  std::lock_guard lock(mu_);
  for (const std::int32_t pid : gone) entries_.erase(pid);
}

std::size_t IdentityCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace zc_capture_macos::grouping::detail
