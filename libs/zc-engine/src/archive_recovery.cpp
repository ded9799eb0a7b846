/*
 * Brings a recording's segment index back in line with its folder. Segments rebuilt from partial
 * files are indexed first, then the folder is scanned for segment files whose number is still not
 * indexed. Both passes share one set of known numbers, so the rebuild must come before the scan.
 */
#include "archive_recovery.hpp"

#include <set>
#include <system_error>

#include "zc_core/error.hpp"
#include "zc_recorder/recovery.hpp"
#include "zc_runtime/log.hpp"

namespace zc_engine {

namespace fs = std::filesystem;

void recover_archive(zc_store::Store& store, const fs::path& dir, const std::string& id) {
  const auto log = zc_runtime::logger("zc_engine");
  const zc_recorder::RecoveredArchive recovered = zc_recorder::recover_partial(dir);
  for (const auto& failure : recovered.failures)
    log->warn("interrupted audio not recovered session={} error={}", id, failure);

  std::set<std::int64_t> indexed;
  for (const auto& row : store.segments(id)) indexed.insert(row.seq);
  auto index = [&](const zc_recorder::SegmentInfo& s) {
    store.add_segment(id, s.index, s.start_ms, s.end_ms, s.path, static_cast<std::int64_t>(s.bytes),
                      s.sha256);
    // Keeps the folder scan from adding this segment again: with 0 and 1 stored and 2 just
    // rebuilt, only a file numbered 3 or higher is collected.
    indexed.insert(s.index);
    log->info("interrupted audio recovered session={} segment={} end_ms={}", id, s.index, s.end_ms);
  };
  for (const auto& s : recovered.segments) index(s);

  std::vector<fs::path> complete;
  std::error_code ec;
  // An unreadable or absent folder sets ec and ends the scan without throwing; paths collected
  // until then are still indexed.
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto seq = zc_recorder::segment_file_index(it->path());
    if (seq && !indexed.contains(*seq) && it->is_regular_file(ec)) complete.push_back(it->path());
  }
  for (const auto& path : complete) {
    // Caught per file, so one that cannot be described does not stop the later ones.
    try {
      index(zc_recorder::describe_segment(path));
    } catch (const zc_core::Error& e) {
      log->warn("interrupted audio not recovered session={} error={}", id, e.what());
    }
  }
}

}  // namespace zc_engine
